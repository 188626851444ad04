/*
 * Parses, classifies, compares and prints IPv4 and IPv6 ranges, held as bytes in network order
 * with a prefix length and a family flag. IpAddr::parse cuts the text at the slash, picks the
 * family by whether the host has a colon, and lets the matching helper fill the bytes. The value
 * stands for a whole range, so the tests weigh the prefix length along with the address bytes.
 */
#include "cedar/ext/ipaddr.hpp"

#include <cstdio>

namespace cedar::ext {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Plain decimal 0..max without sign or leading zero (except "0" itself).
std::optional<unsigned> parse_small(std::string_view s, unsigned max) {
  // Three characters are enough for the limits used here, 255, 32 and 128, and keep v at 999 or
  // less.
  if (s.empty() || s.size() > 3) return std::nullopt;
  if (s.size() > 1 && s[0] == '0') return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > max) return std::nullopt;
  return v;
}

bool parse_v4(std::string_view s, uint8_t* out) {
  for (int part = 0; part < 4; ++part) {
    size_t dot = s.find('.');
    // The first three parts need a dot after them and the last must have none, so "1.2.3" and
    // "1.2.3.4.5" both fail.
    if (part < 3) {
      if (dot == std::string_view::npos) return false;
    } else if (dot != std::string_view::npos) {
      return false;
    }
    auto octet = parse_small(s.substr(0, dot), 255);
    if (!octet) return false;
    out[part] = static_cast<uint8_t>(*octet);
    if (part < 3) s.remove_prefix(dot + 1);
  }
  return true;
}

// Colon-separated hex groups of 1..4 digits; an empty string is zero groups.
bool parse_groups(std::string_view s, uint16_t* out, int max, int& count) {
  count = 0;
  if (s.empty()) return true;
  while (true) {
    size_t colon = s.find(':');
    std::string_view g = s.substr(0, colon);
    // An empty group means a stray colon, as in "1:". Testing count against max before the write
    // below keeps `out` within bounds.
    if (g.empty() || g.size() > 4 || count == max) return false;
    unsigned v = 0;
    for (char c : g) {
      int h = hex_value(c);
      if (h < 0) return false;
      v = v * 16 + static_cast<unsigned>(h);
    }
    out[count++] = static_cast<uint16_t>(v);
    if (colon == std::string_view::npos) return true;
    s.remove_prefix(colon + 1);
  }
}

bool parse_v6(std::string_view s, uint8_t* out) {
  uint16_t groups[8] = {};
  size_t gap = s.find("::");
  if (gap == std::string_view::npos) {
    int n = 0;
    if (!parse_groups(s, groups, 8, n) || n != 8) return false;
  } else {
    // A second "::" stays in the tail and fails there as an empty group, as in "1::2::3".
    std::string_view head = s.substr(0, gap), tail = s.substr(gap + 2);
    uint16_t h[8], t[8];
    int nh = 0, nt = 0;
    // "::" stands for at least one zero group.
    if (!parse_groups(head, h, 7, nh) || !parse_groups(tail, t, 7, nt) || nh + nt > 7) return false;
    for (int k = 0; k < nh; ++k) groups[k] = h[k];
    // The tail is aligned to the end: for "1::2:3", nt is 2, so 2 and 3 go to groups 6 and 7 and
    // the zeros between remain.
    for (int k = 0; k < nt; ++k) groups[8 - nt + k] = t[k];
  }
  for (int k = 0; k < 8; ++k) {
    out[2 * k] = static_cast<uint8_t>(groups[k] >> 8);
    out[2 * k + 1] = static_cast<uint8_t>(groups[k] & 0xff);
  }
  return true;
}

// Whether the first `bits` bits of a and b agree.
bool same_prefix(const uint8_t* a, const uint8_t* b, unsigned bits) {
  unsigned full = bits / 8;
  for (unsigned k = 0; k < full; ++k)
    if (a[k] != b[k]) return false;
  unsigned rest = bits % 8;
  // Needed for bounds too: with 128 bits `full` is 16, one past the last byte.
  if (rest == 0) return true;
  // Keeps the top `rest` bits: for a 12-bit prefix rest is 4 and the mask is 0xf0.
  uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (a[full] & mask) == (b[full] & mask);
}

}  // namespace

std::optional<IpAddr> IpAddr::parse(std::string_view s) {
  size_t slash = s.find('/');
  std::string_view host = s.substr(0, slash);
  // IPv4 embedded in IPv6 ("::ffff:1.2.3.4") is refused on purpose.
  const bool has_colon = host.find(':') != std::string_view::npos;
  if (has_colon && host.find('.') != std::string_view::npos) return std::nullopt;

  IpAddr ip;
  ip.v4 = !has_colon;
  if (ip.v4 ? !parse_v4(host, ip.addr.data()) : !parse_v6(host, ip.addr.data())) return std::nullopt;

  const unsigned max = ip.v4 ? 32 : 128;
  ip.prefix = static_cast<uint8_t>(max);
  if (slash != std::string_view::npos) {
    // "/" with nothing after it fails here as an empty number, and a second slash fails as a
    // non-digit.
    auto p = parse_small(s.substr(slash + 1), max);
    if (!p) return std::nullopt;
    ip.prefix = static_cast<uint8_t>(*p);
  }
  return ip;
}

bool IpAddr::is_loopback() const {
  if (v4) return prefix >= 8 && addr[0] == 127;
  static constexpr uint8_t one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return prefix == 128 && same_prefix(addr.data(), one, 128);
}

bool IpAddr::is_multicast() const {
  // The mask keeps the top four bits, so first octets 224..239 match.
  if (v4) return prefix >= 4 && (addr[0] & 0xf0) == 0xe0;
  return prefix >= 8 && addr[0] == 0xff;
}

bool IpAddr::in_range(const IpAddr& other) const {
  return v4 == other.v4 && prefix >= other.prefix && same_prefix(addr.data(), other.addr.data(), other.prefix);
}

std::string IpAddr::to_string() const {
  char buf[64];
  std::string out;
  if (v4) {
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", addr[0], addr[1], addr[2], addr[3]);
    out = buf;
  } else {
    uint16_t g[8];
    for (int k = 0; k < 8; ++k) g[k] = static_cast<uint16_t>(addr[2 * k] << 8 | addr[2 * k + 1]);
    // Compress the longest run of two or more zero groups (the first on a tie).
    int best = -1, best_len = 1;
    for (int k = 0; k < 8;) {
      if (g[k] != 0) {
        ++k;
        continue;
      }
      int e = k;
      while (e < 8 && g[e] == 0) ++e;
      // With best_len starting at 1, the strict comparison passes over single zero groups and
      // keeps the earlier of two equal runs.
      if (e - k > best_len) {
        best = k;
        best_len = e - k;
      }
      k = e;
    }
    for (int k = 0; k < 8; ++k) {
      if (k == best) {
        out += "::";
        // One less than the run length, because the loop's own ++k adds the last step.
        k += best_len - 1;
        continue;
      }
      // No separator at the start or right after "::", which already ends in a colon.
      if (!out.empty() && out.back() != ':') out += ':';
      std::snprintf(buf, sizeof buf, "%x", g[k]);
      out += buf;
    }
  }
  out += '/';
  out += std::to_string(prefix);
  return out;
}

}  // namespace cedar::ext
