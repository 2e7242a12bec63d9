// Configuration reload: stamps, structural comparison and peer updates.
#include "mesh0/engine/reload.hpp"

#include "mesh0/engine/peer_maps.hpp"

#include <fmt/format.h>

namespace qf::mesh0 {
namespace {

// The label is a runtime format string; each one carries two {} for the old and new value.
template <class T>
std::optional<std::string> differ(const char* label, const T& a, const T& b) {
  if (a == b) return std::nullopt;
  return fmt::format(fmt::runtime(label), a, b);
}

std::optional<std::string> differ_bool(const char* label, bool a, bool b) {
  // Bools go in as text so the label prints true or false.
  return differ<std::string_view>(label, a ? "true" : "false", b ? "true" : "false");
}

void set_if_differs(std::optional<std::int64_t>& field, const std::optional<std::int64_t>& v, bool& changed) {
  if (field == v) return;
  field = v;
  changed = true;
}

// New only if it matches neither stored address, so swapping the pair is not new.
bool is_new_endpoint(const std::optional<SockAddr>& c, const DialPair& stored) {
  return c && c != stored.current && c != stored.other;
}

void apply_dial(PeerState& p, const ReloadPeer& n, std::uint32_t start, Instant now, PeerUpdate& u) {
  const auto& c1 = n.parsed.first;
  const auto& c2 = n.parsed.second;
  // Without any dial address, the earlier dial pair and endpoints stay.
  if (!c1 && !c2) return;
  if (p.dial.current != c1 || p.dial.other != c2) {
    p.dial = {c1, c2};
    // A different dial pair means a different path, so the path-MTU state starts over.
    peer_pmtu_reset(p, start);
    u.pair_changed = u.changed = true;
  }
  bool fresh = is_new_endpoint(c1, p.endpoints) || is_new_endpoint(c2, p.endpoints);
  p.endpoints = {c1, c2};
  // Counters clear only when a new address appears and there is something to clear; the old values
  // go back to the caller.
  if (fresh && (p.direct_failures || p.hs_send_failures)) {
    u.failures_reset = {p.direct_failures, p.hs_send_failures};
    p.hs_send_failures = p.hs_send_failures_v4 = p.hs_send_failures_v6 = 0;
    p.direct_failures = 0;
    // Sets the receive baseline and the silence timer to now, so the new address is judged from
    // this point.
    p.rx_direct_seen = p.rx_direct_packets;
    p.silence_since = now;
    u.changed = true;
  }
}

}  // namespace

std::optional<ReloadStamp> reload_stamp_read(const std::filesystem::path& path) { return platform::file_stamp(path); }

ReloadGate reload_gate(std::optional<ReloadStamp>& stored, const std::optional<ReloadStamp>& now) {
  // An unreadable file keeps the stored stamp and triggers nothing.
  if (!now) return ReloadGate::Skip;
  if (!stored) {
    // The first readable stamp is only recorded, so start-up does not count as a change.
    stored = now;
    return ReloadGate::Recorded;
  }
  return *stored == *now ? ReloadGate::Skip : ReloadGate::Reload;
}

// Fields are compared in fixed order and only the first difference is named.
std::optional<std::string> config_structural_diff(const ConfigSnapshot& a, const ConfigSnapshot& b) {
  if (auto d = differ("本机编号:{} → {}", a.node_id, b.node_id)) return d;
  if (auto d = differ("underlay 类型:{} → {}", a.kind, b.kind)) return d;
  if (auto d = differ("接口名:{} → {}", a.interface, b.interface)) return d;
  if (auto d = differ("监听端口:{} → {}", a.listen_port, b.listen_port)) return d;
  if (auto d = differ("流量伪装:{} → {}", a.obfs, b.obfs)) return d;
  if (auto d = differ("MTU:{} → {}", a.mtu, b.mtu)) return d;
  if (auto d = differ("私钥文件:{} → {}", a.private_key_file, b.private_key_file)) return d;
  if (auto d = differ("本机 VTEP 地址:{} → {}", a.vtep_ip, b.vtep_ip)) return d;
  if (auto d = differ<unsigned>("VTEP 掩码长度:{} → {}", a.vtep_prefix_len, b.vtep_prefix_len)) return d;
  if (auto d = differ_bool("批量收发 batch_io:{} → {}", a.batch_io, b.batch_io)) return d;
  if (auto d = differ_bool("中继分段恢复 relay_arq:{} → {}", a.relay_arq, b.relay_arq)) return d;
  if (auto d = differ("假定路径 MTU:{} → {}", a.assumed_path_mtu, b.assumed_path_mtu)) return d;
  if (auto d = differ<unsigned>("多线程数据面车道数 lanes:{} → {}", a.lanes, b.lanes)) return d;
  return differ("QUIC 传输层:{} → {}", a.quic, b.quic);
}

std::string reload_exit_message(const std::string& diff) {
  return fmt::format("配置有结构性变更({}),就地改不了 —— 引擎退出,由 systemd 立即拉起(只影响本机)", diff);
}

std::expected<std::vector<ReloadPeer>, std::string> reload_peers_parse(const NodeConfig& cfg) {
  std::vector<ReloadPeer> out;
  for (const auto& p : cfg.underlay.peers) {
    auto parsed = peer_parse(p);
    // One bad entry fails the whole peer list.
    if (!parsed) return std::unexpected(parsed.error());
    auto mapped = client_maps_check(p.node_id, p.map_ips, p.server_ips, p.map_nets);
    if (!mapped) return std::unexpected(mapped.error());
    ReloadPeer r{p.node_id, *parsed, std::move(*mapped), std::nullopt, std::nullopt, p.relay_force, p.client};
    // An id of 0 or below means none.
    if (p.relay_via > 0) r.relay_via = p.relay_via;
    if (p.relay_hint > 0) r.relay_hint = p.relay_hint;
    // The earlier duplicate is removed, so the later entry wins and takes the later position.
    std::erase_if(out, [&](const ReloadPeer& q) { return q.node_id == r.node_id; });  // a later entry wins
    out.push_back(std::move(r));
  }
  return out;
}

PeerUpdate reload_peer_update(PeerState& p, const ReloadPeer& n, std::uint32_t start, Instant now) {
  PeerUpdate u;
  if (p.public_key != n.parsed.public_key) {
    p.public_key = n.parsed.public_key;
    // key_changed asks the caller to drop the peer's sessions.
    u.key_changed = u.changed = true;
  }
  apply_dial(p, n, start, now, u);
  if (p.vtep_ip != n.parsed.vtep_ip) {
    // The old value is kept so the caller can move the route.
    u.old_vtep = p.vtep_ip;
    p.vtep_ip = n.parsed.vtep_ip;
    u.changed = true;
  }
  if (p.client != n.client) {
    p.client = n.client;
    u.changed = true;
  }
  if (p.mapped_addrs != n.mapped) {
    u.old_mapped = p.mapped_addrs;
    peer_set_mapped(p, n.mapped);
    u.changed = true;
  }
  set_if_differs(p.relay_via, n.relay_via, u.changed);
  set_if_differs(p.relay_hint, n.relay_hint, u.changed);
  if (p.relay_force != n.relay_force) {
    p.relay_force = n.relay_force;
    // Toggling force restarts the direct failure count from 0.
    p.direct_failures = 0;
    u.changed = true;
  }
  return u;
}

PeerState reload_peer_new(const ReloadPeer& n, std::uint32_t local_index, std::uint32_t start) {
  PeerState s;
  s.relay_hint = n.relay_hint;
  s.relay_via = n.relay_via;
  // The path-MTU state is reset from start before the record is filled.
  peer_pmtu_reset(s, start);
  s.dial = {n.parsed.first, n.parsed.second};
  // Endpoints start equal to the dial pair, so a reload with the same addresses finds nothing new.
  s.endpoints = s.dial;
  s.node_id = n.node_id;
  s.public_key = n.parsed.public_key;
  s.vtep_ip = n.parsed.vtep_ip;
  s.local_index = local_index;
  s.client = n.client;
  s.relay_force = n.relay_force;
  peer_set_mapped(s, n.mapped);
  return s;
}

// An empty list gives "[]".
std::string reload_id_list(const std::vector<std::int64_t>& ids) { return fmt::format("[{}]", fmt::join(ids, ", ")); }

}  // namespace qf::mesh0
