// One turn of the engine and the outbound data path.
#include "mesh0/log.hpp"
#include "mesh0/mesh0/engine_internal.hpp"
#include "mesh0/mesh0/ipv4_text.hpp"

#include <fmt/format.h>

namespace qf::mesh0 {
namespace {

// Index for the read-size histogram. Lengths below 1500 give 0, 1500..4095 give 1, and so on;
// 65535 and above give 5. So 1400 maps to 0 and 9000 maps to 2, and tun_read_hist needs at least
// six entries.
std::size_t hist_bucket(std::size_t len) {
  constexpr std::size_t limits[] = {1500, 4096, 16384, 32768, 65535};
  std::size_t i = 0;
  while (i < 5 && len >= limits[i]) ++i;
  return i;
}

std::uint64_t adapter_stage(Engine& e, Instant now, std::uint64_t now_ms) {
  std::uint64_t taken = 0;
  // Each stage takes at most kPerStageLimit packets per turn, so every stage gets its turn.
  for (std::size_t i = 0; i < kPerStageLimit; ++i) {
    auto r = e.tun->recv(e.tun_buf);
    // A read error is logged at debug level and ends this stage for the turn; a zero-length read
    // means nothing is pending.
    if (!r) {
      log::debug(kEngineTarget, fmt::format("从 {} 读包失败:{}", e.tun->name(), r.error()));
      break;
    }
    if (*r == 0) break;
    ++taken;
    sat_inc(e.counters.tun_read_calls);
    sat_inc(e.counters.tun_read_bytes, *r);
    sat_inc(e.counters.tun_read_hist[hist_bucket(*r)]);
    tun_packet_send(e, *r, now, now_ms);
  }
  return taken;
}

std::uint64_t local_stack_stage(Engine& e, Instant now, std::uint64_t now_ms) {
  if (!e.local_stack) return 0;
  std::uint64_t taken = 0;
  for (std::size_t i = 0; i < kPerStageLimit; ++i) {
    auto pkt = e.local_stack->local_stack_poll_outbound();
    if (!pkt) break;
    // Empty or oversized packets are counted and dropped. The rest are copied into tun_buf,
    // because tun_packet_send reads only from there.
    if (pkt->empty() || pkt->size() > e.tun_buf.size()) {
      sat_inc(e.counters.local_stack_dropped);
      continue;
    }
    std::copy(pkt->begin(), pkt->end(), e.tun_buf.begin());
    sat_inc(e.counters.local_stack_taken);
    ++taken;
    tun_packet_send(e, pkt->size(), now, now_ms);
  }
  return taken;
}

std::uint64_t udp_stage(Engine& e, Instant now, std::uint64_t now_ms, StepScratch& scratch) {
  std::uint64_t taken = 0;
  for (std::size_t i = 0; i < kPerStageLimit; ++i) {
    auto r = obfs_unwrap(e.transport.obfs, e.udp_buf);
    if (!r) {
      log::debug(kEngineTarget, fmt::format("收 UDP 失败:{}", r.error()));
      break;
    }
    // Only the outer failure is an error; an empty result or a zero length just ends the stage.
    if (!*r || (*r)->len == 0) break;
    ++taken;
    packet_dispatch(e, (*r)->len, (*r)->from, now, now_ms, scratch);
  }
  return taken;
}

}  // namespace

void tun_packet_send(Engine& e, std::size_t len, Instant now, std::uint64_t now_ms) {
  std::span<const std::uint8_t> pkt(e.tun_buf.data(), len);
  // Only IPv4 is routed: fewer than 20 bytes, or a version nibble other than 4, counts as a
  // no-route drop.
  if (len < 20 || (pkt[0] >> 4) != 4) {
    sat_inc(e.counters.no_route_drops);
    return;
  }
  auto route = e.routes.find(ipv4_from_bytes(pkt.data() + 16));
  // An explicit route for destination bytes 16..19 beats default_peer. If the routed node has no
  // session, the packet is dropped rather than sent to the default peer.
  std::optional<std::int64_t> node = route != e.routes.end() ? std::optional(route->second) : e.default_peer;
  auto sess = node ? e.sessions.find(*node) : e.sessions.end();
  if (sess == e.sessions.end()) {
    sat_inc(e.counters.no_route_drops);
    return;
  }
  // A seal failure is only logged; no drop counter is incremented.
  auto sealed = session_seal_to_vec(sess->second, PacketType::Data, 0, pkt, now);
  if (!sealed) {
    log::debug(kEngineTarget, fmt::format("加密失败,丢弃该包:{}", sealed.error()), {{"node_id", *node}});
    return;
  }
  auto sent = peer_send(e.transport, *node, *sealed, now_ms);
  if (!sent) {
    log::debug(kEngineTarget, fmt::format("发送失败:{}", sent.error()), {{"node_id", *node}});
    return;  // the direct failover belongs to relaying, which is not built
  }
  // Per-peer counters add the plaintext length, and only after a successful send.
  if (auto it = e.peers.find(*node); it != e.peers.end()) {
    sat_inc(it->second.tx_packets);
    sat_inc(it->second.tx_bytes, len);
  }
}

// A turn runs peer sweeps, then outbound traffic from the adapter and the local stack, then
// inbound UDP, then announcements.
StepCounts engine_step(Engine& e, Instant now, StepScratch& scratch) {
  StepCounts c;
  const std::uint64_t now_ms = clock_ms(now);
  c.handshakes = peer_sweeps(e, now, now_ms);
  c.outbound += adapter_stage(e, now, now_ms);
  c.outbound += local_stack_stage(e, now, now_ms);
  // Whenever rx_batch_ready is false, the scratch receive slots are cleared once before the flag
  // is set.
  if (e.rx_mmsg && !e.rx_batch_ready) {
    scratch.rx_slots.clear();
    e.rx_batch_ready = true;
  }
  c.inbound += udp_stage(e, now, now_ms, scratch);
  // Only lane 0 sends announcements; other lanes report zero control work.
  if (e.lane_index == 0) c.control = announcements(e, now, now_ms);
  return c;
}

}  // namespace qf::mesh0
