// Validation of the file, [underlay], the peers and the client role: each
// rule's text and its boundaries.

#include "config_test_support.hpp"
#include "mesh0/config/node_validate.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace qf::mesh0 {
namespace {

using test::valid_client;
using test::valid_node;

// Table-driven checks of node_config_validate. Each RuleCase builds a configuration by taking the
// valid client or mesh-node fixture and changing one or a few fields, then gives the exact error
// text expected, or an empty string for a pass. A single parameterized test runs every case,
// checks the outcome and the message, and checks that validation left the configuration as it was.
// The cases are grouped in three instantiations: file-level fields and [underlay], the peer list,
// and the client role. Several cases break two rules at once to pin down which rule reports first.
struct RuleCase {
  const char* name;
  std::function<NodeConfig()> make;
  std::string error;  // empty: passes
};

// Lets gtest print a failing parameter by its case name instead of dumping the struct's bytes.
// Argument-dependent lookup finds it because it sits in the same namespace as RuleCase.
void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }

class ValidationRule : public ::testing::TestWithParam<RuleCase> {};

TEST_P(ValidationRule, GivesItsText) {
  const NodeConfig cfg = GetParam().make();
  // The copy is compared after validation. Validation must report problems without rewriting its
  // input, even where it judges a trimmed value (obfs, role, map_nets).
  const NodeConfig before = cfg;
  auto r = node_config_validate(cfg);
  // An empty expected text means the case must pass. The error is streamed only when that check
  // fails, so an unexpected rejection shows its own message.
  if (GetParam().error.empty()) {
    EXPECT_TRUE(r) << r.error();
  } else {
    // ASSERT rather than EXPECT, so the message comparison below runs only on a failed result.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), GetParam().error);
  }
  EXPECT_EQ(cfg, before);
}

// A client configuration changed by `f`.
std::function<NodeConfig()> client(std::function<void(NodeConfig&)> f) {
  // f is captured by value and the fixture is built anew on every call. Each run of a case
  // therefore starts from a fresh valid client, and no case sees another's edits.
  return [f] {
    NodeConfig c = valid_client();
    f(c);
    return c;
  };
}

// A mesh node configuration changed by `f`.
std::function<NodeConfig()> node(std::function<void(NodeConfig&)> f) {
  // Same as client(), but starts from the mesh-node fixture, where node-only rules apply; for
  // example, listen_port 0 is refused here and accepted for a client.
  return [f] {
    NodeConfig c = valid_node();
    f(c);
    return c;
  };
}

// at(0) throws if a case has already emptied the peer list, instead of reading past its end.
UnderlayPeer& peer0(NodeConfig& c) { return c.underlay.peers.at(0); }

// A second, client peer of a mesh node.
UnderlayPeer& add_client_peer(NodeConfig& c) {
  UnderlayPeer p = test::gateway_peer(3, "10.255.0.3");
  p.client = true;
  c.underlay.peers.push_back(p);
  // The returned reference points into the vector. A case must finish editing it before any
  // further push_back, which may reallocate.
  return c.underlay.peers.back();
}

// Exactly the 64-byte node_name limit: k64 passes, and k64 with one more byte fails.
const std::string k64(64, 'a');

