// Handshake receive (both roles) and session establishment.
#include "mesh0/log.hpp"
#include "mesh0/engine/engine_relay.hpp"
#include "mesh0/wire/relay_header.hpp"

#include <fmt/format.h>

namespace qf::mesh0 {
namespace {

Session make_session(std::uint32_t local, std::uint32_t remote, const SessionKeys& k, const Turn& turn,
                     bool responder) {
  return responder ? session_new_responder(local, remote, k.send_key.bytes(), k.recv_key.bytes(), turn.now)
                   : session_new(local, remote, k.send_key.bytes(), k.recv_key.bytes(), turn.now);
}

bool all_zero_ip(const SockAddr& a) {
  for (auto b : a.addr)
    if (b) return false;
  return true;
}

// First and every 64th of a line that packets without authentication can
// cause; the others at debug level.
bool loud(std::uint64_t count) { return count % 64 == 1; }

// Counts an init of a peer we hold a session with. Answers nobody confirmed
// do not count: anyone can replay an init we have not seen (after a
// restart), and such answers go unconfirmed whatever the path is worth.
void repeated_init(Engine& e, std::int64_t node) {
  auto it = e.peers.find(node);
  if (!e.sessions.contains(node) || it == e.peers.end()) return;
  auto& p = it->second;
  sat_inc32(p.handshake.init_repeats);
  if (p.handshake.init_repeats == 3 && p.relay.via) {
    p.relay.direct_failures = kDirectDeadFailures;
    log::info(kEngineTarget, "对端反复重发握手(收不到我的应答),本节点出向改走中转",
              {{"node_id", node}, {"via", *p.relay.via}});
  }
}

std::optional<std::int64_t> reply_route(const Engine& e, std::int64_t node, bool direct_dead) {
  // A neighbour that carried the peer's traffic relays answers too, unless it
  // is a client (clients never relay; a reload may have made it one since).
  if (auto it = e.last_relay.find(node); it != e.last_relay.end() && it->second != node && it->second != e.node_id) {
    auto via = e.peers.find(it->second);
    if (via == e.peers.end() || !via->second.client) return it->second;
  }
  if (direct_dead) return relay_pick(e, node);
  return std::nullopt;
}

// A relayed handshake must come from the node its relay header names.
bool origin_mismatch(Engine& e, const std::optional<RelayOrigin>& origin, std::int64_t n) {
  if (!origin || origin->source == n) return false;
  sat_inc(e.counters.rejected_handshakes);
  RelayError err{RelayError::Kind::IdentityMismatch,
                 static_cast<std::uint64_t>(origin->source),
                 static_cast<std::uint64_t>(n),
                 0,
                 {}};
  log::debug(kEngineTarget, fmt::format("经中继的握手身份不符,丢弃:{}", relay_error_debug(err)),
             {{"node_id", n}, {"via", origin->neighbour}});
  return true;
}

// Our own dialling of the peer now waits for its confirmation, unless an
// answer already went unconfirmed since the last session was made.
void answer_wait_begin(PeerHandshake& h, Instant now) {
  if (!h.answer_wait_spent && !h.answer_wait_since) h.answer_wait_since = now;
}

void init_receive(Engine& e, const Header& h, std::span<const std::uint8_t> body, const SockAddr& src, const Turn& turn,
                  const std::optional<RelayOrigin>& origin) {
  // The initiator's ephemeral key travels in clear: an init seen before is
  // a replay, dropped before any Diffie-Hellman work.
  const auto ephemeral = InitMemory::ephemeral_of(body);
  if (ephemeral && e.handshakes.guard.inits.seen(*ephemeral)) {
    sat_inc(e.counters.replayed_inits);
    return;
  }
  auto hs = handshake_responder_new(e.static_key);
  if (!hs) {
    log::debug(kEngineTarget, fmt::format("构造响应方握手失败:{}", session_error_text(hs.error())));
    return;
  }
  if (auto r = handshake_read(*hs, body, &e.static_dh); !r) {
    sat_inc(e.counters.rejected_handshakes);
    if (e.counters.rejected_handshakes % 32 == 1)
      log::warn(kEngineTarget, "收到的握手发起报文解不开 —— 已丢弃(对端公钥和本端记录不一致,或报文被中间设备改过)",
                {{"src", platform::to_string(src)}, {"total", e.counters.rejected_handshakes}});
    return;
  }
  auto remote = handshake_remote_static(*hs);
  if (!remote) {
    sat_inc(e.counters.rejected_handshakes);
    return;
  }
  auto node = peer_by_public_key(e, *remote);
  if (!node) {
    sat_inc(e.counters.rejected_handshakes);
    log::write(loud(e.counters.rejected_handshakes) ? log::Level::Warn : log::Level::Debug, kEngineTarget,
               "拒绝握手:对端公钥不在本节点的组网配置里(有人在扫,或主控还没下发新成员)",
               {{"peer", platform::to_string(src)}});
    return;
  }
  const std::int64_t n = *node;
  if (origin_mismatch(e, origin, n)) return;
  if (ephemeral) e.handshakes.guard.inits.remember(*remote, *ephemeral);
  if (origin) e.last_relay[n] = origin->neighbour;
  repeated_init(e, n);
  auto msg = handshake_write(*hs);
  if (!msg) {
    log::debug(kEngineTarget, fmt::format("生成握手应答失败:{}", session_error_text(msg.error())), {{"node_id", n}});
    return;
  }
  // Earlier unconfirmed answers stay: the init may be a replay, and the
  // genuine peer may still confirm one of them.
  std::uint32_t s = local_index_alloc(e, n);
  auto pkt = handshake_response_build(PacketType::HandshakeResponse, s, h.receiver_index, *msg);
  sat_inc(e.counters.handshake_answers_tx);
  // Under a flood of inits the line is mostly off: its address text is made
  // only when it is written.
  if (const auto level = loud(e.counters.handshake_answers_tx) ? log::Level::Info : log::Level::Debug;
      log::enabled(level, kEngineTarget))
    log::write(level, kEngineTarget, "发出握手应答",
               {{"node_id", n}, {"reply_to", platform::to_string(src)}, {"local_index", s}});
  const auto& p = e.peers.at(n);
  bool direct_dead = p.relay.direct_failures >= kDirectDeadFailures || p.relay.force;
  bool sent = obfs_send_to(e.transport.obfs, pkt, src).has_value();
  if (auto relay = reply_route(e, n, direct_dead)) sent = relay_send(e, n, *relay, pkt, turn).has_value() || sent;
  if (!sent) {
    index_release_stale(e, n);
    return;
  }
  auto keys = session_keys_derive(*hs);
  if (!keys) {
    log::debug(kEngineTarget, fmt::format("派生会话密钥失败:{}", session_error_text(keys.error())), {{"node_id", n}});
    index_release_stale(e, n);
    return;
  }
  AnswerCopy copy{ephemeral ? e.handshakes.guard.inits.print_of(*ephemeral) : 0, std::move(pkt), turn.now_ms};
  e.handshakes.answered.add(n, make_session(s, h.receiver_index, *keys, turn, true), std::move(copy));
  index_release_stale(e, n);  // the index of an answer pushed out goes
  answer_wait_begin(e.peers.at(n).handshake, turn.now);
}

std::optional<std::int64_t> response_match(const Engine& e, std::uint32_t echoed) {
  if (auto it = e.handshakes.index_map.find(echoed); it != e.handshakes.index_map.end()) {
    auto pit = e.handshakes.pending.find(it->second);
    if (pit != e.handshakes.pending.end() && pit->second.index == echoed) return it->second;
  }
  if (e.handshakes.pending.size() == 1) return e.handshakes.pending.begin()->first;
  return std::nullopt;
}

void response_receive(Engine& e, const Header& h, std::span<const std::uint8_t> body, const SockAddr& src,
                      const Turn& turn, bool via_relay, const std::optional<RelayOrigin>& origin) {
  const auto echoed = static_cast<std::uint32_t>(h.counter);
  sat_inc(e.counters.handshake_responses_rx);
  log::write(loud(e.counters.handshake_responses_rx) ? log::Level::Info : log::Level::Debug, kEngineTarget,
             "收到握手应答",
             {{"src", platform::to_string(src)}, {"echoed", echoed}, {"pending", e.handshakes.pending.size()}});
  auto node = response_match(e, echoed);
  if (!node) {
    sat_inc(e.counters.unknown_inbound);
    if (e.counters.unknown_inbound % 32 == 1)
      log::warn(
          kEngineTarget, "收到握手应答但对不上任何进行中的握手 —— 已丢弃(对端可能用了旧会话索引,或同时有多个握手在等)",
          {{"echoed_index", echoed}, {"pending", e.handshakes.pending.size()}, {"total", e.counters.unknown_inbound}});
    return;
  }
  const std::int64_t n = *node;
  if (origin_mismatch(e, origin, n)) return;
  auto& pend = e.handshakes.pending.at(n);
  // Authenticate first: a response that does not read changes nothing.
  if (auto r = handshake_read(pend.hs, body); !r) {
    sat_inc(e.counters.rejected_handshakes);
    if (e.counters.rejected_handshakes % 32 == 1)
      log::warn(kEngineTarget, "握手应答解不开 —— 已丢弃(两端公钥不一致,或应答被中间设备改过)",
                {{"node_id", n}, {"total", e.counters.rejected_handshakes}});
    return;
  }
  if (origin) e.last_relay[n] = origin->neighbour;
  auto pit = e.peers.find(n);
  if (!via_relay && pit != e.peers.end() && pit->second.relay.direct_failures != 0) {
    log::info(kEngineTarget, "出向恢复(应答直连回来),切回直连", {{"node_id", n}});
    pit->second.relay.direct_failures = 0;
  }
  PendingHandshake taken = std::move(pend);
  e.handshakes.pending.erase(n);
  e.handshakes.started.erase(n);
  std::uint32_t local = taken.index;
  auto keys = session_keys_derive(taken.hs);
  if (!keys) {
    log::debug(kEngineTarget, fmt::format("派生会话密钥失败:{}", session_error_text(keys.error())), {{"node_id", n}});
    index_release_stale(e, n);
    return;
  }
  session_established(e, n, make_session(local, h.receiver_index, *keys, turn, false), src, turn);
  // Confirm at once, so the responder starts using the session without
  // waiting for our first data packet.
  keepalive_send_one(e, n, turn);
}

}  // namespace

void handshake_receive(Engine& e, const Header& h, std::span<const std::uint8_t> body, const SockAddr& src,
                       const Turn& turn, bool via_relay, std::optional<RelayOrigin> origin) {
  if (body.size() > kMaxHandshakeBody) {
    sat_inc(e.counters.unknown_inbound);
    return;
  }
  if (h.type == PacketType::HandshakeInit) init_receive(e, h, body, src, turn, origin);
  else response_receive(e, h, body, src, turn, via_relay, origin);
}

void session_established(Engine& e, std::int64_t n, Session&& s, const SockAddr& src, const Turn& turn) {
  bool had_current = false;
  if (auto it = e.sessions.find(n); it != e.sessions.end()) {
    had_current = true;
    if (auto prev = e.prev_sessions.find(n); prev != e.prev_sessions.end()) {
      session_retire(e, std::move(prev->second));
      e.prev_sessions.erase(prev);
    }
    e.prev_sessions.insert_or_assign(n, std::move(it->second));
    e.sessions.erase(it);
  }
  e.handshakes.index_map[s.local_index] = n;
  e.sessions.insert_or_assign(n, std::move(s));
  index_release_stale(e, n);
  e.lanes_agreed.erase(n);
  if (auto pit = e.peers.find(n); pit != e.peers.end()) {
    auto& p = pit->second;
    sat_inc(p.counters.sessions_made);
    p.handshake.answer_wait_since.reset();
    p.handshake.answer_wait_spent = false;
    if (e.lanes > 1) p.announce.lane_pending = kAnnounceRepeats;
    if (e.quic) p.announce.quic_pending = kAnnounceRepeats;
    p.endpoint.last_rx_ms = turn.now_ms;
    compress_peer_session_up(e.compress.setup, p.compress);
    if (!had_current) {
      p.arq.capable = false;
      p.arq.tx.reset();
      p.arq.rx.reset();
    }
    p.arq.hello_pending = e.running.relay_arq ? kAnnounceRepeats : 0;
  }
  if (!all_zero_ip(src)) endpoint_learn(e.transport.endpoints, n, src, turn.now_ms);
  log::info(kEngineTarget, "mesh0 会话已建立", {{"node_id", n}, {"peer", platform::to_string(src)}});
  capability_announce(e, n, turn);
}

IndexedSession session_of_index(Engine& e, std::int64_t node, std::uint32_t index) {
  for (auto* table : {&e.sessions, &e.prev_sessions})
    if (auto it = table->find(node); it != table->end() && it->second.local_index == index) return {&it->second, false};
  Session* answer = e.handshakes.answered.find(node, index);
  return {answer, answer != nullptr};
}

void answer_confirmed(Engine& e, std::int64_t node, std::uint32_t index, const SockAddr& src, const Turn& turn) {
  if (auto confirmed = e.handshakes.answered.confirm(node, index))
    session_established(e, node, std::move(*confirmed), src, turn);
}

void index_release_stale(Engine& e, std::int64_t node) {
  std::vector<std::uint32_t> keep;
  if (auto it = e.handshakes.pending.find(node); it != e.handshakes.pending.end()) keep.push_back(it->second.index);
  for (auto* table : {&e.sessions, &e.prev_sessions})
    if (auto it = table->find(node); it != table->end()) keep.push_back(it->second.local_index);
  for (const Session& s : e.handshakes.answered.of(node)) keep.push_back(s.local_index);
  std::erase_if(e.handshakes.index_map, [&](const auto& kv) {
    return kv.second == node && std::find(keep.begin(), keep.end(), kv.first) == keep.end();
  });
}

void session_retire(Engine& e, Session&& s) {
  sat_inc(e.counters.retired_replay_dropped, sat_add(s.replay_duplicates, s.replay_too_old));
  sat_inc(e.counters.retired_tx_counter_regressions, s.tx_counter_regressions);
  Session gone = std::move(s);  // wiped as it goes
}

}  // namespace qf::mesh0
