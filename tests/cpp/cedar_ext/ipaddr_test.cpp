/*
 * Checks how address text is parsed, printed, compared and classified for both IPv4 and IPv6. Two
 * tables cover accepted and refused text; the later tests build values through a small parsing
 * helper and then exercise equality, the loopback and multicast tests, and containment. An address
 * and a range are the same kind of value here: a plain address is a range with the full prefix, 32
 * or 128 bits.
 */
#include "cedar/ext/ipaddr.hpp"

#include <gtest/gtest.h>

#include <string>

using cedar::ext::IpAddr;

namespace {

// Records a non-fatal failure when s does not parse and then returns a default value, so the
// calling test goes on and may report a second, misleading mismatch for the same input.
IpAddr ip(const char* s) {
  auto v = IpAddr::parse(s);
  EXPECT_TRUE(v.has_value()) << s;
  return v.value_or(IpAddr{});
}

struct Accepted {
  const char* in;
  bool v4;
  const char* shown;
};

TEST(IpAddr, ParsesAddressesAndRanges) {
  const Accepted cases[] = {
      {"127.0.0.1", true, "127.0.0.1/32"},
      {"0.0.0.0", true, "0.0.0.0/32"},
      {"255.255.255.255/0", true, "255.255.255.255/0"},
      {"10.50.0.9/24", true, "10.50.0.9/24"},  // host bits are kept
      {"::", false, "::/128"},
      {"::1", false, "::1/128"},
      {"::/0", false, "::/0"},
      {"1::", false, "1::/128"},
      {"ABCD::EF", false, "abcd::ef/128"},
      {"0001::", false, "1::/128"},
      {"1:2:3:4:5:6:7:8", false, "1:2:3:4:5:6:7:8/128"},
      {"1:2:3:4:5:6:7::", false, "1:2:3:4:5:6:7:0/128"},  // "::" for one group
      {"::1:2:3:4:5:6:7/64", false, "0:1:2:3:4:5:6:7/64"},
      {"0:0:0:0:0:0:0:1", false, "::1/128"},
      {"1:0:0:2:0:0:0:3", false, "1:0:0:2::3/128"},       // longest run wins
      {"1:0:0:2:0:0:3:4", false, "1::2:0:0:3:4/128"},     // first of equal runs
      {"1:0:2:3:4:5:6:7", false, "1:0:2:3:4:5:6:7/128"},  // a lone zero stays
      {"::ffff:102:304", false, "::ffff:102:304/128"},
      {"ffee::/64", false, "ffee::/64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto a = IpAddr::parse(c.in);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->is_ipv4(), c.v4);
    EXPECT_EQ(a->is_ipv6(), !c.v4);
    EXPECT_EQ(a->to_string(), c.shown);
    // Printing adds the prefix and compresses zeros, so this shows that neither changes the value:
    // "0:0:0:0:0:0:0:1" prints as "::1/128", which must parse back to an equal address.
    EXPECT_EQ(IpAddr::parse(a->to_string()), a);
  }
}

TEST(IpAddr, RefusesMalformedStrings) {
  const std::string cases[] = {
      "",
      " ",
      "/",
      "/8",
      "380.0.0.1",
      "256.0.0.1",
      "ab.ab.ab.ab",
      "1.2.3",
      "1.2.3.4.5",
      "1..2.3",
      "1.2.3.",
      "-1.2.3.4",
      "1.2.3.+4",
      "1.2.3.0x4",
      " 1.2.3.4",
      "1.2.3.4 ",
      "01.2.3.4",
      "1.2.3.04",
      "1.2.3.00",  // leading zeros
      "1.2.3.4/",
      "1.2.3.4/33",
      "1.2.3.4/08",
      "1.2.3.4/00",
      "1.2.3.4/+8",
      "1.2.3.4/-0",
      "1.2.3.4/ 8",
      "1.2.3.4/1a",
      "1.2.3.4//8",
      "127.0.0.1/8/24",
      "1.2.3.4/4294967297",
      "::/129",
      "::/",
      "::1/064",
      "::1/1.0",
      "::1/1000000000000000000000",
      ":::",
      "1::2::3",
      "::1::",
      "1:2:3:4:5:6:7:8:9",
      "1:2:3:4:5:6::7:8",
      "::1:2:3:4:5:6:7:8",
      "1:2:3:4:5:6:7:",
      ":1:2:3:4:5:6:7",
      "abcde::",
      "00001::",
      "fzz::1",
      "g::1",
      "::-1",
      "fee::/64::1",
      "fe80::1%eth0",
      "[::1]",
      // IPv4 embedded in IPv6 is not accepted.
      "::ffff:1.2.3.4",
      "::1.2.3.4",
      "1:2:3:4:5:6:1.2.3.4",
      "::ffff:127.0.0.1/104",
      "1.2.3.4::",
      std::string("1.2.3.4\0", 8),
      std::string("::1\0/8", 6),
      "\xd9\xa1.2.3.4",
      std::string(100000, '1'),
      std::string(100000, ':'),
      "1.2.3.4/" + std::string(50000, '0'),
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.substr(0, 40));
    EXPECT_FALSE(IpAddr::parse(c).has_value());
  }
}

TEST(IpAddr, EqualityIncludesHostBitsAndPrefix) {
  EXPECT_EQ(ip("127.0.0.1"), ip("127.0.0.1/32"));
  EXPECT_EQ(ip("::1"), ip("0::1/128"));
  EXPECT_EQ(ip("ABCD::"), ip("abcd::"));
  EXPECT_NE(ip("192.168.0.1/24"), ip("192.168.0.8/24"));
  EXPECT_NE(ip("192.168.0.1/24"), ip("192.168.0.1/25"));
  EXPECT_NE(ip("127.0.0.1"), ip("192.168.0.1/24"));
  EXPECT_NE(ip("0.0.0.0"), ip("::"));  // same bytes, other family
}

TEST(IpAddr, LoopbackAndMulticastCoverTheWholeRange) {
  struct Case {
    const char* in;
    bool loopback, multicast;
  } cases[] = {
      {"127.0.0.1", true, false},    {"127.0.0.2", true, false},
      {"127.0.0.0/8", true, false},  {"127.255.0.0/16", true, false},
      {"127.0.0.0/7", false, false}, {"0.0.0.0/0", false, false},
      {"::1", true, false},          {"::1/127", false, false},
      {"::2", false, false},         {"::ffff:7f00:1", false, false},
      {"224.0.0.0/4", false, true},  {"239.255.255.255", false, true},
      {"224.0.0.0/3", false, false}, {"240.0.0.0", false, false},
      {"ff00::2", false, true},      {"ff00::/8", false, true},
      {"ff00::/7", false, false},    {"feff::", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ip(c.in).is_loopback(), c.loopback);
    EXPECT_EQ(ip(c.in).is_multicast(), c.multicast);
  }
}

// a lies in b when both are of one family, a's prefix is at least as long as b's, and they agree
// on b's leading bits. With /28, the last bytes 75 (0100 1011) and 1 (0000 0001) differ in their
// upper four bits, so the result is false. With /7, first bytes 10 and 11 differ in the lowest bit
// alone, which the mask drops, while 12 differs above it.
TEST(IpAddr, InRangeMeansSubset) {
  struct Case {
    const char* a;
    const char* b;
    bool in;
  } cases[] = {
      {"192.168.0.1", "192.168.0.1/24", true},
      {"192.168.0.1", "192.168.0.1/28", true},
      {"192.168.0.75", "192.168.0.1/24", true},
      {"192.168.0.75", "192.168.0.1/28", false},
      {"192.168.0.1/24", "192.168.0.0/24", true},
      {"192.168.0.0/24", "192.168.0.1/25", false},  // a wider range is not inside
      {"192.168.0.0/23", "192.168.0.1/24", false},
      {"10.0.0.1", "11.0.0.0/7", true},  // mask on a non-byte boundary
      {"12.0.0.1", "11.0.0.0/7", false},
      {"0.0.0.0/0", "1.1.1.1/0", true},
      {"1:2:3:4::", "1:2:3:4::/48", true},
      {"1:2:4::", "1:2:3:4::/48", false},
      {"::/0", "::/0", true},
      {"192.168.0.1", "1:2:3:4::", false},
      {"::1", "0.0.0.0/0", false},
      {"1.2.3.4", "::/0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " in " + c.b);
    EXPECT_EQ(ip(c.a).in_range(ip(c.b)), c.in);
  }
}

}  // namespace
