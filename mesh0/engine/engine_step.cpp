// One turn of the engine and the outbound data path.
#include "mesh0/log.hpp"
#include "mesh0/engine/engine_relay.hpp"
#include "mesh0/base/ipv4_text.hpp"
#include "platform/udp_gro.hpp"

#include <fmt/format.h>

namespace qf::mesh0 {
namespace {

std::size_t hist_bucket(std::size_t len) {
  constexpr std::size_t limits[] = {1500, 4096, 16384, 32768, 65535};
  std::size_t i = 0;
  while (i < 5 && len >= limits[i]) ++i;
  return i;
}

struct OutBatch {
  std::vector<std::uint8_t>& arena;
  std::vector<BatchEntry>& entries;
  void clear() {
    arena.clear();
    entries.clear();
  }
};

void tun_packet_seal(Engine& e, std::span<const std::uint8_t> pkt, const Turn& turn, OutBatch& batch);
void batch_flush(Engine& e, OutBatch& b, const Turn& turn);
std::optional<std::int64_t> outbound_route(Engine& e, std::span<const std::uint8_t> pkt);
void count_sent(Engine& e, std::int64_t node, std::size_t plain_len, std::size_t compressed_len);

std::size_t batch_run_end(const OutBatch& b, std::size_t i) {
  constexpr std::size_t kMaxRun = 64, kMaxBytes = 64320;
  const auto& first = b.entries[i];
  std::size_t total = first.len, j = i + 1;
  while (j < b.entries.size() && j - i < kMaxRun) {
    const auto& c = b.entries[j];
    if (c.node != first.node || c.len > first.len || total + c.len >= kMaxBytes) break;
    total += c.len;
    ++j;
    if (c.len < first.len) break;  // a shorter packet ends the run
  }
  return j;
}

std::span<const std::uint8_t> entry_bytes(const OutBatch& b, const BatchEntry& x) {
  return {b.arena.data() + x.offset, x.len};
}

// One packet alone; false when it did not go out. A full send buffer is
// reported through `stop`, a failure of any kind is only logged: what a
// failure means for the path is the caller's decision.
bool send_single(Engine& e, const OutBatch& b, const BatchEntry& x, const Turn& turn, const char* what,
                 SendStop& stop) {
  auto r = peer_send(e.transport, x.node, entry_bytes(b, x), turn.now_ms, &stop);
  if (!r) {
    log::debug(kEngineTarget, fmt::format(fmt::runtime(what), r.error()), {{"node_id", x.node}});
    return false;
  }
  count_sent(e, x.node, x.plain_len, x.compressed_len);
  return true;
}

// After a run failed part of the way: the packets that did not go out, one
// by one. A full send buffer is congestion: the rest of the run is dropped
// (as a full queue drops) and the path is not blamed. True when any of them
// went out.
bool run_resend(Engine& e, const OutBatch& b, std::size_t from, std::size_t j, const Turn& turn, bool& congested) {
  bool any = false;
  for (std::size_t k = from; k < j && !congested; ++k) {
    SendStop stop;
    any = send_single(e, b, b.entries[k], turn, "逐包重发仍失败:{}", stop) || any;
    congested = stop.would_block;
  }
  return any;
}

void send_run(Engine& e, const OutBatch& b, std::size_t i, std::size_t j, const Turn& turn) {
  const auto& first = b.entries[i];
  flow_index_slot() = first.flow;
  if (j - i == 1) {
    SendStop stop;
    if (!send_single(e, b, first, turn, "发送失败:{}", stop) && !stop.would_block) direct_failover(e, first.node);
    return;
  }
  std::vector<std::span<const std::uint8_t>> pkts;
  pkts.reserve(j - i);
  for (std::size_t k = i; k < j; ++k) pkts.push_back(entry_bytes(b, b.entries[k]));
  const std::uint64_t segmented = e.transport.obfs.socket.segmented_sends;
  SendStop stop;
  auto r = peer_send_batch(e.transport, first.node, pkts, static_cast<std::uint16_t>(first.len), turn.now_ms, &stop);
  if (e.transport.obfs.socket.segmented_sends != segmented) {  // it went out as one segmented send
    sat_inc(e.counters.gso_sends);
    sat_inc(e.counters.gso_segments, j - i);
  }
  const std::size_t went = r ? j - i : std::min(stop.sent, j - i);
  for (std::size_t k = i; k < i + went; ++k)
    count_sent(e, first.node, b.entries[k].plain_len, b.entries[k].compressed_len);
  if (r) return;
  std::uint64_t before = e.counters.gso_send_fallbacks;
  sat_inc(e.counters.gso_send_fallbacks);
  const std::string text = fmt::format("GSO 批量发送失败,回退逐包重发:{}", r.error());
  if (before % 512 == 0)
    log::warn(kEngineTarget, text,
              {{"node_id", first.node}, {"pkts", j - i}, {"total", e.counters.gso_send_fallbacks}});
  else log::debug(kEngineTarget, text, {{"node_id", first.node}, {"pkts", j - i}});
  // What went out stays sent; one failover for the run, and only when none
  // of its packets got through for a reason other than a full buffer.
  bool congested = stop.would_block;
  const bool resent = run_resend(e, b, i + went, j, turn, congested);
  if (went == 0 && !resent && !congested) direct_failover(e, first.node);
}

// A frame of an adapter with offload headers: split it, then seal every
// segment as an adapter packet of its own.
void offload_frame_seal(Engine& e, std::size_t len, const Turn& turn, OutBatch& batch) {
  auto r = vnet_split({e.tun_buf.data(), len}, turn.scratch.segment_bytes, turn.scratch.segments);
  if (!r) {
    split_drop_note(e.counters.tun_frame_split_drops, len, r.error());
  } else {
    for (const SegmentRef& s : turn.scratch.segments) {
      tun_packet_seal(e, {turn.scratch.segment_bytes.data() + s.offset, s.len}, turn, batch);
    }
  }
  // The UDP stage receives coalesced datagrams into the whole buffer.
  turn.scratch.segment_bytes.resize(StepScratch::kBufLen);
}

std::uint64_t adapter_stage(Engine& e, const Turn& turn) {
  std::uint64_t taken = 0;
  OutBatch batch{turn.scratch.sealed_arena, turn.scratch.batch};
  batch.clear();
  for (std::size_t i = 0; i < kPerStageLimit; ++i) {
    auto r = e.tun->recv(e.tun_buf);
    if (!r) {
      log::debug(kEngineTarget, fmt::format("从 {} 读包失败:{}", e.tun->name(), r.error()));
      break;
    }
    if (*r == 0) break;
    ++taken;
    sat_inc(e.counters.tun_read_calls);
    sat_inc(e.counters.tun_read_bytes, *r);
    sat_inc(e.counters.tun_read_hist[hist_bucket(*r)]);
    if (e.tun_offload) {
      offload_frame_seal(e, *r, turn, batch);
    } else {
      tun_packet_seal(e, {e.tun_buf.data(), *r}, turn, batch);
    }
  }
  batch_flush(e, batch, turn);
  return taken;
}

std::uint64_t local_stack_stage(Engine& e, const Turn& turn) {
  if (!e.local_stack) return 0;
  std::uint64_t taken = 0;
  for (std::size_t i = 0; i < kPerStageLimit; ++i) {
    auto pkt = e.local_stack->local_stack_poll_outbound();
    if (!pkt) break;
    if (pkt->empty() || pkt->size() > e.tun_buf.size()) {
      sat_inc(e.counters.local_stack_dropped);
      continue;
    }
    std::copy(pkt->begin(), pkt->end(), e.tun_buf.begin());
    sat_inc(e.counters.local_stack_taken);
    ++taken;
    tun_packet_send(e, pkt->size(), turn);
  }
  return taken;
}

// One received datagram, moved to the receive buffer, freed of a camouflage
// shell when it has one, and dispatched.
void dispatch_segment(Engine& e, std::span<const std::uint8_t> d, const SockAddr& from, const Turn& turn) {
  if (d.size() > e.udp_buf.size()) {
    sat_inc(e.counters.unknown_inbound);  // longer than any mesh0 packet we accept
    return;
  }
  std::copy(d.begin(), d.end(), e.udp_buf.begin());
  const std::size_t len = obfs_strip(e.udp_buf, d.size());
  packet_dispatch(e, len, from, turn);
}

// The datagrams of one coalesced receive, dispatched one by one. With an
// offload adapter their deliveries are held and written as coalesced frames.
std::uint64_t coalesced_dispatch(Engine& e, const platform::CoalescedRecv& got, const Turn& turn) {
  std::span<const std::uint8_t> all(turn.scratch.segment_bytes.data(), got.len);
  const std::size_t seg = got.seg_size && got.seg_size < got.len ? got.seg_size : got.len;
  const bool several = seg < got.len;
  if (several) {
    sat_inc(e.counters.gro_receives);
    if (e.tun_offload) e.tun_pending.emplace();
  }
  std::uint64_t taken = 0;
  for (std::size_t off = 0; off < got.len; off += seg) {
    ++taken;
    dispatch_segment(e, all.subspan(off, std::min(seg, got.len - off)), got.from, turn);
  }
  if (several) sat_inc(e.counters.gro_segments, taken);
  tun_pending_write(e);
  return taken;
}

// Receive with coalescing: one call may return several datagrams of one
// segment size, which are cut apart and dispatched one by one.
std::uint64_t udp_stage_coalesced(Engine& e, const Turn& turn) {
  std::uint64_t taken = 0;
  const int fd = e.transport.obfs.socket.socket.native_handle();
  for (std::size_t i = 0; i < kPerStageLimit; ++i) {
    auto r = platform::udp_recv_coalesced(fd, turn.scratch.segment_bytes);
    if (!r) {
      log::debug(kEngineTarget, fmt::format("收 UDP 失败:{}", platform::sys_error_text(r.error())));
      break;
    }
    if (!*r) break;
    if ((*r)->len == 0) {  // an empty datagram: no mesh0 packet
      ++taken;
      sat_inc(e.counters.unknown_inbound);
      continue;
    }
    taken += coalesced_dispatch(e, **r, turn);
  }
  return taken;
}

// Up to 64 packets that arrived over QUIC legs, each dispatched with its
// leg's address as the source.
std::uint64_t quic_stage(Engine& e, const Turn& turn) {
  if (!e.quic) return 0;
  std::shared_ptr<QuicShared> shared = e.quic->shared;
  std::uint64_t taken = 0;
  for (std::size_t i = 0; i < kPerStageLimit; ++i) {
    auto r = quic_recv(*shared, e.udp_buf);
    if (!r) break;
    ++taken;
    packet_dispatch(e, r->first, r->second, turn);
  }
  return taken;
}

// Receive in batches: one call takes up to kRxBatch waiting datagrams. A
// system that refuses the call turns it off for good (one datagram per call
// again).
std::uint64_t udp_stage_batched(Engine& e, const Turn& turn) {
  std::uint64_t taken = 0;
  auto& slots = turn.scratch.rx_batch;
  while (taken < kPerStageLimit) {
    auto r = e.transport.obfs.socket.socket.recv_batch(slots);
    sat_inc(e.mmsg.calls);
    if (!r) {
      sat_inc(e.mmsg.err_drops);
      if (r.error().kind == platform::SockError::Kind::Unsupported) {
        e.mmsg_unsupported = true;
        log::warn(kEngineTarget, fmt::format("批量收包不可用,改回逐包接收:{}", r.error().text()));
      } else {
        log::debug(kEngineTarget, fmt::format("收 UDP 失败:{}", r.error().text()));
      }
      break;
    }
    sat_inc(e.mmsg.msgs, *r);
    for (std::size_t i = 0; i < *r; ++i) {
      ++taken;
      const auto& got = slots[i];
      if (got.too_long) sat_inc(e.mmsg.trunc_drops);
      if (got.too_long || got.len == 0) {  // no mesh0 packet is empty or longer than the buffer
        sat_inc(e.counters.unknown_inbound);
        continue;
      }
      dispatch_segment(e, got.buf.first(got.len), got.from, turn);
    }
    if (*r < slots.size()) break;
  }
  return taken;
}

std::uint64_t udp_stage(Engine& e, const Turn& turn) {
  if (e.udp_gro) return udp_stage_coalesced(e, turn);
  if (e.rx_mmsg && e.rx_batch_ready && !e.mmsg_unsupported && !turn.scratch.rx_batch.empty())
    return udp_stage_batched(e, turn);
  std::uint64_t taken = 0;
  for (std::size_t i = 0; i < kPerStageLimit; ++i) {
    auto r = obfs_unwrap(e.transport.obfs, e.udp_buf);
    if (!r) {
      log::debug(kEngineTarget, fmt::format("收 UDP 失败:{}", r.error()));
      break;
    }
    if (!*r) break;
    ++taken;
    if ((*r)->too_long || (*r)->len == 0) {  // no mesh0 packet is empty or longer than the buffer
      sat_inc(e.counters.unknown_inbound);
      continue;
    }
    packet_dispatch(e, (*r)->len, (*r)->from, turn);
  }
  return taken;
}

// The peer of an outbound IPv4 packet with a current session, or nothing
// (counted as a drop).
std::optional<std::int64_t> outbound_route(Engine& e, std::span<const std::uint8_t> pkt) {
  if (pkt.size() < 20 || (pkt[0] >> 4) != 4) {
    sat_inc(e.counters.no_route_drops);
    return std::nullopt;
  }
  auto route = e.routes.find(ipv4_from_bytes(pkt.data() + 16));
  std::optional<std::int64_t> node = route != e.routes.end() ? std::optional(route->second) : e.default_peer;
  if (!node || !e.sessions.contains(*node)) {
    sat_inc(e.counters.no_route_drops);
    return std::nullopt;
  }
  return node;
}

void count_sent(Engine& e, std::int64_t node, std::size_t plain_len, std::size_t compressed_len) {
  if (auto it = e.peers.find(node); it != e.peers.end()) {
    sat_inc(it->second.counters.tx_packets);
    sat_inc(it->second.counters.tx_bytes, plain_len);
    compress_peer_count_sent(it->second.compress, plain_len, compressed_len);
  }
}

// The Data payload for a routed packet: compressed (flags 0x01) when the
// peer agreed and it pays, else the packet itself.
struct DataBody {
  std::optional<std::vector<std::uint8_t>> compressed;
  std::span<const std::uint8_t> bytes;
  std::uint8_t flags = 0;
  std::size_t compressed_len() const { return compressed ? compressed->size() : 0; }
};

DataBody data_body(Engine& e, std::int64_t node, std::span<const std::uint8_t> pkt, TurnCodec& codec) {
  DataBody d;
  auto it = e.peers.find(node);
  d.compressed = engine_compress_outbound(e.compress, codec,
                                          it != e.peers.end() ? it->second.compress.state : CompressState::off(), pkt);
  d.bytes = d.compressed ? std::span<const std::uint8_t>(*d.compressed) : pkt;
  d.flags = d.compressed ? kDataFlagCompressed : 0;
  return d;
}

// Seals a packet for `node` and hands it to the node's relay when its
// traffic goes through one; false when it goes direct.
bool relayed_data(Engine& e, std::int64_t node, std::span<const std::uint8_t> pkt, const DataBody& body,
                  const Turn& turn) {
  auto relay = relay_route(e, node);
  if (!relay) return false;
  auto sealed = session_seal_to_vec(e.sessions.at(node), PacketType::Data, body.flags, body.bytes, turn.now);
  if (!sealed) {
    log::debug(kEngineTarget, fmt::format("加密失败,丢弃该包:{}", sealed.error()), {{"node_id", node}});
    return true;
  }
  LegQueue queue;  // sent with the turn's other relay datagrams
  auto r = relay_send(e, node, *relay, *sealed, turn, &queue);
  if (!r) {
    log::debug(kEngineTarget, fmt::format("发送失败:{}", r.error()), {{"node_id", node}});
    return true;
  }
  count_sent(e, node, pkt.size(), body.compressed_len());
  return true;
}

void tun_packet_seal(Engine& e, std::span<const std::uint8_t> pkt, const Turn& turn, OutBatch& batch) {
  const std::size_t len = pkt.size();
  auto node = outbound_route(e, pkt);
  if (!node) return;
  const DataBody body = data_body(e, *node, pkt, turn.codec);
  const std::uint32_t flow = flow_hash(pkt);
  flow_index_slot() = flow;  // for a relay send now; a direct run sets it again
  if (relayed_data(e, *node, pkt, body, turn)) return;
  auto sealed = session_seal(e.sessions.at(*node), PacketType::Data, body.flags, body.bytes, turn.now, batch.arena);
  if (!sealed) {
    log::debug(kEngineTarget, fmt::format("加密失败,丢弃该包:{}", sealed.error()), {{"node_id", *node}});
    return;
  }
  batch.entries.push_back(
      BatchEntry{sealed->first, sealed->second, *node, len, body.compressed ? body.compressed->size() : 0, flow});
}

// Sends the sealed packets of one stage in runs: consecutive packets to one
// peer, all as long as the first (a shorter one may end the run), at most 64
// and under 64320 bytes in all, go out in one batched send.
void batch_flush(Engine& e, OutBatch& b, const Turn& turn) {
  std::size_t i = 0;
  while (i < b.entries.size()) {
    std::size_t j = batch_run_end(b, i);
    send_run(e, b, i, j, turn);
    i = j;
  }
  b.clear();
}

// Lays out the batched receive's slots, each as long as the receive buffer.
void rx_batch_prepare(StepScratch& s, std::size_t slot_len) {
  s.rx_bytes.assign(StepScratch::kRxBatch * slot_len, 0);
  s.rx_batch.assign(StepScratch::kRxBatch, {});
  for (std::size_t i = 0; i < StepScratch::kRxBatch; ++i)
    s.rx_batch[i].buf = std::span(s.rx_bytes).subspan(i * slot_len, slot_len);
}

}  // namespace

void tun_pending_write(Engine& e) {
  if (!e.tun_pending) return;
  std::vector<PacketBytes> pending = std::move(*e.tun_pending);
  e.tun_pending.reset();
  FrameWriter write = [&e](std::span<const std::uint8_t> frame) -> std::expected<void, FrameWriteError> {
    auto r = e.tun->send_frame(frame);
    if (!r) return std::unexpected(FrameWriteError{false, r.error()});
    if (!*r) return std::unexpected(FrameWriteError{true, {}});
    sat_inc(e.counters.tun_frames_written);
    if (vnet_hdr_read(frame).gso_type != kVnetGsoNone) sat_inc(e.counters.tun_coalesced_frames);
    return {};
  };
  tun_pending_flush(pending, e.tun->name(), e.tun->vnet_hdr(), write, e.counters.tun_coalesced_eagain_drops);
  e.tun->flush();
}

void tun_packet_send(Engine& e, std::size_t len, const Turn& turn) {
  std::span<const std::uint8_t> pkt(e.tun_buf.data(), len);
  auto node = outbound_route(e, pkt);
  if (!node) return;
  const DataBody body = data_body(e, *node, pkt, turn.codec);
  if (relayed_data(e, *node, pkt, body, turn)) return;
  auto sealed = session_seal_to_vec(e.sessions.at(*node), PacketType::Data, body.flags, body.bytes, turn.now);
  if (!sealed) {
    log::debug(kEngineTarget, fmt::format("加密失败,丢弃该包:{}", sealed.error()), {{"node_id", *node}});
    return;
  }
  SendStop stop;
  auto sent = peer_send(e.transport, *node, *sealed, turn.now_ms, &stop);
  if (!sent) {
    log::debug(kEngineTarget, fmt::format("发送失败:{}", sent.error()), {{"node_id", *node}});
    if (!stop.would_block) direct_failover(e, *node);  // a full send buffer is congestion, not a dead path
    return;
  }
  count_sent(e, *node, len, body.compressed ? body.compressed->size() : 0);
}

StepCounts engine_step(Engine& e, Instant now, StepScratch& scratch) {
  StepCounts c;
  // The turn's codec is built on first use whenever compression is on here,
  // so a peer that compresses towards us is always opened (see comp_peer.hpp).
  TurnCodec codec(e.compress.setup);
  const Turn turn{now, clock_ms(now), scratch, codec};
  e.handshakes.guard.budget.turn_begin();
  c.handshakes = peer_sweeps(e, turn);
  c.inbound += quic_stage(e, turn);
  e.tun->flush();
  c.outbound += adapter_stage(e, turn);
  c.outbound += local_stack_stage(e, turn);
  if (e.rx_mmsg && !e.rx_batch_ready) {
    scratch.rx_slots.clear();
    rx_batch_prepare(scratch, e.udp_buf.size());
    e.rx_batch_ready = true;
  }
  c.inbound += udp_stage(e, turn);
  e.tun->flush();
  arq_timers(e, turn);
  if (e.lane_index == 0) {
    c.control = announcements(e, turn);
    c.control += arq_hellos(e, turn);
    pmtu_stage(e, turn);
  }
  // Nothing written to the adapter or forwarded waits past the turn.
  e.tun->flush();
  forward_queue_flush(e, turn);
  return c;
}

}  // namespace qf::mesh0
