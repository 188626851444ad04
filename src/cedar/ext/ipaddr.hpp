#pragma once
// Cedar `ipaddr` extension value: an IPv4 or IPv6 address with a prefix length.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cedar::ext {

struct IpAddr {
  // Accepted:
  //   IPv4: four dotted decimal octets 0..255; an octet with a leading zero
  //         ("01") is refused. Optional "/N" with N in 0..32.
  //   IPv6: eight groups of 1..4 hex digits (either case), at most one "::"
  //         standing for one or more zero groups. IPv4 embedded in IPv6
  //         ("::ffff:1.2.3.4", "::1.2.3.4") is refused, as are zone ids and
  //         brackets. Optional "/N" with N in 0..128.
  //   The prefix is plain ASCII decimal without a leading zero (except "0")
  //   and without sign. A missing prefix means a single host (/32 or /128).
  //   No surrounding whitespace anywhere.
  static std::optional<IpAddr> parse(std::string_view s);

  bool is_ipv4() const { return v4; }
  bool is_ipv6() const { return !v4; }
  // Whether the range lies within 127.0.0.0/8 or is ::1/128.
  bool is_loopback() const;
  // Whether the range lies within 224.0.0.0/4 or ff00::/8.
  bool is_multicast() const;
  // Whether this range is a subset of `other`; false across address families.
  bool in_range(const IpAddr& other) const;

  // "a.b.c.d/N", or IPv6 in lowercase with the longest run of two or more
  // zero groups compressed ("1::2:0:3/64"); the prefix is always shown and
  // host bits are kept. IPv4-mapped addresses stay in hex ("::ffff:102:304")
  // so that parse() reads every result back.
  std::string to_string() const;

  // Same family, same address bits and same prefix length.
  bool operator==(const IpAddr& o) const { return v4 == o.v4 && prefix == o.prefix && addr == o.addr; }

  // Address bytes in network order; an IPv4 address uses the first four.
  std::array<uint8_t, 16> addr{};
  uint8_t prefix = 0;
  bool v4 = true;
};

}  // namespace cedar::ext