// Boundary pairs sit side by side: name 64/65 bytes, interface 15/16 bytes, prefix 0/1/32/33, MTU
// 511/512/9000/9001. Kind is compared exactly, with no trimming or case folding, and its message
// echoes the raw value. Obfs is trimmed but stays case-sensitive. The last argument names each
// instance after RuleCase::name, so a failure reads as File/ValidationRule.GivesItsText/Mtu511.
INSTANTIATE_TEST_SUITE_P(
    File, ValidationRule,
    ::testing::Values(
        RuleCase{"ValidClient", client([](auto&) {}), ""}, RuleCase{"ValidNode", node([](auto&) {}), ""},
        RuleCase{"Schema2FailsFirst", client([](auto& c) {
                   // This case also breaks the name, id and kind rules, yet the expected text is
                   // the schema message, so the version is checked before anything else.
                   c.schema_version = 2;
                   c.node_name = std::string(70, '!');
                   // Zero is refused as not positive, and NodeIdNegative covers INT64_MIN. That
                   // value is written as -9223372036854775807 - 1 because the literal
                   // 9223372036854775808 does not fit a signed 64-bit integer; the message prints
                   // it in full.
                   c.node_id = 0;
                   c.underlay.kind = "x";
                 }),
                 "配置 schema_version=2 不受支持(本二进制只认 1),请升级 qf-mesh 或重新下发配置"},
        RuleCase{"Schema0", client([](auto& c) { c.schema_version = 0; }),
                 "配置 schema_version=0 不受支持(本二进制只认 1),请升级 qf-mesh 或重新下发配置"},
        RuleCase{"Name64Bytes", client([](auto& c) { c.node_name = k64; }), ""},
        RuleCase{"Name65BytesWithBang", client([](auto& c) { c.node_name = k64 + "!"; }),
                 "node_name 过长(65 字节,上限 64)"},
        RuleCase{"Name22CjkIs66Bytes", client([](auto& c) {
                   // Each 节 is three bytes in UTF-8, so 22 of them make 66 bytes and fail: the
                   // limit counts bytes, not characters.
                   c.node_name.clear();
                   for (int i = 0; i < 22; ++i) c.node_name += "节";
                 }),
                 "node_name 过长(66 字节,上限 64)"},
        RuleCase{"NameWithSpaceAndNbsp", client([](auto& c) { c.node_name = "上海 gw\u00A0one"; }), ""},
        RuleCase{"NameWithLineFeed", client([](auto& c) { c.node_name = "gw\nrouter bgp 1"; }),
                 "node_name 含非法字符:\"gw\\nrouter bgp 1\" —— 它会被写进 frr.conf 的 hostname "
                 "行,换行/控制字符可用于注入 FRR 指令"},
        RuleCase{"NameWithBang", client([](auto& c) { c.node_name = "a\"b!\\"; }),
                 "node_name 含非法字符:\"a\\\"b!\\\\\" —— 它会被写进 frr.conf 的 hostname 行,换行/控制字符可用于注入 "
                 "FRR 指令"},
        RuleCase{
            "NameWithDel", client([](auto& c) { c.node_name = "a\x7F"; }),
            "node_name 含非法字符:\"a\\u{7f}\" —— 它会被写进 frr.conf 的 hostname 行,换行/控制字符可用于注入 FRR 指令"},
        RuleCase{"NameWithNel", client([](auto& c) { c.node_name = "a\u0085\t\r" + std::string(1, '\0'); }),
                 "node_name 含非法字符:\"a\\u{85}\\t\\r\\0\" —— 它会被写进 frr.conf 的 hostname "
                 "行,换行/控制字符可用于注入 FRR 指令"},
        RuleCase{"NodeIdZero", client([](auto& c) { c.node_id = 0; }), "node_id 非法:0(必须为正整数)"},
        RuleCase{"NodeIdNegative", client([](auto& c) { c.node_id = -9223372036854775807 - 1; }),
                 "node_id 非法:-9223372036854775808(必须为正整数)"},
        RuleCase{"KindCapitalM", client([](auto& c) { c.underlay.kind = "Mesh0"; }),
                 "underlay.kind 非法:Mesh0(一期只支持 wireguard;mesh0 为 M9 自研 underlay 预留)"},
        RuleCase{"KindLeadingSpace", client([](auto& c) { c.underlay.kind = " mesh0"; }),
                 "underlay.kind 非法: mesh0(一期只支持 wireguard;mesh0 为 M9 自研 underlay 预留)"},
        RuleCase{"KindEmpty", client([](auto& c) { c.underlay.kind = ""; }),
                 "underlay.kind 非法:(一期只支持 wireguard;mesh0 为 M9 自研 underlay 预留)"},
        RuleCase{"KindWireguard", client([](auto& c) { c.underlay.kind = "wireguard"; }), ""},
        RuleCase{"Interface15", client([](auto& c) { c.underlay.interface = "a23456789012345"; }), ""},
        RuleCase{"Interface16", client([](auto& c) { c.underlay.interface = "a234567890123456"; }),
                 "underlay.interface 非法:a234567890123456(需 ≤15 字节、字母开头、仅含字母数字 _ . -)"},
        RuleCase{"InterfaceDigitFirst", client([](auto& c) { c.underlay.interface = "0wg"; }),
                 "underlay.interface 非法:0wg(需 ≤15 字节、字母开头、仅含字母数字 _ . -)"},
        RuleCase{"InterfaceEmpty", client([](auto& c) { c.underlay.interface = ""; }),
                 "underlay.interface 非法:(需 ≤15 字节、字母开头、仅含字母数字 _ . -)"},
        RuleCase{"InterfaceNonAscii", client([](auto& c) { c.underlay.interface = "wgé"; }),
                 "underlay.interface 非法:wgé(需 ≤15 字节、字母开头、仅含字母数字 _ . -)"},
        RuleCase{"InterfacePunctuation", client([](auto& c) { c.underlay.interface = "w_g.0-a"; }), ""},
        RuleCase{"PortZeroClient", client([](auto& c) { c.underlay.listen_port = 0; }), ""},
        RuleCase{"PortZeroNode", node([](auto& c) { c.underlay.listen_port = 0; }),
                 "underlay.listen_port 非法:不能为 0"},
        RuleCase{"ObfsQuicWithSpaces", client([](auto& c) { c.underlay.obfs = " quic\t"; }), ""},
        RuleCase{"ObfsNone", client([](auto& c) { c.underlay.obfs = "none"; }), ""},
        RuleCase{"ObfsCapitals", client([](auto& c) { c.underlay.obfs = " QUIC "; }),
                 "underlay.obfs 非法:QUIC(只支持 none / quic)"},
        RuleCase{"ObfsQuicOnWireguard", client([](auto& c) {
                   // ObfsQuicWithSpaces passes when only obfs changes, so the client fixture's
                   // kind is not wireguard. Switching kind to wireguard is what makes quic refused
                   // here.
                   c.underlay.obfs = "quic";
                   c.underlay.kind = "wireguard";
                 }),
                 "underlay.obfs = quic 只能配合 kind = \"mesh0\" 使用 —— wireguard 是内核实现,套不了伪装壳(当前 kind = "
                 "wireguard)"},
        RuleCase{"VtepNotIpv4", client([](auto& c) { c.underlay.vtep_ip = "100.96.12.07"; }),
                 "underlay.vtep_ip 非法:100.96.12.07(需为合法 IPv4)"},
        RuleCase{"VtepWithPrefix", client([](auto& c) { c.underlay.vtep_ip = "100.96.12.7/16"; }),
                 "underlay.vtep_ip 非法:100.96.12.7/16(需为合法 IPv4)"},
        RuleCase{"Prefix0", client([](auto& c) { c.underlay.vtep_prefix_len = 0; }),
                 "underlay.vtep_prefix_len 非法:0(需 1..32)"},
        RuleCase{"Prefix1", client([](auto& c) { c.underlay.vtep_prefix_len = 1; }), ""},
        RuleCase{"Prefix32", client([](auto& c) { c.underlay.vtep_prefix_len = 32; }), ""},
        RuleCase{"Prefix33", client([](auto& c) { c.underlay.vtep_prefix_len = 33; }),
                 "underlay.vtep_prefix_len 非法:33(需 1..32)"},
        RuleCase{"Mtu511", client([](auto& c) { c.underlay.mtu = 511; }), "underlay.mtu 非法:511(需 512..9000)"},
        RuleCase{"Mtu512", client([](auto& c) { c.underlay.mtu = 512; }), ""},
        RuleCase{"Mtu9000", client([](auto& c) { c.underlay.mtu = 9000; }), ""},
        RuleCase{"Mtu9001", client([](auto& c) { c.underlay.mtu = 9001; }), "underlay.mtu 非法:9001(需 512..9000)"},
        RuleCase{"KeyFileSpaces", client([](auto& c) { c.underlay.private_key_file = " \u3000 "; }),
                 "underlay.private_key_file 不能为空"},
        RuleCase{"PublicKeyEmpty", client([](auto& c) { c.underlay.public_key = ""; }), ""},
        RuleCase{"PublicKeyValid", client([](auto& c) { c.underlay.public_key = test::kKeyA; }), ""},
        RuleCase{"PublicKeyShort", client([](auto& c) { c.underlay.public_key = "abc="; }),
                 "underlay.public_key 格式非法:abc=(应为 44 字符 base64)"}),
    [](const auto& tc) { return std::string(tc.param.name); });

