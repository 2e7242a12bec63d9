// Control messages: typed sends, keepalives, Capability, LaneAnnounce,
// QuicAnnounce and the direct-path probes of relayed peers.
#include "mesh0/engine/pmtu.hpp"
#include "mesh0/log.hpp"
#include "mesh0/engine/engine_relay.hpp"
#include "mesh0/wire/announce.hpp"
#include "mesh0/engine/engine_internal.hpp"

#include <fmt/format.h>

namespace qf::mesh0 {
namespace {

// Sends a sealed packet on the node's route (relay or direct).
std::expected<void, std::string> route_send(Engine& e, std::int64_t node, std::span<const std::uint8_t> pkt,
                                            const Turn& turn) {
  // A relay route, when there is one, takes precedence over the direct path. Only the error text
  // of peer_send is kept.
  if (auto relay = relay_route(e, node)) return relay_send(e, node, *relay, pkt, turn);
  auto r = peer_send(e.transport, node, pkt, turn.now_ms);
  if (!r) return std::unexpected(r.error());
  return {};
}

// Returns nullopt both when the node has no current session and when sealing fails, so callers
// treat both cases alike.
std::optional<std::vector<std::uint8_t>> seal_current(Engine& e, std::int64_t node, PacketType t,
                                                      std::span<const std::uint8_t> payload, const Turn& turn) {
  auto it = e.sessions.find(node);
  if (it == e.sessions.end()) return std::nullopt;
  auto sealed = session_seal_to_vec(it->second, t, 0, payload, turn.now);
  if (!sealed) return std::nullopt;
  return std::move(*sealed);
}

std::uint64_t lane_announces(Engine& e, const Turn& turn) {
  std::uint64_t sent = 0;
  for (auto& [id, p] : e.peers) {
    // Skips peers with no announce pending, relayed peers and peers without a current session. The
    // pending count drops only after a successful send, so a failed send is tried again on a later
    // turn.
    if (!p.lane_announce_pending || relay_route(e, id) || !e.sessions.contains(id)) continue;
    // The layout is a leading 1, the configured lane count, the listen port high byte first (51820
    // gives 0xCA, 0x6C), then four zero bytes. lane_negotiate requires exactly this length and the
    // leading 1.
    std::uint8_t body[8] = {
        1, e.lanes, static_cast<std::uint8_t>(e.listen_port >> 8), static_cast<std::uint8_t>(e.listen_port), 0, 0,
        0, 0};
    auto pkt = seal_current(e, id, PacketType::LaneAnnounce, body, turn);
    if (!pkt || !peer_send(e.transport, id, *pkt, turn.now_ms)) continue;
    sat_dec8(p.lane_announce_pending);
    ++sent;
  }
  return sent;
}

// Redials announced peers, then tells every direct peer with a session
// where this node's QUIC transport listens: up to three times after a new
// session, then every 30 s while its address has no leg.
std::uint64_t quic_announces(Engine& e, const Turn& turn) {
  // The redial sweep runs on every turn this stage runs, whether or not any announce is due.
  quic_redial_sweep(*e.quic, turn.now);
  QuicAnnounce mine{e.quic->port, quic_mode_wire_byte(e.quic->mode), e.quic->fingerprint};
  const auto body = quic_announce_encode(mine);
  std::uint64_t sent = 0;
  for (auto& [id, p] : e.peers) {
    // The repeat timer applies only once the pending count is spent. With no known dial address,
    // the peer is due on the timer alone. With an address, it is due only while QUIC has no leg to
    // that address.
    bool due = p.quic_announce_pending > 0 ||
               (turn.now_ms - p.last_quic_announce_ms >= kQuicAnnounceRepeatMs &&
                (!p.dial.current || !quic_has_leg(*e.quic->shared, sockaddr_canonical(*p.dial.current))));
    if (!due || relay_route(e, id) || !e.sessions.contains(id)) continue;
    auto pkt = seal_current(e, id, PacketType::QuicAnnounce, body, turn);
    if (!pkt || !peer_send(e.transport, id, *pkt, turn.now_ms)) continue;
    sat_dec8(p.quic_announce_pending);
    // The repeat timer restarts only when a send succeeded.
    p.last_quic_announce_ms = turn.now_ms;
    ++sent;
  }
  return sent;
}

// The probe is a minimal path-MTU probe (size field 0, which no search
// uses): the peer answers it with an MtuProbeAck on its direct path, and
// that answer arriving directly is what revives our direct path (see the
// receive side). A Data or Keepalive probe would revive the peer's path
// instead, whose direction may be the broken one.
std::uint64_t direct_probes(Engine& e, const Turn& turn) {
  static constexpr std::uint8_t kProbe[kPmtuPayloadMin] = {0, 0, 0, 0};
  std::uint64_t sent = 0;
  for (auto& [id, p] : e.peers) {
    // A probe is due for a peer forced onto the relay or with more than 7 direct failures, once
    // the interval has passed and a dial address is known.
    bool due = (p.relay_force || p.direct_failures > 7) && turn.now_ms - p.last_direct_probe_ms >= kDirectProbeMs &&
               p.dial.current;
    if (!due || !e.sessions.contains(id)) continue;
    // The probe goes straight to the dial address through obfs_send_to, never through route_send,
    // because it must test the direct path.
    if (auto pkt = seal_current(e, id, PacketType::MtuProbe, kProbe, turn))
      if (obfs_send_to(e.transport.obfs, *pkt, *p.dial.current)) ++sent;
    // The probe time is stamped even when sealing or sending failed, so a failing probe still
    // waits the full interval.
    p.last_direct_probe_ms = turn.now_ms;
  }
  return sent;
}

std::uint64_t capability_round(Engine& e, const Turn& turn) {
  std::uint64_t sent = 0;
  for (auto& [id, p] : e.peers) {
    auto relay = relay_route(e, id);
    // A relay is compared only while relayed. A switch between direct and relayed, or between
    // relays, counts as a route change.
    LastRoute live{relay.has_value(), relay.value_or(0)};
    bool same = live.relayed == p.last_route.relayed && (!live.relayed || live.relay == p.last_route.relay);
    if (!same) {
      p.last_route = live;
      compress_peer_route_changed(p.compress);
    }
  }
  // This runs in a second pass, so every route change is recorded before any capability goes out
  // in this turn.
  for (auto& [id, p] : e.peers)
    if (p.compress.announce_budget && e.sessions.contains(id) && capability_announce(e, id, turn)) ++sent;
  return sent;
}

}  // namespace

// Error texts are ready to show. Unlike keepalive_send_one, this always sends on the direct path
// via peer_send.
std::expected<void, std::string> peer_send_typed(Engine& e, std::int64_t node, PacketType type,
                                                 std::span<const std::uint8_t> payload, const Turn& turn) {
  auto it = e.sessions.find(node);
  if (it == e.sessions.end()) return std::unexpected(fmt::format("与节点 {} 还没有会话", node));
  auto sealed = session_seal_to_vec(it->second, type, 0, payload, turn.now);
  if (!sealed) return std::unexpected(fmt::format("加密失败:{}", sealed.error()));
  auto r = peer_send(e.transport, node, *sealed, turn.now_ms);
  if (!r) return std::unexpected(fmt::format("发送失败:{}", r.error()));
  return {};
}

bool keepalive_send_one(Engine& e, std::int64_t node, const Turn& turn) {
  auto pkt = seal_current(e, node, PacketType::Keepalive, {}, turn);
  return pkt && route_send(e, node, *pkt, turn).has_value();
}

// Sends our capability to the peer, at most once in a turn.
bool capability_announce(Engine& e, std::int64_t node, const Turn& turn) {
  // announced_to stops a second Capability in the same turn; for example, capability_round and
  // keepalive_send may both reach the same peer. The turn notes the peer only after a successful
  // send.
  if (!e.compress.on() || !e.sessions.contains(node) || turn.codec.announced_to(node)) return false;
  auto it = e.peers.find(node);
  if (it == e.peers.end()) return false;
  const auto body = compress_capability_encode(compress_capability_of(e.compress.setup));
  auto pkt = seal_current(e, node, PacketType::Capability, body, turn);
  if (!pkt || !route_send(e, node, *pkt, turn)) return false;
  turn.codec.note_announced(node);
  compress_peer_announced(it->second.compress);
  return true;
}

void capability_receive(Engine& e, std::int64_t node, std::span<const std::uint8_t> body, const Turn& turn) {
  auto it = e.peers.find(node);
  if (it == e.peers.end()) return;  // a capability from an unknown node changes nothing
  // compress_peer_capability decides whether to answer. The once-per-turn guard in
  // capability_announce keeps two peers from answering each other endlessly within a turn.
  if (compress_peer_capability(e.compress.setup, it->second.compress, node, body)) capability_announce(e, node, turn);
}

void lane_negotiate(Engine& e, std::int64_t node, std::span<const std::uint8_t> b) {
  sat_inc(e.counters.lane_announce_rx);
  // The body must be exactly 8 bytes, start with 1 and announce at least one lane. Announced
  // counts are capped at 4.
  if (b.size() != 8 || b[0] != 1 || b[1] == 0) return;
  std::uint8_t announced = std::min<std::uint8_t>(b[1], 4);
  // A relayed peer always gets one lane. Otherwise the smaller count wins: with local 2 and
  // announced 6, min(2, 4) gives 2.
  std::uint8_t agreed = relay_route(e, node) ? 1 : std::min(e.lanes, announced);
  auto [it, inserted] = e.lanes_agreed.try_emplace(node, agreed);
  // An unchanged agreement returns here, so the log line below appears only on a change. The
  // agreement is stored even for a peer without a dial address, which is only left unlogged.
  if (!inserted && it->second == agreed) return;
  it->second = agreed;
  auto pit = e.peers.find(node);
  if (pit == e.peers.end() || !pit->second.dial.current) return;
  log::info(kEngineTarget,
            fmt::format("车道协商:对端 #{} 实际开 {} 条(本端配 {},对端报 {})", node, agreed, e.lanes, announced),
            {{"operation", "lane_negotiate"},
             {"node", node},
             {"local", e.lanes},
             {"remote", announced},
             {"effective", agreed}});
}

void quic_announce_receive(Engine& e, std::int64_t node, std::span<const std::uint8_t> body, const Turn& turn) {
  // This is counted before any check, so malformed and relayed announces are included.
  sat_inc(e.counters.quic_announce_rx);
  auto a = quic_announce_parse(body);
  if (!e.quic || !a || relay_route(e, node)) return;
  auto pit = e.peers.find(node);
  if (pit == e.peers.end() || !pit->second.dial.current) return;
  QuicPeerInfo info{a->port, a->fingerprint};
  quic_on_announce(*e.quic, sockaddr_canonical(*pit->second.dial.current), info, true, turn.now);
}

std::uint64_t keepalive_send(Engine& e, const Turn& turn) {
  std::uint64_t sent = 0;
  for (const auto* rec : endpoint_snapshot(e.transport.endpoints)) {
    // Skips endpoints with no current address, a clock behind last_tx (guarding the unsigned
    // subtraction) or less than keepalive_ms idle.
    if (!rec->current || turn.now_ms < rec->last_tx || turn.now_ms - rec->last_tx < e.transport.keepalive_ms) continue;
    const std::int64_t id = rec->node_id;
    auto pit = e.peers.find(id);
    // When a Capability is still owed, it goes out in place of the keepalive and counts as this
    // endpoint's send.
    if (pit != e.peers.end() && pit->second.compress.announce_budget && capability_announce(e, id, turn)) {
      ++sent;
      continue;
    }
    if (keepalive_send_one(e, id, turn)) ++sent;
  }
  return sent;
}

std::uint64_t announcements(Engine& e, const Turn& turn) {
  std::uint64_t sent = 0;
  // Capability rounds run before keepalives, so the once-per-turn guard turns a later
  // keepalive-time announce into a plain keepalive.
  if (e.compress.on()) sent += capability_round(e, turn);
  sent += keepalive_send(e, turn);
  if (e.lanes >= 2) sent += lane_announces(e, turn);
  if (e.quic) sent += quic_announces(e, turn);
  sent += direct_probes(e, turn);
  return sent;
}

}  // namespace qf::mesh0
