/*
 * Tests the socket address text form, value semantics and v4 mapping. Parsing then printing must
 * give one standard spelling, and malformed or NUL-padded text is refused. Equality, hashing and
 * order must tell families and scopes apart.
 */
#include "platform/sockaddr.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

namespace qf::platform {
namespace {

struct TextCase {
  const char* in;
  const char* out;
};

TEST(SockAddrText, RoundTripsInStandardForm) {
  const TextCase cases[] = {
      {"10.0.0.1:51820", "10.0.0.1:51820"},
      {"[::1]:5", "[::1]:5"},
      {"[::]:0", "[::]:0"},
      {"[::ffff:192.0.2.1]:51820", "[::ffff:192.0.2.1]:51820"},
      {"[::10.0.0.1]:5", "[::a00:1]:5"},
      {"[2001:DB8:0:0:1:0:0:1]:443", "[2001:db8::1:0:0:1]:443"},
      {"[2001:db8:0:1:1:1:1:1]:1", "[2001:db8:0:1:1:1:1:1]:1"},
      {"[fe80::1%3]:9", "[fe80::1%3]:9"},
      {"[1:0:0:2:0:0:0:3]:7", "[1:0:0:2::3]:7"},
  };
  for (const auto& c : cases) {
    auto a = sockaddr_parse(c.in);
    ASSERT_TRUE(a.has_value()) << c.in;
    EXPECT_EQ(to_string(*a), c.out) << c.in;
    EXPECT_EQ(fmt::format("{}", *a), c.out);
  }
}

TEST(SockAddrText, RejectsMalformed) {
  using namespace std::string_view_literals;
  // Among these, 65536 is one past the largest port, and an empty scope after % is refused.
  for (std::string_view bad : {""sv, "1.2.3.4"sv, "1.2.3.4:"sv, "1.2.3.4:65536"sv, "[::1:5"sv, "::1:5"sv, "[::1]:x"sv,
                               "1.2.3:5"sv, "[fe80::1%]:5"sv,
                               // the whole text must be the address: nothing may hide behind a NUL
                               "203.0.113.5\0zz:80"sv, "203.0.113.5\0:80"sv, "\0:80"sv, "[2001:db8::1\0zz]:80"sv,
                               "[2001:db8::1\0]:80"sv, "[fe80::1\0%3]:80"sv, "1.2.3.4:80\0"sv}) {
    EXPECT_FALSE(sockaddr_parse(bad).has_value()) << bad;
  }
  EXPECT_FALSE(ipv4_parse("10.0.0.1\0x"sv));
  EXPECT_FALSE(ipv6_parse("::1\0x"sv));
  EXPECT_TRUE(ipv4_parse("10.0.0.1"sv));
}

TEST(SockAddrValue, EqualityHashAndMapping) {
  auto v4 = SockAddr::v4({10, 0, 0, 1}, 5);
  auto mapped = sockaddr_v4_mapped(v4);
  EXPECT_TRUE(mapped.is_v6());
  EXPECT_EQ(to_string(mapped), "[::ffff:10.0.0.1]:5");
  EXPECT_NE(v4, mapped);
  EXPECT_EQ(sockaddr_v4_mapped(mapped), mapped);

  // v4 and its mapped form hash and compare as different keys, so the set holds two entries.
  std::unordered_set<SockAddr> set{v4, mapped, v4};
  EXPECT_EQ(set.size(), 2u);
  auto scoped = mapped;
  scoped.scope_id = 2;
  EXPECT_NE(scoped, mapped);
  EXPECT_LT(v4, mapped);  // IPv4 orders before IPv6
}

}  // namespace
}  // namespace qf::platform
