// Per-turn peer sweeps: direct-path silence, silent sessions, handshake
// timeouts, and the start of new handshakes.
#include "mesh0/log.hpp"
#include "mesh0/engine/engine_relay.hpp"

#include <fmt/format.h>

namespace qf::mesh0 {
namespace {

// We answered the peer's init and wait for its first packet on that session
// (at most a handshake timeout from the first answer): a handshake of our
// own now would only make a second session. A wait that ran out is spent
// until a session is made again (engine_peer.hpp).
bool answer_awaits_confirmation(PeerHandshake& h, Instant now) {
  if (!h.answer_wait_since) return false;
  // The bound is inclusive: a wait exactly one handshake timeout old still holds back our own
  // init.
  if (now - *h.answer_wait_since <= std::chrono::milliseconds(kHandshakeTimeoutMs)) return true;
  // Clearing the start and marking the wait spent makes later calls return false at once, so the
  // peer is not held back a second time before a new session resets these fields.
  h.answer_wait_since.reset();
  h.answer_wait_spent = true;
  return false;
}

bool relay_available(const Engine& e, const PeerState& p) {
  // A relay counts as available when the peer has a chosen relay or the engine remembers the last
  // relay it used for this node.
  return p.relay.via.has_value() || e.last_relay.contains(p.node_id);
}

void silence_failover(Engine& e, const Turn& turn) {
  for (auto& [id, p] : e.peers) {
    // A peer is watched only while it has a relay to fall back on, a direct endpoint, a live
    // session, fewer than the dead-path count of direct failures, and no new direct packets since
    // the last recorded count.
    bool watch = relay_available(e, p) && p.endpoint.dial.current && p.relay.direct_failures < kDirectDeadFailures &&
                 e.sessions.contains(id) && p.counters.rx_direct_packets == p.relay.rx_direct_seen;
    if (!watch) {
      // Any turn that is not watched moves the baseline and restarts the silence clock, so silence
      // is measured from the last turn that saw direct traffic or failed a condition.
      p.relay.rx_direct_seen = p.counters.rx_direct_packets;
      p.relay.silence_since = turn.now;
      continue;
    }
    if (!p.relay.silence_since || turn.now - *p.relay.silence_since < kDirectSilence) continue;
    // Raising failures straight to the dead-path count makes handshake_start prefer the relay and
    // stops the watch on later turns.
    p.relay.direct_failures = kDirectDeadFailures;
    p.relay.silence_since = turn.now;
    // If `via` is empty, relay_available proved that last_relay holds `id`, so operator[] inserts
    // nothing here.
    std::int64_t via = p.relay.via ? *p.relay.via : e.last_relay[id];
    log::info(kEngineTarget, "直连路上持续收不到数据(握手能过、数据不通),本节点出向改走中转",
              {{"node_id", id}, {"via", via}});
  }
}

void discard_silent_sessions(Engine& e, const Turn& turn) {
  for (auto& [id, p] : e.peers) {
    // last_rx_ms of 0 means nothing was ever received, so such a session is never discarded by
    // this rule.
    if (!e.sessions.contains(id) || p.endpoint.last_rx_ms == 0 ||
        turn.now_ms - p.endpoint.last_rx_ms < kSessionSilenceMs)
      continue;
    session_retire(e, std::move(e.sessions.at(id)));
    e.sessions.erase(id);
    // Dropping the pending and started entries with the session lets the loop in peer_sweeps start
    // a fresh handshake in this same turn.
    e.handshakes.pending.erase(id);
    e.handshakes.started.erase(id);
    index_release_stale(e, id);
    log::warn(kEngineTarget,
              "会话已建立却持续收不到任何数据 —— 作废它重新握手(常见于本节点自己的公网 IP "
              "变了:出向源地址变了对端就收不到,而本机这侧会话还挂着,不清掉的话永远不会重试)",
              {{"node_id", id}, {"quiet_secs", (turn.now_ms - p.endpoint.last_rx_ms) / 1000}});
  }
}

void handshake_timeouts(Engine& e, const Turn& turn) {
  // Ids are collected first because the erasures below would invalidate iteration over `started`.
  std::vector<std::int64_t> expired;
  for (const auto& [id, t] : e.handshakes.started)
    if (turn.now - t > std::chrono::milliseconds(kHandshakeTimeoutMs)) expired.push_back(id);
  for (auto id : expired) {
    e.handshakes.pending.erase(id);
    e.handshakes.started.erase(id);
    index_release_stale(e, id);
    auto it = e.peers.find(id);
    if (it == e.peers.end()) continue;
    auto& p = it->second;
    // Each timeout adds one saturating failure. The log fires only on the turn the count reaches
    // the dead-path threshold and a relay is set.
    sat_inc32(p.relay.direct_failures);
    if (p.relay.direct_failures == kDirectDeadFailures && p.relay.via)
      log::info(kEngineTarget, "出向连续无应答,本节点出向改走中转(入向不变)",
                {{"node_id", id}, {"via", *p.relay.via}, {"tries", 8}});
    dial_family_switch(e, id, "握手超时");
  }
}

// The HandshakeInit packet for a new initiator handshake, or nothing.
std::optional<std::vector<std::uint8_t>> init_packet(Engine& e, PeerState& p, std::uint32_t index,
                                                     std::optional<MeshHandshake>& hs) {
  auto made = handshake_initiator_new(e.static_key, p.public_key, &e.static_dh);
  if (!made) {
    log::debug(kEngineTarget, fmt::format("构造发起方握手失败:{}", session_error_text(made.error())),
               {{"node_id", p.node_id}});
    return std::nullopt;
  }
  auto msg = handshake_write(*made);
  if (!msg) {
    log::debug(kEngineTarget, fmt::format("生成握手报文失败:{}", session_error_text(msg.error())),
               {{"node_id", p.node_id}});
    return std::nullopt;
  }
  std::vector<std::uint8_t> pkt;
  header_append(pkt, Header{PacketType::HandshakeInit, 0, index, 0});
  pkt.insert(pkt.end(), msg->begin(), msg->end());
  // `hs` is filled only when a packet is returned, and handshake_start dereferences it only after
  // a send succeeded, which needs that packet.
  hs.emplace(std::move(*made));
  return pkt;
}

// A direct HandshakeInit the socket refused. True when the fallback through
// a relay (`relay`, the one the handshake start found) sent it after all.
bool direct_refused(Engine& e, PeerState& p, const SockAddr& to, const std::string& err,
                    std::span<const std::uint8_t> pkt, std::optional<std::int64_t> relay_found, const Turn& turn) {
  auto family = sockaddr_family_label(to);
  log::warn(kEngineTarget, fmt::format("握手报文没能发出网卡:{} —— 本机到这个地址族不可达", err),
            {{"node_id", p.node_id}, {"endpoint", platform::to_string(to)}, {"family", family}});
  sat_inc32(p.handshake.send_failures);
  // Any label other than "v4" is counted as an IPv6 refusal.
  sat_inc32(family == "v4" ? p.handshake.send_failures_v4 : p.handshake.send_failures_v6);
  auto relay = relay_pick(e, p.node_id);
  if (p.handshake.send_failures >= kSendRefusalsBeforeRelay && relay) {
    // Clearing the dial endpoints and the endpoint record means later starts see no current
    // endpoint and go through the relay.
    p.endpoint.dial = {};
    endpoint_learn(e.transport.endpoints, p.node_id, std::nullopt, 0);
    log::info(kEngineTarget, "降级走中转",
              {{"node_id", p.node_id}, {"via", *relay}, {"reason", "发送失败(该地址族不可达)"}});
    // The relay picked here may exist even when the start found none; then this start fails and
    // the next one uses the relay.
    if (!relay_found) return false;  // the next start goes through the relay
    return relay_send(e, p.node_id, *relay_found, pkt, turn).has_value();
  }
  dial_family_switch(e, p.node_id, "发送失败(该地址族不可达)");
  return false;
}

bool handshake_start(Engine& e, PeerState& p, const Turn& turn) {
  auto relay = relay_pick(e, p.node_id);
  // Direct is chosen when the peer is neither forced to the relay nor past the dead-path count, or
  // when no relay exists at all. Without a current endpoint it is never direct.
  bool direct = (!p.relay.force && p.relay.direct_failures < kDirectDeadFailures) || !relay;
  if (direct && !p.endpoint.dial.current) direct = false;
  if (!direct && !relay) return false;
  // A leftover index from an earlier attempt is released before a new one is allocated, so at most
  // one local index names this peer's handshake.
  index_release_stale(e, p.node_id);
  std::uint32_t index = local_index_alloc(e, p.node_id);
  std::optional<MeshHandshake> hs;
  auto pkt = init_packet(e, p, index, hs);
  bool sent = false;
  if (pkt && direct) {
    SockAddr to = *p.endpoint.dial.current;
    auto r = obfs_send_to(e.transport.obfs, *pkt, to);
    sent = r.has_value() || direct_refused(e, p, to, r.error(), *pkt, relay, turn);
  }
  if (pkt && !direct && relay) sent = relay_send(e, p.node_id, *relay, *pkt, turn).has_value();
  if (!sent) {
    index_release_stale(e, p.node_id);  // the index names nothing now
    return false;
  }
  // Recording the start time is what handshake_timeouts later checks to expire this handshake.
  e.handshakes.pending.insert_or_assign(p.node_id, PendingHandshake{std::move(*hs), index});
  e.handshakes.started[p.node_id] = turn.now;
  return true;
}

}  // namespace

void dial_family_switch(Engine& e, std::int64_t node, std::string_view reason) {
  auto it = e.peers.find(node);
  // With no other family there is nothing to switch to, and the current endpoint is kept.
  if (it == e.peers.end() || !it->second.endpoint.dial.other) return;
  auto& p = it->second;
  std::swap(p.endpoint.dial.current, p.endpoint.dial.other);
  // The path changes with the family, so path MTU discovery restarts from the adapter-based
  // starting value.
  peer_pmtu_reset(p, pmtu_start(e.tun->mtu(), e.camouflage, e.running.relay_arq));
  endpoint_learn(e.transport.endpoints, node, p.endpoint.dial.current, 0);
  std::string ep = p.endpoint.dial.current ? platform::to_string(*p.endpoint.dial.current) : std::string();
  std::string_view fam = p.endpoint.dial.current ? sockaddr_family_label(*p.endpoint.dial.current) : "无";
  log::info(kEngineTarget, "改用另一个地址族重试",
            {{"node_id", node}, {"endpoint", ep}, {"family", fam}, {"reason", reason}});
}

std::uint64_t peer_sweeps(Engine& e, const Turn& turn) {
  // The sweeps run before the loop, so sessions and handshakes they clear can be restarted in the
  // same turn.
  silence_failover(e, turn);
  discard_silent_sessions(e, turn);
  handshake_timeouts(e, turn);
  std::uint64_t started = 0;
  for (auto& [id, p] : e.peers) {
    if (e.sessions.contains(id) || e.handshakes.pending.contains(id) ||
        answer_awaits_confirmation(p.handshake, turn.now))
      continue;
    // Peers with neither a direct endpoint nor a set relay are skipped until one is learned.
    if (!p.endpoint.dial.current && !p.relay.via) continue;
    if (handshake_start(e, p, turn)) ++started;
  }
  return started;
}

}  // namespace qf::mesh0
