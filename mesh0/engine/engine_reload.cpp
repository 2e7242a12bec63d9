// Hot reload: stamp check, structural comparison and the in-place peer table.
#include "mesh0/engine/engine_reload.hpp"

#include "mesh0/base/text.hpp"
#include "mesh0/log.hpp"
#include "mesh0/engine/engine_internal.hpp"
#include "mesh0/engine/engine_relay.hpp"
#include "mesh0/engine/reload.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace qf::mesh0 {
namespace {

// Ids touched in one reload, gathered for the single summary log line, which sorts them.
struct PeerChanges {
  std::vector<std::int64_t> added, removed, updated;
};

// Erases the route only while it still points at this node, so an address already claimed by
// another peer keeps its new owner.
void route_drop(Engine& e, std::uint32_t addr, std::int64_t node) {
  if (auto it = e.routes.find(addr); it != e.routes.end() && it->second == node) e.routes.erase(it);
}

void peer_routes_drop(Engine& e, const PeerState& p) {
  route_drop(e, p.vtep_ip, p.node_id);
  for (auto a : p.mapped_addrs) route_drop(e, a, p.node_id);
}

// Overwrites whichever node owned these addresses before.
void peer_routes_set(Engine& e, const PeerState& p) {
  e.routes[p.vtep_ip] = p.node_id;
  for (auto a : p.mapped_addrs) e.routes[a] = p.node_id;
}

// A peer's QUIC leg goes with the peer (or with its old key).
void quic_leg_forget(Engine& e, const PeerState& p) {
  // Keyed by the canonical form of the current dial address; it does nothing without QUIC or
  // without a dial address.
  if (e.quic && p.endpoint.dial.current) quic_leg_remove(*e.quic->shared, sockaddr_canonical(*p.endpoint.dial.current));
}

void peers_remove_missing(Engine& e, const std::vector<ReloadPeer>& table, PeerChanges& ch) {
  // Ids are collected first and removed afterwards, so the map is never erased from while it is
  // being iterated.
  std::vector<std::int64_t> gone;
  for (const auto& [id, p] : e.peers)
    if (std::none_of(table.begin(), table.end(), [&](const ReloadPeer& n) { return n.node_id == id; }))
      gone.push_back(id);
  for (auto id : gone) {
    // The record is moved out before the erase so its addresses and dial address are still at hand
    // for cleanup. peer_remove then finds no peer entry, so the QUIC leg is dropped by the
    // explicit call below.
    PeerState p = std::move(e.peers.at(id));
    e.peers.erase(id);
    peer_routes_drop(e, p);
    peer_remove(e, id);
    quic_leg_forget(e, p);
    endpoint_remove(e.transport.endpoints, id);
    ch.removed.push_back(id);
  }
}

void peer_apply_update(Engine& e, PeerState& p, const ReloadPeer& n, std::uint32_t start, Instant now,
                       PeerChanges& ch) {
  // reload_peer_update changes p in place and reports what moved; only a reported change leads to
  // any action or log.
  PeerUpdate u = reload_peer_update(p, n, start, now);
  if (!u.changed) return;
  if (u.failures_reset)
    log::info(kEngineTarget, "配置换了新端点 —— 撤销本节点对旧路径的直连判死,新路径从头验证",
              {{"node_id", p.node_id},
               {"endpoint", n.parsed.first ? platform::to_string(*n.parsed.first) : std::string()},
               {"direct_silent", u.failures_reset->first},
               {"handshake_timeouts", u.failures_reset->second}});
  // A new key drops the old sessions and handshakes; the peer record itself stays.
  if (u.key_changed) peer_remove(e, p.node_id);
  if (u.pair_changed) endpoint_learn(e.transport.endpoints, p.node_id, n.parsed.first, clock_ms(now));
  // Old routes are dropped before the current ones are set, so an address still listed is not
  // lost.
  if (u.old_vtep) route_drop(e, *u.old_vtep, p.node_id);
  if (u.old_mapped)
    for (auto a : *u.old_mapped) route_drop(e, a, p.node_id);
  if (u.old_vtep || u.old_mapped) peer_routes_set(e, p);
  ch.updated.push_back(p.node_id);
}

void peer_add(Engine& e, const ReloadPeer& n, std::uint32_t start, Instant now, PeerChanges& ch) {
  // Advances the handshake index, wrapping from UINT32_MAX to 1 so 0 is never handed out; for
  // example, UINT32_MAX becomes 1.
  e.handshakes.next_index = e.handshakes.next_index == UINT32_MAX ? 1 : e.handshakes.next_index + 1;
  PeerState s = reload_peer_new(n, e.handshakes.next_index, start);
  endpoint_learn(e.transport.endpoints, n.node_id, n.parsed.first, clock_ms(now));
  peer_routes_set(e, s);
  e.peers.insert_or_assign(n.node_id, std::move(s));
  ch.added.push_back(n.node_id);
}

void changes_log(PeerChanges& ch) {
  // Logs nothing when nothing changed; the sort keeps the id lists in a stable order.
  if (ch.added.empty() && ch.removed.empty() && ch.updated.empty()) return;
  for (auto* l : {&ch.added, &ch.removed, &ch.updated}) std::sort(l->begin(), l->end());
  log::info(kEngineTarget,
            fmt::format("已热更对端表(未重启,其它会话不受影响):新增 {} 移除 {} 变更 {}", reload_id_list(ch.added),
                        reload_id_list(ch.removed), reload_id_list(ch.updated)),
            {{"operation", "mesh0_reload"},
             {"added", ch.added.size()},
             {"removed", ch.removed.size()},
             {"updated", ch.updated.size()}});
}

void peers_reload(Engine& e, const NodeConfig& cfg, Instant now) {
  auto table = reload_peers_parse(cfg);
  // A table that fails to parse leaves every peer untouched; nothing is applied in part.
  if (!table) {
    log::warn(kEngineTarget, fmt::format("新配置有问题,已保持当前对端表不变:{}", table.error()),
              {{"operation", "mesh0_reload"}});
    return;
  }
  PeerChanges ch;
  peers_remove_missing(e, *table, ch);
  // One starting path-MTU value, from the interface MTU, camouflage and the retransmission switch,
  // serves every added or updated peer.
  std::uint32_t start = pmtu_start(e.tun->mtu(), e.camouflage, e.running.relay_arq);
  for (const auto& n : *table) {
    if (auto it = e.peers.find(n.node_id); it != e.peers.end()) peer_apply_update(e, it->second, n, start, now, ch);
    else peer_add(e, n, start, now, ch);
  }
  // Runs after the table has settled, with removals, updates and additions all done.
  static_dh_sync(e);
  changes_log(ch);
}

void rx_mmsg_reload(Engine& e, bool v) {
  // Nothing happens when the value is unchanged; switching it on clears rx_batch_ready.
  if (v == e.rx_mmsg) return;
  e.rx_mmsg = v;
  if (v) e.rx_batch_ready = false;
  log::info(kEngineTarget, "批量收包开关热更(不重启数据面)", {{"rx_mmsg", v}});
}

// Every session goes back to plain Data until the peers negotiate again.
void compression_reload(Engine& e, const Compress& cfg, Instant now) {
  Instant started = clock_now();
  // Every peer enters the reload before the new configuration is loaded, so even a failed load
  // passes each peer through compress_peer_reload_end.
  for (auto& [id, p] : e.peers) compress_peer_reload_begin(p.compress);
  auto r = engine_compression_reload(e.compress, cfg);
  if (!r)
    log::warn(kEngineTarget, fmt::format("新压缩配置加载失败,保留原有字典继续跑:{}", r.error()),
              {{"operation", "reload_compress"}, {"result", "load_failed"}});
  TurnBetween between(e, now);
  for (auto& [id, p] : e.peers)
    if (compress_peer_reload_end(e.compress.setup, p.compress, r.has_value())) capability_announce(e, id, between.turn);
  if (!r) return;
  // The time measured includes the peer loops, not just the load.
  auto load_ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_now() - started).count();
  log::info(
      kEngineTarget, "mesh0 压缩配置已热更新(未重启;各会话先退回明文,重新协商后自动恢复)",
      {{"operation", "reload_compress"}, {"state", e.compress.text}, {"peers", e.peers.size()}, {"load_ms", load_ms}});
}

}  // namespace

