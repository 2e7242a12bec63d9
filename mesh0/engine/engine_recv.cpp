// Receive dispatch: header test, session lookup and opening, accounting,
// delivery to the adapter or the mapping stack.
#include "mesh0/log.hpp"
#include "mesh0/engine/engine_relay.hpp"
#include "mesh0/base/ipv4_text.hpp"

#include <fmt/format.h>

namespace qf::mesh0 {
namespace {

struct Found {
  std::int64_t node = 0;
  Session* session = nullptr;
  bool answered = false;
};

std::optional<Found> session_lookup(Engine& e, const Header& h, const SockAddr& src, bool log_unknown) {
  auto it = e.handshakes.index_map.find(h.receiver_index);
  if (it == e.handshakes.index_map.end()) {
    sat_inc(e.counters.unknown_inbound);
    if (log_unknown && e.counters.unknown_inbound % 64 == 1)
      log::warn(kEngineTarget, "报文里的接收索引本端不认识 —— 已丢弃(通常说明本端的握手其实没成功)",
                {{"kind", packet_type_name(h.type)},
                 {"recv_index", h.receiver_index},
                 {"src", platform::to_string(src)},
                 {"known_indexes", e.handshakes.index_map.size()},
                 {"total", e.counters.unknown_inbound}});
    return std::nullopt;
  }
  const std::int64_t n = it->second;
  if (auto s = session_of_index(e, n, h.receiver_index); s.session) return Found{n, s.session, s.answered};
  sat_inc(e.counters.unknown_inbound);
  return std::nullopt;
}

bool source_allowed(const PeerState& p, std::span<const std::uint8_t> pkt) {
  if (pkt.size() < 20 || (pkt[0] >> 4) != 4) return false;
  std::uint32_t srcip = ipv4_from_bytes(pkt.data() + 12);
  return srcip == p.vtep_ip || p.mapped_set.contains(srcip);
}

// A compressed body: the plaintext, or nothing (dropped). A payload we
// cannot open for want of a codec or of the same dictionary turns
// compression off for the peer, which then hears our capability at once.
std::optional<std::vector<std::uint8_t>> compressed_receive(Engine& e, std::int64_t n,
                                                            std::span<const std::uint8_t> body, const Turn& turn) {
  auto it = e.peers.find(n);
  if (it == e.peers.end()) return std::nullopt;
  CompressReceive r =
      compress_peer_receive(e.compress.setup, turn.codec, it->second.compress, n, body, e.decompress_limit);
  if (r.announce_now) capability_announce(e, n, turn);
  return std::move(r.plaintext);
}

// A direct path given up comes back only on evidence that our own
// direction works: the answer to a probe we sent directly (the direct probe
// or a path-MTU probe), arriving directly. Packets the peer sends us
// directly, its own probes included, prove only the peer's direction.
void direct_revive(PeerState& p, std::int64_t n, Instant now) {
  if (p.relay.direct_failures < kDirectDeadFailures || p.relay.force) return;
  p.relay.direct_failures = 0;
  p.relay.rx_direct_seen = p.counters.rx_direct_packets;
  p.relay.silence_since = now;
  log::info(kEngineTarget, "出向恢复(应答直连回来),切回直连", {{"node_id", n}});
}

void after_open(Engine& e, std::int64_t n, PacketType type, std::size_t len, const SockAddr& src, const Turn& turn) {
  endpoint_on_rx(e.transport.endpoints, n, src, len, turn.now_ms);
  auto it = e.peers.find(n);
  if (it == e.peers.end()) return;
  auto& p = it->second;
  sat_inc(p.counters.rx_total);
  sat_inc(p.counters.rx_direct_packets);
  if (type == PacketType::MtuProbeAck) direct_revive(p, n, turn.now);
  p.handshake.init_repeats = 0;
  p.endpoint.last_rx_ms = turn.now_ms;
}

// The responder session a packet opened on is confirmed: it becomes current.
void confirm_if_answered(Engine& e, const Found& found, const SockAddr& src, const Turn& turn) {
  if (found.answered) answer_confirmed(e, found.node, found.session->local_index, src, turn);
}

// A Relay packet from neighbour M: refused from a client; otherwise opened
// and handed to the relay receive. It counts as relay traffic of M, not as
// M's own: the per-peer receive accounting stays with the inner packets.
void relay_path(Engine& e, const Header& h, std::size_t len, const SockAddr& src, const Turn& turn) {
  auto idx = e.handshakes.index_map.find(h.receiver_index);
  if (idx != e.handshakes.index_map.end()) {
    auto pit = e.peers.find(idx->second);
    if (pit != e.peers.end() && pit->second.client) {
      sat_inc(e.counters.client_spoof_drops);
      return;
    }
  }
  auto found = session_lookup(e, h, src, false);
  if (!found) return;
  const std::int64_t n = found->node;
  auto opened = session_open_to_vec(*found->session, std::span(e.udp_buf.data(), len), turn.now);
  if (!opened) {
    if (auto it = e.peers.find(n); it != e.peers.end()) sat_inc(it->second.counters.decrypt_failures);
    endpoint_note_drop(e.transport.endpoints, n);
    log::trace(kEngineTarget, fmt::format("中继外层解密失败,丢弃:{}", opened.error()), {{"node_id", n}});
    return;
  }
  confirm_if_answered(e, *found, src, turn);
  endpoint_on_rx(e.transport.endpoints, n, src, len, turn.now_ms);
  arq_before_plain_relay(e, n, opened->second, turn);
  relay_receive(e, n, opened->second, turn);  // it notes the neighbour's relay traffic itself
}

void session_path(Engine& e, const Header& h, std::size_t len, const SockAddr& src, const Turn& turn) {
  auto found = session_lookup(e, h, src, true);
  if (!found) return;
  const std::int64_t n = found->node;
  turn.scratch.plaintext.clear();
  auto opened = session_open(*found->session, std::span(e.udp_buf.data(), len), turn.now, turn.scratch.plaintext);
  if (!opened) {
    if (auto it = e.peers.find(n); it != e.peers.end()) sat_inc(it->second.counters.decrypt_failures);
    endpoint_note_drop(e.transport.endpoints, n);
    log::trace(kEngineTarget, fmt::format("解密失败,丢弃该包:{}", opened.error()), {{"node_id", n}});
    return;
  }
  // The initiator has shown it holds the keys: the answered session is real.
  confirm_if_answered(e, *found, src, turn);
  const PacketType type = opened->type;
  after_open(e, n, type, len, src, turn);
  std::span<const std::uint8_t> plain(turn.scratch.plaintext);
  switch (type) {
    case PacketType::Data: data_receive(e, n, h.flags, plain, turn); break;
    case PacketType::Capability: capability_receive(e, n, plain, turn); break;
    case PacketType::LaneAnnounce: lane_negotiate(e, n, plain); break;
    case PacketType::QuicAnnounce: quic_announce_receive(e, n, plain, turn); break;
    case PacketType::MtuProbe: mtu_probe_ack_send(e, n, plain, turn); break;
    case PacketType::MtuProbeAck: mtu_probe_ack_receive(e, n, plain, turn); break;
    default: break;  // Keepalive
  }
}

}  // namespace

void data_receive(Engine& e, std::int64_t n, std::uint8_t flags, std::span<const std::uint8_t> plain,
                  const Turn& turn) {
  if (plain.empty()) return;
  std::optional<std::vector<std::uint8_t>> opened;
  if (flags & kFlagCompressed) {
    opened = compressed_receive(e, n, plain, turn);
    if (!opened) return;
    plain = *opened;
  }
  auto it = e.peers.find(n);
  if (it != e.peers.end() && it->second.client && !source_allowed(it->second, plain)) {
    sat_inc(e.counters.client_spoof_drops);
    return;
  }
  // Neither IPv4 nor IPv6: no adapter takes it, and the refusal of each
  // write would be a warning per packet of a peer that keeps sending them.
  if (const std::uint8_t v = plain[0] >> 4; v != 4 && v != 6) {
    const std::uint64_t before = e.counters.non_ip_data_drops;
    sat_inc(e.counters.non_ip_data_drops);
    log::write(before % 512 == 0 ? log::Level::Warn : log::Level::Debug, kEngineTarget,
               "对端发来的 Data 不是 IP 包,已丢弃", {{"node_id", n}, {"total", e.counters.non_ip_data_drops}});
    return;
  }
  if (it != e.peers.end()) sat_inc(it->second.counters.rx_plain_bytes, plain.size());
  tun_deliver(e, plain);
}

namespace {

// A copy of an init we answered, while that answer is unconfirmed and its
// initiator may still wait for it: the same answer goes again, to where this
// copy came from (straight back, or back through the neighbour that relayed
// it). A copy that raced ahead of the initiator's own packet took the first
// answer elsewhere; no key work and no new session either way.
void answer_resend(Engine& e, const InitEphemeral& ephemeral, const SockAddr& src,
                   const std::optional<RelayOrigin>& origin, const Turn& turn) {
  auto sent = e.handshakes.answered.sent_for(e.handshakes.guard.inits.print_of(ephemeral));
  if (!sent || turn.now_ms - std::min(turn.now_ms, sent->copy->sent_ms) > kHandshakeTimeoutMs) return;
  if (origin && origin->source != sent->node) return;
  if (!e.handshakes.guard.budget.admit_resend()) return;
  const std::span<const std::uint8_t> pkt(sent->copy->packet);
  const bool ok = origin ? relay_send(e, sent->node, origin->neighbour, pkt, turn).has_value()
                         : obfs_send_to(e.transport.obfs, pkt, src).has_value();
  if (ok) sat_inc(e.counters.init_answers_resent);
}

}  // namespace

bool handshake_admit(Engine& e, const Header& h, std::span<const std::uint8_t> body, const SockAddr& charged,
                     const Turn& turn, const std::optional<RelayOrigin>& origin) {
  if (body.size() > kMaxHandshakeBody) {
    sat_inc(e.counters.unknown_inbound);
    return false;
  }
  // A replayed init is known by its ephemeral key, read in clear: it must not
  // spend the tokens that the genuine inits from the same address need.
  if (h.type == PacketType::HandshakeInit) {
    const auto ephemeral = InitMemory::ephemeral_of(body);
    if (ephemeral && e.handshakes.guard.inits.seen(*ephemeral)) {
      sat_inc(e.counters.replayed_inits);
      answer_resend(e, *ephemeral, charged, origin, turn);
      return false;
    }
  }
  if (!e.handshakes.guard.budget.admit(charged, turn.now_ms)) {
    sat_inc(e.counters.handshake_rate_drops);
    return false;
  }
  return true;
}

void packet_dispatch(Engine& e, std::size_t len, const SockAddr& from, const Turn& turn) {
  // One form of the source from here on (a dual-stack socket reports IPv4
  // peers as ::ffff:a.b.c.d): endpoints, answers and connection ids agree.
  const SockAddr src = sockaddr_canonical(from);
  std::span<const std::uint8_t> pkt(e.udp_buf.data(), len);
  auto h = header_peek(pkt);
  if (!h) {
    sat_inc(e.counters.unknown_inbound);
    return;
  }
  switch (h->type) {
    case PacketType::HandshakeInit:
    case PacketType::HandshakeResponse: {
      if (!handshake_admit(e, *h, pkt.subspan(kHeaderLen), src, turn, std::nullopt)) return;
      std::vector<std::uint8_t> body(pkt.begin() + kHeaderLen, pkt.end());
      handshake_receive(e, *h, body, src, turn, false);
      secure_wipe(body);
      return;
    }
    case PacketType::RelayArqData:
    case PacketType::RelayArqAck: arq_frame_dispatch(e, *h, len, src, turn); return;
    case PacketType::Relay: relay_path(e, *h, len, src, turn); return;
    default: session_path(e, *h, len, src, turn);
  }
}

namespace {

// An IPv4 packet or an IPv6 packet without extension headers that carries TCP.
bool ip_carries_tcp(std::span<const std::uint8_t> p) {
  constexpr std::uint8_t kTcp = 6;
  if (p.size() >= 20 && (p[0] >> 4) == 4) return p[9] == kTcp;
  return p.size() >= 40 && (p[0] >> 4) == 6 && p[6] == kTcp;
}

}  // namespace

void tun_deliver(Engine& e, std::span<const std::uint8_t> p) {
  if (e.local_stack && p.size() >= 20 && (p[0] >> 4) == 4 &&
      e.local_stack->local_stack_matches(ipv4_from_bytes(p.data() + 16))) {
    e.local_stack->local_stack_deliver(p);
    sat_inc(e.counters.local_stack_delivered);
    return;
  }
  // Held for coalescing: TCP segments, and whatever comes after one (the
  // order of writes is kept). Anything else with nothing held before it is
  // written at once, and so is a packet larger than the adapter's MTU, which
  // the adapter's own check refuses as it would without coalescing.
  if (e.tun_pending && p.size() <= e.tun->mtu() && (!e.tun_pending->empty() || ip_carries_tcp(p))) {
    e.tun_pending->emplace_back(p.begin(), p.end());
    return;
  }
  auto r = e.tun->send(p);
  if (!r) log::debug(kEngineTarget, fmt::format("写 {} 失败:{}", e.tun->name(), r.error()));
}

}  // namespace qf::mesh0
