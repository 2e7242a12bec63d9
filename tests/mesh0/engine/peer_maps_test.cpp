/*
 * Checks the strict IPv4 text parser and printer, then how client_maps_check merges a client's
 * mapped addresses, server device addresses and mapped subnets into one ordered list of 32-bit
 * addresses. It also checks the exact error text for each kind of bad entry and the 4096-address
 * cap.
 */
#include "mesh0/engine/peer_maps.hpp"
#include "mesh0/base/ipv4_text.hpp"

#include <gtest/gtest.h>

namespace qf::mesh0 {
namespace {

using V = std::vector<std::string>;

TEST(Ipv4Text, StrictForms) {
  EXPECT_EQ(ipv4_parse("10.0.0.1").value(), 0x0A000001u);
  // The parser itself trims nothing, so a leading space fails here even though client_maps_check
  // accepts a padded entry.
  for (const char* bad : {" 10.0.0.1", "10.0.0", "10.0.0.1.", "01.0.0.1", "256.0.0.1", "1.2.3.a", ""})
    EXPECT_FALSE(ipv4_parse(bad)) << bad;
  EXPECT_EQ(ipv4_text(0xC0A80001u), "192.168.0.1");
}

TEST(ClientMaps, OrderDedupAndNets) {
  // The padded address is trimmed before parsing.
  auto r = client_maps_check(7, V{" 10.0.0.9 ", "10.0.0.5"}, V{"10.0.0.9", "10.1.0.1"}, V{"10.0.0.5/30"});
  ASSERT_TRUE(r) << r.error();
  std::vector<std::uint32_t> want{0x0A000009, 0x0A000005, 0x0A010001, 0x0A000004, 0x0A000006, 0x0A000007};
  EXPECT_EQ(*r, want);
  // A plus sign before the mask length is accepted.
  EXPECT_TRUE(client_maps_check(7, {}, {}, V{"10.0.0.0/+24"}));
  EXPECT_TRUE(client_maps_check(7, {}, {}, {})->empty());
}

TEST(ClientMaps, ErrorTexts) {
  struct Case {
    V ips, servers, nets;
    std::string text;
  };
  std::vector<Case> cases{
      {V{"10.0.0.x"}, {}, {}, "客户端 7 的映射地址「10.0.0.x」不合法:invalid IPv4 address syntax"},
      {{}, V{"1.2.3"}, {}, "节点 7 的服务端设备地址「1.2.3」不合法:invalid IPv4 address syntax"},
      {{}, {}, V{"10.0.0.0"}, "客户端 7 的映射网段「10.0.0.0」不合法"},
      {{}, {}, V{"10.0.0.0/-1"}, "客户端 7 的映射网段「10.0.0.0/-1」不合法"},
      {{}, {}, V{"10.0.0.0/0"}, "客户端 7 的映射网段 10.0.0.0/0 掩码非法(要 1-32)"},
      {{}, {}, V{"10.0.0.0/33"}, "客户端 7 的映射网段 10.0.0.0/33 掩码非法(要 1-32)"},
      {V{"1.1.1.1"}, {}, V{"10.0.0.0/20"}, "客户端 7 的映射地址总数超过上限 4096(踩到的是 10.0.0.0/20)"},
  };
  for (const auto& c : cases) {
    auto r = client_maps_check(7, c.ips, c.servers, c.nets);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.text);
  }
  // A /20 alone reaches the cap exactly and is allowed.
  EXPECT_EQ(client_maps_check(7, {}, {}, V{"10.0.0.0/20"})->size(), 4096u);
}

}  // namespace
}  // namespace qf::mesh0