void peer_remove(Engine& e, std::int64_t node) {
  // Both the current and the previous session tables are emptied through session_retire, as are
  // answered sessions still waiting.
  for (auto* table : {&e.sessions, &e.prev_sessions})
    if (auto it = table->find(node); it != table->end()) {
      session_retire(e, std::move(it->second));
      table->erase(it);
    }
  for (Session& s : e.handshakes.answered.take_all(node)) session_retire(e, std::move(s));
  e.handshakes.pending.erase(node);
  e.handshakes.started.erase(node);
  std::erase_if(e.handshakes.index_map, [&](const auto& kv) { return kv.second == node; });
  e.lanes_agreed.erase(node);
  relay_forget(e, node);
  // Only a peer still present in `peers` gets its QUIC leg dropped here.
  if (auto it = e.peers.find(node); it != e.peers.end()) quic_leg_forget(e, it->second);
}

bool reload_apply(Engine& e, const NodeConfig& cfg, Instant now) {
  // default_peer is recomputed before the structural check, so it changes even when the reload
  // ends the engine. A client role with peers takes the first listed peer.
  e.default_peer.reset();
  if (trim_ascii(cfg.role) == "client" && !cfg.underlay.peers.empty())
    e.default_peer = cfg.underlay.peers.front().node_id;
  if (auto diff = config_structural_diff(e.running, config_snapshot(cfg))) {
    log::info(kEngineTarget, reload_exit_message(*diff), {{"operation", "mesh0_reload"}});
    return true;
  }
  rx_mmsg_reload(e, cfg.underlay.rx_mmsg);
  if (!(cfg.compress == e.compress.cfg)) compression_reload(e, cfg.compress, now);
  peers_reload(e, cfg, now);
  return false;
}

bool reload_check(Engine& e, Instant now) {
  // Only lane 0 with a configuration path checks.
  if (!e.config_path || e.lane_index != 0) return false;
  auto stamp = reload_stamp_read(*e.config_path);
  if (reload_gate(e.config_stamp, stamp) != ReloadGate::Reload) return false;
  auto cfg = node_config_load(*e.config_path);
  if (!cfg) {
    log::warn(kEngineTarget, fmt::format("重读 node.toml 失败(继续用当前配置):{}", cfg.error()),
              {{"operation", "mesh0_reload"}});
    return false;
  }
  if (reload_apply(e, *cfg, now)) return true;
  // The stamp is stored only after a successful in-place apply. A file that fails to load, or that
  // demands an exit, keeps the old stamp.
  e.config_stamp = stamp;
  return false;
}

}  // namespace qf::mesh0
