// The engine side of the retransmission layer on relay legs, the hellos that
// announce it, and the path-MTU probe stage.
#include "mesh0/log.hpp"
#include "mesh0/engine/engine_relay.hpp"
#include "mesh0/engine/pmtu.hpp"

#include <fmt/format.h>

namespace qf::mesh0 {
namespace {

// peer is null when the node has a session but no entry in peers. Frames are then authenticated
// but no per-peer state is touched.
struct Neighbour {
  std::int64_t node = 0;
  PeerState* peer = nullptr;
};

void arq_data_send(Engine& e, std::int64_t node, std::uint8_t gen, std::uint32_t seq,
                   std::span<const std::uint8_t> packet, const Turn& turn) {
  // A failed send is only logged. The entry stays in the send window, so the retransmission timers
  // resend it.
  auto body = arq_data_body_build({gen, seq}, packet);
  auto r = peer_send_typed(e, node, PacketType::RelayArqData, body, turn);
  if (!r)
    log::debug(kEngineTarget, fmt::format("ARQ 数据帧发送失败(等下轮重传兜底):{}", r.error()), {{"node_id", node}});
}

void ack_send(Engine& e, std::int64_t node, const ArqAck& ack, const Turn& turn) {
  auto bytes = arq_ack_encode(ack);
  if (peer_send_typed(e, node, PacketType::RelayArqAck, bytes, turn)) sat_inc(e.counters.arq_ack_tx);
}

// Opens an ARQ frame with the neighbour's current or previous session, or
// with the session we answered it with (which the frame then confirms).
std::optional<Neighbour> arq_open(Engine& e, const Header& h, std::size_t len, const SockAddr& src, const Turn& turn,
                                  std::vector<std::uint8_t>& body) {
  // An index that index_map does not know leaves found empty, and the frame is counted as unknown
  // inbound.
  auto idx = e.handshakes.index_map.find(h.receiver_index);
  std::int64_t n = idx == e.handshakes.index_map.end() ? 0 : idx->second;
  IndexedSession found;
  if (idx != e.handshakes.index_map.end()) found = session_of_index(e, n, h.receiver_index);
  auto [sess, answered] = found;
  if (!sess) {
    sat_inc(e.counters.unknown_inbound);
    return std::nullopt;
  }
  auto pit = e.peers.find(n);
  // The whole received datagram, from the start of udp_buf up to len, is opened.
  auto opened = session_open(*sess, std::span(e.udp_buf.data(), len), turn.now, body);
  if (!opened) {
    if (pit != e.peers.end()) sat_inc(pit->second.counters.decrypt_failures);
    endpoint_note_drop(e.transport.endpoints, n);
    log::trace(kEngineTarget, fmt::format("ARQ 帧外层解密失败,丢弃:{}", opened.error()), {{"node_id", n}});
    return std::nullopt;
  }
  // An answered session is confirmed only after a frame opened under it. The peer is looked up
  // again afterwards, so no iterator taken before answer_confirmed is used after it.
  if (answered) {
    answer_confirmed(e, n, h.receiver_index, src, turn);
    pit = e.peers.find(n);
  }
  // The endpoint learns the source address only after authentication succeeded.
  endpoint_on_rx(e.transport.endpoints, n, src, len, turn.now_ms);
  if (pit == e.peers.end()) return Neighbour{n, nullptr};
  PeerState& p = pit->second;
  p.arq.last_relay_rx_ms = turn.now_ms;
  // Logs only on the first switch to capable.
  if (!p.arq.capable)
    log::info(kEngineTarget, "对端已确认支持中继分段恢复(收到其 ARQ 帧),该 leg 的中继数据将走 ARQ 包裹",
              {{"node_id", n}});
  p.arq.capable = true;
  p.arq.hello_pending = 0;  // any frame of the layer, a hello included: it speaks it
  return Neighbour{n, &p};
}

void ack_frame(Engine& e, Neighbour nb, std::span<const std::uint8_t> body, const Turn& turn) {
  auto ack = arq_ack_parse(body);
  if (!ack) {
    sat_inc(e.counters.relay_bad_header);
    log::debug(kEngineTarget, fmt::format("ARQ 确认帧非法,丢弃:{}", arq_frame_error_text(ack.error())),
               {{"node_id", nb.node}});
    return;
  }
  // Generation 0 is what arq_hellos sends (a default ArqAck). arq_open has already marked the peer
  // capable for it.
  if (ack->generation == 0) return;  // a hello: not counted as an acknowledgement
  sat_inc(e.counters.arq_ack_rx);
  if (!nb.peer || !nb.peer->arq.tx) return;
  ArqTx& tx = *nb.peer->arq.tx;
  // Fast retransmits are sent under the sender's current generation.
  for (auto& r : arq_ack_receive(tx, ack->generation, ack->cumulative, ack->bitmap, turn.now_ms)) {
    arq_data_send(e, nb.node, tx.generation, r.sequence, r.packet, turn);
    sat_inc(e.counters.arq_retx_fast);
  }
}

void data_frame(Engine& e, Neighbour nb, std::span<const std::uint8_t> body, const Turn& turn) {
  // A client peer may not inject relay data; its frame is dropped before parsing.
  if (nb.peer && nb.peer->client) {
    sat_inc(e.counters.client_spoof_drops);
    return;
  }
  auto h = arq_data_parse(body);
  if (!h) {
    sat_inc(e.counters.relay_bad_header);
    log::debug(kEngineTarget, fmt::format("ARQ 子头非法,整帧丢弃:{}", arq_frame_error_text(h.error())),
               {{"node_id", nb.node}});
    return;
  }
  sat_inc(e.counters.arq_rx_wrapped);
  // Without peer state there is no receive window, so the frame is counted but goes no further.
  if (!nb.peer) return;
  PeerState& p = *nb.peer;
  if (!p.arq.rx) p.arq.rx.emplace();
  // The packet starts after the kArqDataHeaderLen sub-header. The acknowledgement is built from
  // the state right after accepting it, but sent only after the delivered packets are handed on.
  auto a = arq_rx_accept(*p.arq.rx, h->generation, h->sequence, body.subspan(kArqDataHeaderLen), turn.now_ms);
  std::optional<ArqAck> ack;
  if (a.ack_now) ack = arq_ack_build(*p.arq.rx, turn.now_ms);
  if (a.duplicate) sat_inc(e.counters.arq_rx_dup);
  if (a.forced_resync) {
    sat_inc(e.counters.arq_rx_resync);
    log::info(kEngineTarget, "ARQ 检测到对端换了发送实例但 gen 撞代,已强制重同步(恢复按序投递)",
              {{"node_id", nb.node}});
  }
  if (a.overflow) sat_inc(e.counters.arq_rx_reorder_overflow);
  for (auto& q : a.delivered) relay_receive(e, nb.node, q, turn);
  if (ack) ack_send(e, nb.node, *ack, turn);
}

void tx_timers(Engine& e, std::int64_t id, PeerState& p, const Turn& turn) {
  auto scan = arq_retransmit_scan(*p.arq.tx, turn.now_ms);
  sat_inc(e.counters.arq_given_up, scan.given_up);
  for (auto& r : scan.resend) {
    arq_data_send(e, id, p.arq.tx->generation, r.sequence, r.packet, turn);
    sat_inc(e.counters.arq_retx_timeout);
  }
  // When the scan gives up on the leg, both directions are reset and capable cleared. Relay data
  // then goes plain until an ARQ frame arrives again.
  if (!scan.give_up) return;
  log::info(kEngineTarget, "ARQ 连续放弃达上限且零 ACK —— 对端可能已关闭 relay_arq,该 leg 退回普通中继(type=3)",
            {{"node_id", id}});
  p.arq.capable = false;
  p.arq.tx.reset();
  p.arq.rx.reset();
}

void rx_timers(Engine& e, std::int64_t id, PeerState& p, const Turn& turn) {
  // The gap timing uses the path RTT measured by the MTU probes. release frees the receive state.
  auto t = arq_rx_tick(*p.arq.rx, p.pmtu.rtt_ms, turn.now_ms);
  if (t.gap_expired) sat_inc(e.counters.arq_rx_gap_expired);
  for (auto& q : t.delivered) relay_receive(e, id, q, turn);
  if (t.ack) ack_send(e, id, *t.ack, turn);
  if (t.release && p.arq.rx) p.arq.rx.reset();
}

void probe_one(Engine& e, std::int64_t id, PeerState& p, Session& s, const Turn& turn) {
  auto step = pmtu_step(p, turn.now_ms);
  if (!step.send) return;
  auto oh = path_overhead(e, id);
  // The probe is abandoned when the path overhead is unknown or exceeds the chosen size.
  if (!oh || step.size < *oh) {
    p.pmtu.probe.reset();
    return;
  }
  auto sealed = session_seal_to_vec(s, PacketType::MtuProbe, 0, pmtu_probe_payload(step.size, *oh), turn.now);
  if (!sealed) {
    p.pmtu.probe.reset();
    return;
  }
  // A too-large error is fed to the MTU search; any other error abandons the probe.
  auto r = peer_send_probe(e.transport, id, *sealed, turn.now_ms);
  if (r) {
    p.pmtu.probe_sent_ms = turn.now_ms;
  } else if (r.error().is_msg_too_large()) {
    pmtu_too_large(p, step.size, turn.now_ms);
  } else {
    log::debug(kEngineTarget, "MTU 探测发送失败", {{"node_id", id}, {"size", step.size}, {"error", r.error().text()}});
    p.pmtu.probe.reset();
  }
}

}  // namespace

// A neighbour sends Relay Data plain when its window is full, so a plain one
// was sent after every frame held here for a gap: those are handed on first,
// the gaps given up. Holding them longer would deliver them behind newer
// packets of the same flows, often further behind than the end-to-end
// replay window reaches (a full window means a fast leg), and a transport
// protocol takes a late packet for a lost one anyway.
void arq_before_plain_relay(Engine& e, std::int64_t m, std::span<const std::uint8_t> q, const Turn& turn) {
  // Acts only with ARQ on, on relay packets that carry data, and only while frames are held for a
  // gap.
  if (!e.running.relay_arq || !relay_carries_data(q)) return;
  auto it = e.peers.find(m);
  if (it == e.peers.end() || !it->second.arq.rx || it->second.arq.rx->reorder.empty()) return;
  std::vector<ArqBytes> held;
  arq_rx_release_held(*it->second.arq.rx, held, turn.now_ms);
  sat_inc(e.counters.arq_rx_overtaken);
  for (auto& x : held) relay_receive(e, m, x, turn);
}

void arq_frame_dispatch(Engine& e, const Header& h, std::size_t len, const SockAddr& src, const Turn& turn) {
  if (!e.running.relay_arq) {
    sat_inc(e.counters.unknown_inbound);
    return;
  }
  // Nonzero flags are rejected before any decryption work.
  if (h.flags != 0) {
    sat_inc(e.counters.relay_bad_header);
    return;
  }
  std::vector<std::uint8_t> body;
  auto nb = arq_open(e, h, len, src, turn, body);
  if (!nb) return;
  // Every type other than RelayArqAck is handled as data.
  if (h.type == PacketType::RelayArqAck) ack_frame(e, *nb, body, turn);
  else data_frame(e, *nb, body, turn);
}

// Always returns 0, so timer work never makes the loop turn again at once.
std::uint64_t arq_timers(Engine& e, const Turn& turn) {
  if (!e.running.relay_arq) return 0;
  for (auto& [id, p] : e.peers) {
    if (p.arq.tx) tx_timers(e, id, p, turn);
    if (p.arq.rx) rx_timers(e, id, p, turn);
  }
  return 0;
}

std::uint64_t arq_hellos(Engine& e, const Turn& turn) {
  if (!e.running.relay_arq) return 0;
  std::uint64_t sent = 0;
  for (auto& [id, p] : e.peers) {
    ArqHelloView v{p.arq.hello_pending, p.arq.last_relay_rx_ms, p.arq.last_hello_ms, e.sessions.contains(id),
                   p.arq.capable};
    if (!arq_hello_due(v, kKeepaliveMs, turn.now_ms)) continue;
    auto bytes = arq_ack_encode(ArqAck{});
    if (peer_send_typed(e, id, PacketType::RelayArqAck, bytes, turn)) {
      sat_inc(e.counters.arq_ack_tx);
      ++sent;
    }
    // The hello time is stamped and the pending count lowered even when the send failed, so a
    // failed hello waits like a sent one.
    p.arq.last_hello_ms = turn.now_ms;
    sat_dec8(p.arq.hello_pending);
  }
  return sent;
}

void pmtu_stage(Engine& e, const Turn& turn) {
  // Only peers with a current session and peer state are probed; previous sessions are never
  // probed.
  for (auto& [id, s] : e.sessions)
    if (auto it = e.peers.find(id); it != e.peers.end()) probe_one(e, id, it->second, s, turn);
}

void mtu_probe_ack_send(Engine& e, std::int64_t node, std::span<const std::uint8_t> payload, const Turn& turn) {
  auto body = pmtu_ack_payload(payload);
  auto it = e.sessions.find(node);
  // No ack goes out for an invalid probe payload or without a current session. The send result is
  // ignored.
  if (!body || it == e.sessions.end()) return;
  auto sealed = session_seal_to_vec(it->second, PacketType::MtuProbeAck, 0, *body, turn.now);
  if (sealed) (void)peer_send(e.transport, node, *sealed, turn.now_ms);
}

void mtu_probe_ack_receive(Engine& e, std::int64_t node, std::span<const std::uint8_t> payload, const Turn& turn) {
  if (auto it = e.peers.find(node); it != e.peers.end()) pmtu_ack_receive(it->second, payload, turn.now_ms);
}

std::optional<std::uint64_t> relay_deadline_ms(const Engine& e) {
  std::optional<std::uint64_t> d;
  auto take = [&](std::optional<std::uint64_t> t) {
    if (t) d = d ? std::min(*d, *t) : *t;
  };
  for (const auto& [id, p] : e.peers) {
    // The probe deadline counts only on lane 0. ARQ deadlines count only with relay_arq on.
    if (p.pmtu.probe && e.lane_index == 0 && e.sessions.contains(id)) take(p.pmtu.probe->sent_ms + kPmtuProbeSpacingMs);
    if (!e.running.relay_arq) continue;
    if (p.arq.tx) take(arq_tx_deadline(*p.arq.tx));
    if (p.arq.rx) take(arq_rx_deadline(*p.arq.rx, p.pmtu.rtt_ms));
  }
  return d;
}

std::uint32_t loop_wait_ms(std::uint32_t ceiling, std::optional<std::uint64_t> deadline_ms, std::uint64_t now_ms) {
  if (!deadline_ms) return ceiling;
  // A deadline already passed gives 0 and so the floor. With ceiling 1000 and a deadline 5000 ms
  // ahead, the wait is 1000.
  const std::uint64_t remaining = *deadline_ms > now_ms ? *deadline_ms - now_ms : 0;
  if (remaining < kLoopWaitFloorMs) return static_cast<std::uint32_t>(kLoopWaitFloorMs);
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(ceiling, remaining));
}

std::uint32_t timer_wait_ms(const Engine& e, std::uint32_t ceiling, std::uint64_t now_ms) {
  // The loop sleeps no longer than the earliest relay or probe deadline allows.
  return loop_wait_ms(ceiling, relay_deadline_ms(e), now_ms);
}

}  // namespace qf::mesh0
