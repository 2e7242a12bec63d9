/*
 * Checks a parsed NodeConfig against the node rules and stops at the first rule that fails. Each
 * check returns a Problem, which is empty when the rule holds and otherwise holds the message.
 * node_config_validate chains the node-level checks, the underlay checks and the per-peer checks.
 * It then splits by role, running the client rules for a client and node_role_validate for every
 * other role. The per-peer checks share one PeerSeen across all entries of underlay.peers, so a
 * duplicate node id or VTEP is caught at its second occurrence. Within a peer, identity comes
 * before kind and kind before addresses, which decides which message a peer with several faults
 * produces.
 */
#include "mesh0/config/node_validate.hpp"

#include "mesh0/config/problem.hpp"

#include "mesh0/config/cidr.hpp"
#include "mesh0/config/predicates.hpp"
#include "mesh0/base/text.hpp"

#include <fmt/format.h>

#include <optional>
#include <set>
#include <string_view>

namespace qf::mesh0 {
namespace {

// utf8_next decodes one code point and advances i. '!', C0 controls and the 0x7F–0x9F range are
// rejected, while multi-byte text such as CJK passes. For example, "a\nb" fails at '\n'.
bool has_forbidden_char(std::string_view name) {
  for (std::size_t i = 0; i < name.size();) {
    char32_t c = utf8_next(name, i);
    if (c == '!' || c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  }
  return false;
}

// The schema version is checked first, so an unsupported file reports that before any field
// complaint.
Problem check_node(const NodeConfig& c) {
  if (c.schema_version != 1) {
    return problem("配置 schema_version={} 不受支持(本二进制只认 1),请升级 qf-mesh 或重新下发配置", c.schema_version);
  }
  // The length is counted in bytes, so 22 three-byte characters (66 bytes) already exceed the
  // limit.
  if (c.node_name.size() > 64) return problem("node_name 过长({} 字节,上限 64)", c.node_name.size());
  if (has_forbidden_char(c.node_name)) {
    return problem("node_name 含非法字符:{} —— 它会被写进 frr.conf 的 hostname 行,换行/控制字符可用于注入 FRR 指令",
                   quote_text(c.node_name));
  }
  // Zero and negative ids are both rejected.
  if (c.node_id <= 0) return problem("node_id 非法:{}(必须为正整数)", c.node_id);
  return std::nullopt;
}

// Takes the whole config because a listen_port of 0 is allowed only for the client role.
Problem check_underlay_mode(const NodeConfig& c) {
  const Underlay& u = c.underlay;
  if (u.kind != "mesh0" && u.kind != "wireguard") {
    return problem("underlay.kind 非法:{}(一期只支持 wireguard;mesh0 为 M9 自研 underlay 预留)", u.kind);
  }
  if (!ifname_valid(u.interface)) {
    return problem("underlay.interface 非法:{}(需 ≤{} 字节、字母开头、仅含字母数字 _ . -)", u.interface, kIfnameMax);
  }
  if (u.listen_port == 0 && !node_config_is_client(c)) return problem("underlay.listen_port 非法:不能为 0");
  // A parse error is returned as its own message, and a true value means quic camouflage is on.
  auto obfs = obfs_mode_parse(u.obfs);
  if (!obfs) return obfs.error();
  if (*obfs && u.kind != "mesh0") {
    return problem(
        "underlay.obfs = {} 只能配合 kind = \"mesh0\" 使用 —— wireguard 是内核实现,套不了伪装壳(当前 kind = {})",
        "quic", u.kind);
  }
  return std::nullopt;
}

Problem check_underlay_addressing(const Underlay& u) {
  if (!is_ipv4_text(u.vtep_ip)) return problem("underlay.vtep_ip 非法:{}(需为合法 IPv4)", u.vtep_ip);
  // The field is a uint8, so a file can hold up to 255, but only 1..32 passes.
  if (u.vtep_prefix_len < 1 || u.vtep_prefix_len > 32) {
    return problem("underlay.vtep_prefix_len 非法:{}(需 1..32)", u.vtep_prefix_len);
  }
  if (u.mtu < 512 || u.mtu > 9000) return problem("underlay.mtu 非法:{}(需 512..9000)", u.mtu);
  // Trimmed, so a value made only of white space fails like an empty one.
  if (trim(u.private_key_file).empty()) return problem("underlay.private_key_file 不能为空");
  // public_key may be left out; its format is checked only when something is written.
  if (!u.public_key.empty() && !key_format_valid(u.public_key)) {
    return problem("underlay.public_key 格式非法:{}(应为 44 字符 base64)", u.public_key);
  }
  return std::nullopt;
}

// What the peer rules remember across peers.
struct PeerSeen {
  // Node ids of the peers checked so far, used to catch duplicates.
  std::set<std::int64_t> ids;
  // Peer VTEP texts seen so far; the comparison is by exact text.
  std::set<std::string> vteps;
};

Problem check_peer_identity(const NodeConfig& c, const UnderlayPeer& p, PeerSeen& seen) {
  if (p.node_id == c.node_id) return problem("underlay.peers 含自身节点 {} —— 对端不能指向自己", p.node_id);
  // insert returns false in .second when the id is already present. A peer equal to this node is
  // reported by the previous line first.
  if (!seen.ids.insert(p.node_id).second) return problem("underlay.peers 中节点 {} 重复", p.node_id);
  if (!key_format_valid(p.public_key)) {
    return problem("节点 {} 的 wg 公钥格式非法(应为 44 字符 base64)", p.node_id);
  }
  if (!is_ipv4_text(p.vtep_ip)) return problem("节点 {} 的 vtep_ip 非法:{}", p.node_id, p.vtep_ip);
  return std::nullopt;
}

Problem check_peer_kind(const UnderlayPeer& p) {
  // map_ips, map_nets and the server flag belong only to client peers, and server_ips only to
  // non-client peers.
  if (!p.map_ips.empty() && !p.client) return problem("节点 {} 不是客户端对端,不能带 map_ips", p.node_id);
  if (!p.map_nets.empty() && !p.client) return problem("节点 {} 不是客户端对端,不能带 map_nets", p.node_id);
  if (!p.server_ips.empty() && p.client) {
    return problem("客户端 {} 不能带 server_ips(那是节点对端背后的服务端设备)", p.node_id);
  }
  if (p.server && !p.client) return problem("节点 {} 不是客户端对端,不能标 server", p.node_id);
  return std::nullopt;
}

Problem check_server_ips(const Underlay& u, const UnderlayPeer& p) {
  for (const std::string& ip : p.server_ips) {
    // Each server address must be IPv4 text and differ, as text, from both the local VTEP and the
    // peer's VTEP; an empty list passes.
    if (!is_ipv4_text(ip) || ip == u.vtep_ip || ip == p.vtep_ip) {
      return problem("节点 {} 的服务端设备地址非法:{}", p.node_id, ip);
    }
  }
  return std::nullopt;
}

Problem check_map_net(const Underlay& u, const UnderlayPeer& p, const std::string& entry) {
  // Entries have the form "address/length", and white space around either part is trimmed before
  // parsing.
  auto slash = entry.find('/');
  if (slash == std::string::npos) return problem("客户端 {} 的映射网段非法(缺掩码):{}", p.node_id, entry);
  std::string_view text(entry);
  auto addr = ipv4_parse(trim(text.substr(0, slash)));
  auto prefix = decimal_parse(trim(text.substr(slash + 1)), 255);
  if (!addr || !prefix) return problem("客户端 {} 的映射网段非法:{}", p.node_id, entry);
  if (*prefix < 1 || *prefix > 32) return problem("客户端 {} 的映射网段 {} 掩码非法(要 1-32)", p.node_id, entry);
  std::uint32_t mask = prefix_mask(*prefix);
  if ((*addr & ~mask) != 0) {
    return problem("客户端 {} 的映射网段 {} 不是网络地址(该写 {}/{})", p.node_id, entry, ipv4_text(*addr & mask),
                   *prefix);
  }
  const std::pair<std::string_view, const std::string*> vteps[] = {{"本机", &u.vtep_ip}, {"该客户端", &p.vtep_ip}};
  for (auto [label, vtep] : vteps) {
    auto ip = ipv4_parse(*vtep);
    if (ip && (*ip & mask) == *addr) {
      return problem("客户端 {} 的映射网段 {} 套住了{}的 VTEP 地址 {}", p.node_id, entry, label, *vtep);
    }
  }
  return std::nullopt;
}

Problem check_map_ips(const Underlay& u, const UnderlayPeer& p) {
  for (const std::string& ip : p.map_ips) {
    if (!is_ipv4_text(ip)) return problem("客户端 {} 的映射地址非法:{}", p.node_id, ip);
    // Compared as text, so only an identical spelling counts as a clash.
    if (ip == u.vtep_ip || ip == p.vtep_ip) return problem("客户端 {} 的映射地址 {} 与 VTEP 地址重复", p.node_id, ip);
  }
  return std::nullopt;
}

// Order: server_ips, each map_nets entry, map_ips, VTEP uniqueness, then the two endpoints.
Problem check_peer_addresses(const Underlay& u, const UnderlayPeer& p, PeerSeen& seen) {
  if (auto e = check_server_ips(u, p)) return e;
  for (const std::string& net : p.map_nets) {
    if (auto e = check_map_net(u, p, net)) return e;
  }
  if (auto e = check_map_ips(u, p)) return e;
  if (p.vtep_ip == u.vtep_ip) {
    return problem("节点 {} 的 vtep_ip 与本机相同({}) —— VTEP 必须全局唯一", p.node_id, p.vtep_ip);
  }
  if (!seen.vteps.insert(p.vtep_ip).second) return problem("对端 VTEP 地址 {} 重复", p.vtep_ip);
  // An empty endpoint is accepted, which is how a peer behind NAT is written.
  if (!endpoint_valid(p.endpoint)) {
    return problem("节点 {} 的 endpoint 非法:{}(应为 ip:port,NAT 后节点留空)", p.node_id, p.endpoint);
  }
  // The engine reads endpoint_v6 trimmed of ASCII white space, and so it is
  // judged here; an IPv4 address there is dialled like any other.
  if (!endpoint_valid(trim_ascii(p.endpoint_v6))) {
    return problem("节点 {} 的 endpoint_v6 非法:{}(应为 [ipv6]:port,NAT 后节点留空)", p.node_id, p.endpoint_v6);
  }
  return std::nullopt;
}

Problem check_peers(const NodeConfig& c) {
  PeerSeen seen;
  for (const UnderlayPeer& p : c.underlay.peers) {
    if (auto e = check_peer_identity(c, p, seen)) return e;
    if (auto e = check_peer_kind(p)) return e;
    if (auto e = check_peer_addresses(c.underlay, p, seen)) return e;
  }
  return std::nullopt;
}

Problem check_client_role(const NodeConfig& c) {
  // A client needs at least one peer, and every peer needs a non-blank endpoint or endpoint_v6 to
  // dial.
  if (c.underlay.peers.empty()) return problem("客户端配置至少要有一个对端(网关节点)");
  for (const UnderlayPeer& p : c.underlay.peers) {
    if (trim(p.endpoint).empty() && trim(p.endpoint_v6).empty()) {
      return problem("客户端配置里对端 {} 没有 endpoint —— 客户端只能主动拨入,网关必须有公网地址", p.node_id);
    }
  }
  return std::nullopt;
}

}  // namespace

Validation node_config_validate(const NodeConfig& cfg) {
  Problem e = check_node(cfg);
  if (!e) e = check_underlay_mode(cfg);
  if (!e) e = check_underlay_addressing(cfg.underlay);
  if (!e) e = check_peers(cfg);
  if (e) return std::unexpected(std::move(*e));
  // A non-client returns whatever node_role_validate says; for a client, the BGP and network rules
  // are never run.
  if (!node_config_is_client(cfg)) return node_role_validate(cfg);
  if (auto client = check_client_role(cfg)) return std::unexpected(std::move(*client));
  return {};
}

}  // namespace qf::mesh0