// Peers are checked one at a time in list order. Within a peer, the self and duplicate-id checks
// come before its other fields. A peer key needs 44 base64 characters: 44 'A's with no trailing
// '=' fail, and so does a '-'. A leading '=' is not refused.
INSTANTIATE_TEST_SUITE_P(
    Peers, ValidationRule,
    ::testing::Values(
        RuleCase{"PeerIsSelf", client([](auto& c) { peer0(c).node_id = c.node_id; }),
                 "underlay.peers 含自身节点 4107 —— 对端不能指向自己"},
        RuleCase{"PeerIsSelfBeforeDuplicate",
                 client([](auto& c) { c.underlay.peers.push_back(test::gateway_peer(4107, "100.96.0.2")); }),
                 "underlay.peers 含自身节点 4107 —— 对端不能指向自己"},
        RuleCase{"DuplicateIdAtSecondPeer",
                 client([](auto& c) { c.underlay.peers.push_back(test::gateway_peer(12, "bad")); }),
                 "underlay.peers 中节点 12 重复"},
        RuleCase{"FirstPeerRulesRunBeforeSecond", client([](auto& c) {
                   // Peer 12's bad endpoint is reported even though the pushed peer reuses id 12.
                   // The duplicate is only found once the second peer is reached.
                   peer0(c).endpoint = "bad";
                   c.underlay.peers.push_back(test::gateway_peer(12, "100.96.0.2"));
                 }),
                 "节点 12 的 endpoint 非法:bad(应为 ip:port,NAT 后节点留空)"},
        RuleCase{"PeerKeyEmpty", client([](auto& c) { peer0(c).public_key = ""; }),
                 "节点 12 的 wg 公钥格式非法(应为 44 字符 base64)"},
        RuleCase{"PeerKeyNoPadding", client([](auto& c) { peer0(c).public_key = std::string(44, 'A'); }),
                 "节点 12 的 wg 公钥格式非法(应为 44 字符 base64)"},
        RuleCase{"PeerKeyBadChar", client([](auto& c) { peer0(c).public_key = std::string(42, 'A') + "-="; }),
                 "节点 12 的 wg 公钥格式非法(应为 44 字符 base64)"},
        RuleCase{"PeerKeyEqualsAnywhere",
                 client([](auto& c) { peer0(c).public_key = "=" + std::string(42, '+') + "="; }), ""},
        RuleCase{"PeerVtepBad", client([](auto& c) { peer0(c).vtep_ip = "100.96.0.256"; }),
                 "节点 12 的 vtep_ip 非法:100.96.0.256"},
        RuleCase{"MapIpsOnNodePeer", node([](auto& c) { peer0(c).map_ips = {"10.9.0.1"}; }),
                 "节点 2 不是客户端对端,不能带 map_ips"},
        RuleCase{"MapNetsOnNodePeer", node([](auto& c) { peer0(c).map_nets = {"10.9.0.0/24"}; }),
                 "节点 2 不是客户端对端,不能带 map_nets"},
        RuleCase{"ServerIpsOnClientPeer", node([](auto& c) { add_client_peer(c).server_ips = {"10.9.0.1"}; }),
                 "客户端 3 不能带 server_ips(那是节点对端背后的服务端设备)"},
        RuleCase{"ServerOnNodePeer", node([](auto& c) { peer0(c).server = true; }),
                 "节点 2 不是客户端对端,不能标 server"},
        RuleCase{"ServerOnClientPeer", node([](auto& c) { add_client_peer(c).server = true; }), ""},
        RuleCase{"ServerIpsValid", node([](auto& c) {
                   peer0(c).server_ips = {"192.168.7.10", "192.168.7.11"};
                 }),
                 ""},
        RuleCase{"ServerIpNotIpv4", node([](auto& c) {
                   // The second address is the bad one and is the one quoted, so every entry is
                   // checked, not just the first.
                   peer0(c).server_ips = {"192.168.7.10", "192.168.7.x"};
                 }),
                 "节点 2 的服务端设备地址非法:192.168.7.x"},
        RuleCase{"ServerIpIsOwnVtep", node([](auto& c) { peer0(c).server_ips = {"10.255.0.1"}; }),
                 "节点 2 的服务端设备地址非法:10.255.0.1"},
        RuleCase{"ServerIpIsPeerVtep", node([](auto& c) { peer0(c).server_ips = {"10.255.0.2"}; }),
                 "节点 2 的服务端设备地址非法:10.255.0.2"},
        RuleCase{"MapNetMissingMask", node([](auto& c) { add_client_peer(c).map_nets = {"10.1.0.0"}; }),
                 "客户端 3 的映射网段非法(缺掩码):10.1.0.0"},
        RuleCase{"MapNetBadAddress", node([](auto& c) { add_client_peer(c).map_nets = {"10.1.0/16"}; }),
                 "客户端 3 的映射网段非法:10.1.0/16"},
        RuleCase{"MapNetBadPrefix", node([](auto& c) { add_client_peer(c).map_nets = {"10.1.0.0/-1"}; }),
                 "客户端 3 的映射网段非法:10.1.0.0/-1"},
        RuleCase{"MapNetPrefix256", node([](auto& c) { add_client_peer(c).map_nets = {"10.1.0.0/256"}; }),
                 "客户端 3 的映射网段非法:10.1.0.0/256"},
        RuleCase{"MapNetPrefix0", node([](auto& c) { add_client_peer(c).map_nets = {"0.0.0.0/0"}; }),
                 "客户端 3 的映射网段 0.0.0.0/0 掩码非法(要 1-32)"},
        RuleCase{"MapNetPrefix33", node([](auto& c) { add_client_peer(c).map_nets = {"10.1.0.0/33"}; }),
                 "客户端 3 的映射网段 10.1.0.0/33 掩码非法(要 1-32)"},
        RuleCase{"MapNetPrefix32Plus", node([](auto& c) { add_client_peer(c).map_nets = {"10.1.0.5/+32"}; }), ""},
        RuleCase{"MapNetHostBits", node([](auto& c) { add_client_peer(c).map_nets = {"10.1.0.1/16"}; }),
                 "客户端 3 的映射网段 10.1.0.1/16 不是网络地址(该写 10.1.0.0/16)"},
        RuleCase{"MapNetProposal8", node([](auto& c) { add_client_peer(c).map_nets = {"10.200.3.4/8"}; }),
                 "客户端 3 的映射网段 10.200.3.4/8 不是网络地址(该写 10.0.0.0/8)"},
        RuleCase{"MapNetTrimmed", node([](auto& c) { add_client_peer(c).map_nets = {" 10.1.0.0 / 16 "}; }), ""},
        RuleCase{"MapNetCoversOwnVtep", node([](auto& c) {
                   c.underlay.vtep_ip = "10.1.2.3";
                   c.bgp.router_id = "10.1.2.3";
                   add_client_peer(c).map_nets = {"10.1.0.0/16"};
                 }),
                 "客户端 3 的映射网段 10.1.0.0/16 套住了本机的 VTEP 地址 10.1.2.3"},
        RuleCase{"MapNetCoversPeerVtep", node([](auto& c) { add_client_peer(c).map_nets = {"10.255.0.3/32"}; }),
                 "客户端 3 的映射网段 10.255.0.3/32 套住了该客户端的 VTEP 地址 10.255.0.3"},
        RuleCase{"MapIpNotIpv4", node([](auto& c) { add_client_peer(c).map_ips = {"10.9.0.1 "}; }),
                 "客户端 3 的映射地址非法:10.9.0.1 "},
        RuleCase{"MapIpIsOwnVtep", node([](auto& c) { add_client_peer(c).map_ips = {"10.255.0.1"}; }),
                 "客户端 3 的映射地址 10.255.0.1 与 VTEP 地址重复"},
        RuleCase{"MapIpIsPeerVtep", node([](auto& c) { add_client_peer(c).map_ips = {"10.255.0.3"}; }),
                 "客户端 3 的映射地址 10.255.0.3 与 VTEP 地址重复"},
        RuleCase{"MapNetsBeforeMapIps", node([](auto& c) {
                   auto& p = add_client_peer(c);
                   p.map_ips = {"bad"};
                   p.map_nets = {"bad"};
                 }),
                 "客户端 3 的映射网段非法(缺掩码):bad"},
        RuleCase{"PeerVtepIsOwn", client([](auto& c) { peer0(c).vtep_ip = c.underlay.vtep_ip; }),
                 "节点 12 的 vtep_ip 与本机相同(100.96.12.7) —— VTEP 必须全局唯一"},
        RuleCase{"PeerVtepRepeated", client([](auto& c) { c.underlay.peers.push_back(test::gateway_peer(13)); }),
                 "对端 VTEP 地址 100.96.0.1 重复"},
        RuleCase{"EndpointPortZero", client([](auto& c) { peer0(c).endpoint = "203.0.113.5:0"; }),
                 "节点 12 的 endpoint 非法:203.0.113.5:0(应为 ip:port,NAT 后节点留空)"},
        RuleCase{"EndpointHostName", client([](auto& c) { peer0(c).endpoint = "gw.example.com:51820"; }),
                 "节点 12 的 endpoint 非法:gw.example.com:51820(应为 ip:port,NAT 后节点留空)"},
        RuleCase{"EndpointSpaces", client([](auto& c) { peer0(c).endpoint = " 203.0.113.5:51820"; }),
                 "节点 12 的 endpoint 非法: 203.0.113.5:51820(应为 ip:port,NAT 后节点留空)"},
        RuleCase{"EndpointV6", client([](auto& c) { peer0(c).endpoint = "[2001:db8::1]:51820"; }), ""},
        RuleCase{"EndpointEmptyNodePeer", node([](auto& c) { peer0(c).endpoint = ""; }), ""},
        // endpoint_v6 is judged as the engine reads it: trimmed, any socket address
        RuleCase{"EndpointV6Valid", client([](auto& c) { peer0(c).endpoint_v6 = "[2001:db8::1]:51820"; }), ""},
        RuleCase{"EndpointV6Spaces", client([](auto& c) { peer0(c).endpoint_v6 = " [2001:db8::1]:51820\t"; }), ""},
        RuleCase{"EndpointV6Scope", client([](auto& c) { peer0(c).endpoint_v6 = "[fe80::1%3]:51820"; }), ""},
        RuleCase{"EndpointV6HoldsIpv4", client([](auto& c) { peer0(c).endpoint_v6 = "203.0.113.5:51820"; }), ""},
        RuleCase{"EndpointV6NoBrackets", client([](auto& c) { peer0(c).endpoint_v6 = "2001:db8::1:51820"; }),
                 "节点 12 的 endpoint_v6 非法:2001:db8::1:51820(应为 [ipv6]:port,NAT 后节点留空)"},
        RuleCase{"EndpointV6PortZero", client([](auto& c) { peer0(c).endpoint_v6 = "[2001:db8::1]:0"; }),
                 "节点 12 的 endpoint_v6 非法:[2001:db8::1]:0(应为 [ipv6]:port,NAT 后节点留空)"},
        RuleCase{"EndpointV6HostName", client([](auto& c) { peer0(c).endpoint_v6 = "[gw6.example.com]:51820"; }),
                 "节点 12 的 endpoint_v6 非法:[gw6.example.com]:51820(应为 [ipv6]:port,NAT 后节点留空)"},
        RuleCase{"EndpointV6NulInside",
                 client([](auto& c) { peer0(c).endpoint_v6 = std::string("[2001:db8::1\0]:51820", 20); }),
                 std::string("节点 12 的 endpoint_v6 非法:[2001:db8::1\0]:51820(应为 [ipv6]:port,NAT 后节点留空)", 93)},
        RuleCase{"EndpointBeforeEndpointV6", client([](auto& c) {
                   // Both are bad, and the endpoint message shows endpoint is checked first.
                   // endpoint is not trimmed (a leading space fails) and accepts a bracketed IPv6
                   // address. endpoint_v6 is trimmed and takes a scope id or even IPv4. Port 0 and
                   // host names fail in both.
                   peer0(c).endpoint = "bad";
                   // The NUL case builds both strings with explicit lengths, 20 bytes for
                   // "[2001:db8::1\0]:51820" (1+11+1+1+1+5), so the NUL and the bytes after it
                   // stay in the value and in the expected message.
                   peer0(c).endpoint_v6 = "bad6";
                 }),
                 "节点 12 的 endpoint 非法:bad(应为 ip:port,NAT 后节点留空)"},
        RuleCase{"EndpointV6OnNodePeer", node([](auto& c) { peer0(c).endpoint_v6 = "[2001:db8::1]"; }),
                 "节点 2 的 endpoint_v6 非法:[2001:db8::1](应为 [ipv6]:port,NAT 后节点留空)"}),
    [](const auto& tc) { return std::string(tc.param.name); });

