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
    //   IPv6: eight groups of 1..4 hex digits, at most one "::" standing for
    //         one or more zero groups; the last 32 bits may be written as a
    //         dotted quad ("::ffff:1.2.3.4"). No zone ids, no brackets.
    //         Optional "/N" with N in 0..128.
    //   The prefix is plain decimal without a leading zero (except "0") and
    //   without sign. A missing prefix means a single host (/32 or /128).
    static std::optional<IpAddr> parse(std::string_view s);

    bool is_ipv4() const { return v4; }
    bool is_ipv6() const { return !v4; }
    // Whether the range lies within 127.0.0.0/8 or is ::1/128.
    bool is_loopback() const;
    // Whether the range lies within 224.0.0.0/4 or ff00::/8.
    bool is_multicast() const;
    // Whether this range is a subset of `other`; false across address families.
    bool in_range(const IpAddr& other) const;

    // "a.b.c.d/N" or the compressed IPv6 form "x::y/N"; the prefix is always
    // shown. The address is shown as written (host bits are kept).
    std::string to_string() const;

    // Same family, same address bits and same prefix length.
    bool operator==(const IpAddr& o) const {
        return v4 == o.v4 && prefix == o.prefix && addr == o.addr;
    }

    // Address bytes in network order; an IPv4 address uses the first four.
    std::array<uint8_t, 16> addr{};
    uint8_t prefix = 0;
    bool v4 = true;
};

}  // namespace cedar::ext
