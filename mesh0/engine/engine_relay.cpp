// Relay paths of the engine: wrapping, forwarding, unpacking, and the
// direct-path failure counter.
#include "mesh0/engine/engine_relay.hpp"

#include "mesh0/log.hpp"
#include "mesh0/crypto/crypto.hpp"
#include "mesh0/engine/pmtu.hpp"
#include "mesh0/wire/relay_header.hpp"

#include <fmt/format.h>

namespace qf::mesh0 {
namespace {

// Finds the peer record of a node, or nullptr when the node is not in `peers`; every caller checks
// before use. The pointer stays valid only until `peers` changes.
PeerState* peer_of(Engine& e, std::int64_t node) {
  auto it = e.peers.find(node);
  return it == e.peers.end() ? nullptr : &it->second;
}

// Draws one random byte through random_bytes; arq_generation_pick combines it with the previous
// generation when a leg's transmit window is built.
std::uint8_t random_byte() {
  std::uint8_t b[1] = {0};
  random_bytes(b);
  return b[0];
}

// Sends a datagram of a relay leg now, or, when the caller allows it and
// the queue takes it, leaves it in the turn's forward queue.
std::expected<void, std::string> leg_emit(Engine& e, std::int64_t node, PacketType type,
                                          std::span<const std::uint8_t> body, const Turn& turn, LegQueue* queue) {
  // The queue path needs both a LegQueue from the caller and forward_queue_takes agreeing;
  // otherwise the datagram goes out now. queued is set before the push, and the caller's forwarded
  // flag travels with the queued datagram.
  if (queue && forward_queue_takes(e)) {
    queue->queued = true;
    return forward_queue_push(e, node, type, body, queue->forwarded, turn);
  }
  return peer_send_typed(e, node, type, body, turn);
}

std::expected<void, std::string> leg_send_arq(Engine& e, PeerState& r, std::span<const std::uint8_t> q,
                                              const Turn& turn, LegQueue* queue) {
  // The transmit window is built on the first wrapped send of a leg. It gets a new generation,
  // picked from a random byte and the old generation, and the peer's RTT estimate.
  if (!r.arq.tx) {
    r.arq.generation = arq_generation_pick(random_byte(), r.arq.generation);
    r.arq.tx = arq_tx_new(r.arq.generation, r.pmtu.rtt_ms);
  }
  // A full window does not hold or drop the frame: it still leaves as a plain Relay without
  // retransmission, and the bypass counter records how often that happens.
  if (arq_window_full(*r.arq.tx)) {
    sat_inc(e.counters.arq_tx_bypass_full);
    return leg_emit(e, r.node_id, PacketType::Relay, q, turn, queue);
  }
  // The window assigns the (generation, sequence) pair and takes the send time; the RelayArqData
  // body is built from that pair and the relay frame.
  auto [gen, seq] = arq_window_push(*r.arq.tx, q, turn.now_ms);
  sat_inc(e.counters.arq_tx_wrapped);
  auto body = arq_data_body_build({gen, seq}, q);
  return leg_emit(e, r.node_id, PacketType::RelayArqData, body, turn, queue);
}

// Handles a frame addressed to another node. A hop count of 0 means it may travel no further. Only
// destinations holding a session here are forwarded to, so this node relays only towards peers it
// has authenticated.
void forward(Engine& e, std::int64_t m, const RelayHeader& h, std::span<const std::uint8_t> q, const Turn& turn) {
  if (h.hops == 0) {
    sat_inc(e.counters.relay_dropped);
    log::debug(kEngineTarget, "中继跳数用尽,丢弃", {{"from", m}, {"to", h.destination}});
    return;
  }
  if (!e.sessions.contains(h.destination)) {
    sat_inc(e.counters.relay_refused);
    log::debug(kEngineTarget, "拒绝中继:目的节点不是本机的已认证对端", {{"from", m}, {"to", h.destination}});
    return;
  }
  // The frame is copied into a buffer reused across calls, and byte 2 (the hop count here) is
  // lowered by one. For example, a frame arriving with hops 3 leaves with 2, so a frame crosses at
  // most as many relays as its starting count.
  auto& frame = e.forward_queue.frame;
  frame.assign(q.begin(), q.end());
  frame[2] = static_cast<std::uint8_t>(h.hops - 1);
  LegQueue queue{.forwarded = true};
  auto r = relay_leg_send(e, h.destination, frame, turn, &queue);
  if (r) {
    if (!queue.queued) sat_inc(e.counters.relay_tx);  // a queued one counts when it goes out
    return;
  }
  // A send failure and an exhausted hop count both show up as relay_dropped.
  sat_inc(e.counters.relay_dropped);
  log::debug(kEngineTarget, fmt::format("中继转发失败:{}", r.error()), {{"to", h.destination}});
}

// m is the neighbour that carried the packet and s is the source named in the relay header. The
// session is looked up by s and the inner receiver index, and nothing counts as coming from s
// until the inner packet opens.
void inner_session_packet(Engine& e, std::int64_t m, std::int64_t s, std::span<const std::uint8_t> inner,
                          const Header& ih, const Turn& turn) {
  auto [sess, answered] = session_of_index(e, s, ih.receiver_index);
  if (!sess) {
    sat_inc(e.counters.unknown_inbound);
    return;
  }
  auto opened = session_open_to_vec(*sess, inner, turn.now);
  if (!opened) {
    // The failed decryption is charged to the claimed source s, and only when s is a known peer.
    if (PeerState* p = peer_of(e, s)) sat_inc(p->counters.decrypt_failures);
    log::trace(kEngineTarget, fmt::format("经中继的内层解密失败,丢弃:{}", opened.error()), {{"node_id", s}});
    return;
  }
  if (answered) answer_confirmed(e, s, ih.receiver_index, SockAddr{}, turn);  // without touching the endpoint
  e.last_relay[s] = m;  // only now: the inner packet proved its source
  // A relayed packet that opened counts as life from s: its rx counter and last_rx_ms move and
  // init_repeats goes back to 0.
  if (PeerState* p = peer_of(e, s)) {
    sat_inc(p->counters.rx_total);
    p->handshake.init_repeats = 0;
    p->endpoint.last_rx_ms = turn.now_ms;
  }
  auto& [o, plain] = *opened;
  // Keepalive matches neither branch; for it the bookkeeping above is the whole effect.
  if (o.type == PacketType::Capability) capability_receive(e, s, plain, turn);
  if (o.type == PacketType::Data) data_receive(e, s, o.flags, plain, turn);
}

void deliver_here(Engine& e, std::int64_t m, const RelayHeader& h, std::span<const std::uint8_t> q, const Turn& turn) {
  // relay_rx is counted before any check, so it also includes frames rejected just below.
  sat_inc(e.counters.relay_rx);
  auto inner = q.subspan(kRelayHeaderLen);
  // The inner packet must be at least kRelayInnerMin bytes and pass relay_inner_valid before its
  // header is read.
  if (q.size() < kRelayHeaderLen + kRelayInnerMin || !relay_inner_valid(inner)) {
    sat_inc(e.counters.relay_bad_header);
    return;
  }
  auto ih = header_peek(inner);
  if (!ih) {
    sat_inc(e.counters.relay_bad_header);
    return;
  }
  const std::int64_t s = h.source;
  switch (ih->type) {
    case PacketType::HandshakeInit:
    case PacketType::HandshakeResponse: {
      // Charged to the neighbour that carried it: the source it names is only a claim.
      const SockAddr neighbour = endpoint_get(e.transport.endpoints, m).value_or(SockAddr{});
      if (!handshake_admit(e, *ih, inner.subspan(kHeaderLen), neighbour, turn, RelayOrigin{s, m})) return;
      // Admission is judged by the carrying neighbour's address. The handshake itself then sees
      // s's known endpoint, or an empty address when s has none, plus the (source, neighbour)
      // origin.
      SockAddr from = endpoint_get(e.transport.endpoints, s).value_or(SockAddr{});
      handshake_receive(e, *ih, inner.subspan(kHeaderLen), from, turn, true, RelayOrigin{s, m});
      return;
    }
    case PacketType::Data:
    case PacketType::Keepalive:
    case PacketType::Capability: inner_session_packet(e, m, s, inner, *ih, turn); return;
    // Any other inner type ends the relayed path here.
    default: sat_inc(e.counters.relay_dropped); return;
  }
}

}  // namespace

// The view keeps pointers into `peers` and `last_relay` and a lambda holding `e` by reference, so
// it must not outlive the engine or a change to those maps. Only the session node ids are copied.
RelayView relay_view(const Engine& e) {
  RelayView v{e.node_id, &e.peers, &e.last_relay, {}, {}};
  v.session_nodes.reserve(e.sessions.size());
  for (const auto& [id, s] : e.sessions) v.session_nodes.push_back(id);
  v.has_endpoint = [&e](std::int64_t n) { return endpoint_get(e.transport.endpoints, n).has_value(); };
  return v;
}

std::optional<std::int64_t> relay_route(const Engine& e, std::int64_t node) {
  auto it = e.peers.find(node);
  bool no_endpoint = !endpoint_get(e.transport.endpoints, node).has_value();
  // Stays direct only when all of these hold: the peer is known, has an endpoint, is not forced to
  // relay, and has fewer than kDirectDeadFailures failures. Anything else lets the full view
  // choose.
  if (it != e.peers.end() && !no_endpoint && !it->second.relay.force &&
      it->second.relay.direct_failures < kDirectDeadFailures)
    return std::nullopt;  // the common case, without building the view
  return relay_route(relay_view(e), node);
}

std::optional<std::int64_t> relay_pick(const Engine& e, std::int64_t node) { return relay_pick(relay_view(e), node); }

// Returns nullopt when the node has no endpoint; otherwise the overhead depends only on whether
// the address is IPv6 and on camouflage.
std::optional<std::uint32_t> path_overhead(const Engine& e, std::int64_t node) {
  auto a = endpoint_get(e.transport.endpoints, node);
  if (!a) return std::nullopt;
  return path_overhead_for(sockaddr_family_label(*a) == "v6", e.camouflage);
}

std::expected<void, std::string> relay_send(Engine& e, std::int64_t dest, std::int64_t relay,
                                            std::span<const std::uint8_t> inner, const Turn& turn, LegQueue* queue) {
  // The destination's last_tx is stamped before the relay is checked, so it moves even when the
  // send fails below.
  if (EndpointRec* rec = endpoint_find(e.transport.endpoints, dest)) rec->last_tx = turn.now_ms;
  if (!e.sessions.contains(relay))
    return std::unexpected(fmt::format("借道节点 {} 还没有会话(它可能还没连上),本包丢弃", relay));
  // A vni of 0 is sent as 1. Node ids are cut to 32 bits, the same narrowing relay_receive uses
  // when it compares the destination with its own id.
  auto q = relay_header_build(e.vni ? e.vni : 1, static_cast<std::uint32_t>(e.node_id),
                              static_cast<std::uint32_t>(dest), inner);
  if (!q) return std::unexpected(fmt::format("构造中继帧失败:{}", relay_error_debug(q.error())));
  return relay_leg_send(e, relay, *q, turn, queue);
}

std::expected<void, std::string> relay_leg_send(Engine& e, std::int64_t neighbour, std::span<const std::uint8_t> q,
                                                const Turn& turn, LegQueue* queue) {
  PeerState* r = peer_of(e, neighbour);
  // With the retransmission layer on, last_relay_rx_ms is stamped on sends as well as receives.
  if (e.running.relay_arq && r) r->arq.last_relay_rx_ms = turn.now_ms;
  // Arq wraps the frame in the window. BypassMtu and Plain both send a plain Relay; only BypassMtu
  // is counted.
  switch (relay_leg_mode(e.running.relay_arq, q, r, path_overhead(e, neighbour))) {
    case LegMode::Arq: return leg_send_arq(e, *r, q, turn, queue);
    case LegMode::BypassMtu: sat_inc(e.counters.arq_tx_bypass_mtu); break;
    case LegMode::Plain: break;
  }
  return leg_emit(e, neighbour, PacketType::Relay, q, turn, queue);
}

void relay_receive(Engine& e, std::int64_t m, std::span<const std::uint8_t> q, const Turn& turn) {
  // The timestamp moves even for frames whose header fails to parse.
  if (PeerState* p = peer_of(e, m); p && e.running.relay_arq) p->arq.last_relay_rx_ms = turn.now_ms;
  auto h = relay_header_parse(q);
  if (!h) {
    sat_inc(e.counters.relay_bad_header);
    log::debug(kEngineTarget, fmt::format("中继头非法,丢弃:{}", relay_error_debug(h.error())), {{"node_id", m}});
    return;
  }
  // Frames for another node are forwarded; frames for this node are unpacked here.
  if (h->destination != static_cast<std::uint32_t>(e.node_id)) return forward(e, m, *h, q, turn);
  deliver_here(e, m, *h, q, turn);
}

void direct_failover(Engine& e, std::int64_t node) {
  PeerState* p = peer_of(e, node);
  // The counting happens in direct_failure_count; this only logs when it reports the switch to
  // relaying, naming the configured relay.
  if (p && direct_failure_count(*p))
    log::info(kEngineTarget, "数据面直连连续发送失败,本节点出向改走中转", {{"node_id", node}, {"via", *p->relay.via}});
}

// Removes the node's own entry and every entry that names it as the carrying relay, so no learned
// path through a departing neighbour is left.
void relay_forget(Engine& e, std::int64_t node) {
  e.last_relay.erase(node);
  std::erase_if(e.last_relay, [&](const auto& kv) { return kv.second == node; });
}

}  // namespace qf::mesh0
