// The head of a WebSocket text frame (RFC 6455), for the writers that build
// whole frames themselves instead of going through the WebSocket stream.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrel::net {

// The longest head: two bytes, an eight-byte length and a masking key.
inline constexpr std::size_t kMaxFrameHead = 14;

// Writes the head of a final, unfragmented text frame carrying n payload
// bytes into head, with the four-byte masking key when one is given (a
// client's frame); returns the head's length.
inline std::size_t text_frame_head(unsigned char (&head)[kMaxFrameHead], std::uint64_t n,
                                   const unsigned char* key = nullptr) {
  const unsigned char mask_bit = key ? 0x80 : 0;
  std::size_t h = 0;
  head[h++] = 0x81;  // final fragment, text
  if (n < 126) {
    head[h++] = static_cast<unsigned char>(mask_bit | n);
  } else if (n < 65536) {
    head[h++] = mask_bit | 126;
    for (int shift = 8; shift >= 0; shift -= 8) head[h++] = static_cast<unsigned char>(n >> shift);
  } else {
    head[h++] = mask_bit | 127;
    for (int shift = 56; shift >= 0; shift -= 8) head[h++] = static_cast<unsigned char>(n >> shift);
  }
  if (key)
    for (int k = 0; k < 4; ++k) head[h++] = key[k];
  return h;
}

}  // namespace kestrel::net
