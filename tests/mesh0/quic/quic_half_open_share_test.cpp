// The share of the address space whose half-open QUIC connections are
// counted together: one IPv4 address, however written, or one IPv6 /64.

#include <gtest/gtest.h>

#include "mesh0/quic/quic_endpoint.hpp"

namespace qf::mesh0 {
namespace {

// The texts passed in are all valid addresses, so the parse result is dereferenced directly.
SockAddr v6(std::string_view text, std::uint16_t port) { return SockAddr::v6(*platform::ipv6_parse(text), port); }

TEST(QuicHalfOpenShareTest, OneIpv4AddressOrOneIpv6Slash64) {
  struct Case {
    const char* name;
    SockAddr a, b;
    bool same;
  };
  const Case cases[] = {
      {"one IPv4 address, two ports", SockAddr::v4({10, 0, 0, 1}, 1000), SockAddr::v4({10, 0, 0, 1}, 2000), true},
      {"two IPv4 addresses", SockAddr::v4({10, 0, 0, 1}, 1000), SockAddr::v4({10, 0, 0, 2}, 1000), false},
      {"IPv4 and its mapped form", SockAddr::v4({10, 0, 0, 1}, 1000), v6("::ffff:10.0.0.1", 3000), true},
      {"two mapped IPv4 addresses", v6("::ffff:10.0.0.1", 1000), v6("::ffff:10.0.0.2", 1000), false},
      {"two IPv6 addresses of one /64", v6("2001:db8:1:2::1", 1000), v6("2001:db8:1:2:ffff:1:2:3", 1000), true},
      {"IPv6 addresses of neighbouring /64s", v6("2001:db8:1:2::1", 1000), v6("2001:db8:1:3::1", 1000), false},
      {"flow and scope aside", SockAddr::v6(*platform::ipv6_parse("fe80::1"), 1, 7, 2), v6("fe80::2", 9), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The test compares shares rather than raw addresses, so ports never matter.
    EXPECT_EQ(quic_half_open_share(c.a) == quic_half_open_share(c.b), c.same);
  }
  // The share is the /64 prefix with the port zeroed: 2001:db8:1:2:3:4:5:6 port 443 becomes
  // 2001:db8:1:2:: port 0.
  EXPECT_EQ(quic_half_open_share(v6("2001:db8:1:2:3:4:5:6", 443)), v6("2001:db8:1:2::", 0));
  // A mapped address folds to plain IPv4 with port 0, which is why the mapped case above equals
  // 10.0.0.1.
  EXPECT_EQ(quic_half_open_share(v6("::ffff:10.0.0.1", 443)), SockAddr::v4({10, 0, 0, 1}, 0));
}

}  // namespace
}  // namespace qf::mesh0
