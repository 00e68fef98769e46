/*
 * Table tests for the netaddr parsers and for IPv4Prefix::Contains. Accepted address text must
 * print back unchanged, and prefixes keep their host bits until Network(). Endpoints drop leading
 * zeros from the port.
 */
#include "pkg/netaddr/netaddr.h"

#include <gtest/gtest.h>

namespace {

using netaddr::IPv4Addr;

TEST(ParseAddr, AcceptsOnlyStrictDottedDecimal) {
  struct Case { const char* text; bool ok; };
  for (const Case& c : {Case{"10.1.0.1", true}, Case{"0.0.0.0", true}, Case{"255.255.255.255", true},
                        Case{"010.1.0.1", false}, Case{"10.1.0", false}, Case{"10.1.0.1.5", false},
                        Case{"10.1.0.256", false}, Case{" 10.1.0.1", false}, Case{"10.1.0.1 ", false},
                        Case{"10..0.1", false}, Case{"+1.1.1.1", false}, Case{"localhost", false},
                        Case{"::1", false}, Case{"", false}, Case{"1.2.3.4\n", false}}) {
    SCOPED_TRACE(c.text);
    auto [a, err] = netaddr::ParseAddr(c.text);
    // Passes when the absence of an error matches the expected outcome.
    EXPECT_EQ(!err, c.ok) << err.Message();
    if (c.ok) {
      // The strict form has one spelling per address, so accepted text prints back identically.
      EXPECT_EQ(a.String(), c.text);
    }
  }
  auto [a, err] = netaddr::ParseAddr("fe80::1");
  EXPECT_NE(err.Message().find("IPv6"), std::string::npos);
  EXPECT_NE(err.Message().find("fe80::1"), std::string::npos);
}

TEST(ParsePrefix, KeepsHostBitsAndReadsLength) {
  struct Case { const char* text; const char* want; };
  // The length's plus sign and leading zero are dropped when printed, while the address keeps its
  // host bits.
  for (const Case& c : {Case{"10.1.0.1/24", "10.1.0.1/24"}, Case{"10.0.0.0/+08", "10.0.0.0/8"},
                        Case{"0.0.0.0/0", "0.0.0.0/0"}, Case{"1.2.3.4/32", "1.2.3.4/32"},
                        Case{"1.2.3.4/33", nullptr}, Case{"1.2.3.4/-1", nullptr}, Case{"1.2.3.4", nullptr},
                        Case{"1.2.3.4/", nullptr}, Case{"1.2.3.4/ 8", nullptr}, Case{"1.2.3/8", nullptr}}) {
    SCOPED_TRACE(c.text);
    auto [p, err] = netaddr::ParsePrefix(c.text);
    if (c.want == nullptr) {
      EXPECT_TRUE(err);
    } else {
      ASSERT_FALSE(err) << err.Message();
      EXPECT_EQ(p.String(), c.want);
    }
  }
  auto [p, err] = netaddr::ParsePrefix("10.1.0.1/24");
  EXPECT_EQ(p.Network().String(), "10.1.0.0/24");
  // Host bits take part in equality, so a prefix and its network differ.
  EXPECT_NE(p, p.Network());
}

TEST(ParseEndpoint, AddressAndPort) {
  struct Case { const char* text; const char* want; };
  // Leading zeros in a port are accepted and dropped when printed.
  for (const Case& c : {Case{"127.0.0.1:5000", "127.0.0.1:5000"}, Case{"127.0.0.1:0065535", "127.0.0.1:65535"},
                        Case{"127.0.0.1:65536", nullptr}, Case{"127.0.0.1:+5", nullptr},
                        Case{"localhost:5000", nullptr}, Case{"[::1]:5000", nullptr}, Case{"127.0.0.1", nullptr},
                        Case{"127.0.0.1:", nullptr}}) {
    SCOPED_TRACE(c.text);
    auto [e, err] = netaddr::ParseEndpoint(c.text);
    if (c.want == nullptr) {
      EXPECT_TRUE(err);
    } else {
      ASSERT_FALSE(err) << err.Message();
      EXPECT_EQ(e.String(), c.want);
    }
  }
}

TEST(IPv4Prefix, Containment) {
  auto p = netaddr::IPv4Prefix(IPv4Addr(10, 1, 0, 7), 24);
  EXPECT_TRUE(p.Contains(IPv4Addr(10, 1, 0, 200)));
  EXPECT_FALSE(p.Contains(IPv4Addr(10, 1, 1, 1)));
  EXPECT_FALSE(p.Contains(IPv4Addr()));
  // A zero length contains every set address but never an unset one.
  EXPECT_TRUE(netaddr::IPv4Prefix(IPv4Addr(0, 0, 0, 0), 0).Contains(IPv4Addr(200, 1, 2, 3)));
  EXPECT_FALSE(netaddr::IPv4Prefix(IPv4Addr(0, 0, 0, 0), 0).Contains(IPv4Addr()));
  EXPECT_TRUE(netaddr::IPv4Prefix(IPv4Addr(1, 2, 3, 4), 32).Contains(IPv4Addr(1, 2, 3, 4)));
  EXPECT_FALSE(netaddr::IPv4Prefix(IPv4Addr(1, 2, 3, 4), 32).Contains(IPv4Addr(1, 2, 3, 5)));
  // Equality compares the set flag too, so an unset address differs from 0.0.0.0.
  EXPECT_NE(IPv4Addr(), IPv4Addr(0, 0, 0, 0));
}

}  // namespace