// Client-only rules: a client needs at least one peer, and each peer needs some endpoint. Role is
// trimmed but case-sensitive, so "Client" is treated as a mesh node, and bgp.asn 0 then fails.
// Only the client role skips the bgp and networks checks.
INSTANTIATE_TEST_SUITE_P(
    ClientRole, ValidationRule,
    ::testing::Values(
        RuleCase{"NoPeers", client([](auto& c) { c.underlay.peers.clear(); }), "客户端配置至少要有一个对端(网关节点)"},
        RuleCase{"PeerWithoutEndpoint", client([](auto& c) {
                   // After trimming, a blank endpoint_v6 counts as missing, so this peer has no
                   // endpoint. A valid endpoint_v6 alone is enough (PeerWithOnlyV6).
                   peer0(c).endpoint = "";
                   peer0(c).endpoint_v6 = " ";
                 }),
                 "客户端配置里对端 12 没有 endpoint —— 客户端只能主动拨入,网关必须有公网地址"},
        RuleCase{"PeerWithOnlyV6", client([](auto& c) {
                   peer0(c).endpoint = "";
                   peer0(c).endpoint_v6 = "[2001:db8::1]:51820";
                 }),
                 ""},
        RuleCase{"InvalidBgpIgnored", client([](auto& c) {
                   // asn 0, a bad router_id and an empty network would each fail a mesh node, yet
                   // a client passes with all three.
                   c.bgp.asn = 0;
                   c.bgp.router_id = "nope";
                   c.networks.push_back(Network{});
                 }),
                 ""},
        RuleCase{"RoleWithSpacesIsClient", client([](auto& c) {
                   // Still the client role after trimming, so listen_port 0 is accepted here
                   // although a mesh node refuses it.
                   c.role = "  client\n";
                   c.underlay.listen_port = 0;
                 }),
                 ""},
        RuleCase{"OtherRoleNeedsBgp", client([](auto& c) { c.role = "Client"; }), "bgp.asn 非法:不能为 0"}),
    [](const auto& tc) { return std::string(tc.param.name); });

}  // namespace
}  // namespace qf::mesh0
