/*
 * Batches sealed datagrams bound for neighbours. forward_queue_push seals each one into one shared
 * arena and records an Entry. forward_queue_flush resolves each entry's endpoint and fills out,
 * recs and sent_entries side by side. send_all then splits out into segmented runs and plain
 * batches, and the flush accounts for each datagram by its sent flag. The arena and entries are
 * cleared only after sending, because the spans in out point into the arena.
 */
#include "mesh0/engine/forward_queue.hpp"

#include "mesh0/device/transport.hpp"
#include "mesh0/engine/engine_internal.hpp"
#include "mesh0/log.hpp"
#include "platform/sys_error.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace qf::mesh0 {
namespace {

void drop(Engine& e, const ForwardQueue::Entry& x, const std::string& why) {
  if (!x.forwarded) {  // our own traffic: as a failed send on the spot
    log::debug(kEngineTarget, fmt::format("发送失败:{}", why), {{"node_id", x.node}});
    return;
  }
  sat_inc(e.counters.relay_dropped);
  log::debug(kEngineTarget, fmt::format("中继转发失败:{}", why), {{"to", x.node}});
}

void send_plain(Engine& e, std::span<platform::OutDatagram> part) {
  if (!part.empty()) platform::udp_send_many(e.transport.obfs.socket.socket.native_handle(), part);
}

// One run as one segmented send; false when the socket refused it (nothing
// of it went out). A refusal for size or for want of offload keeps later
// runs of that size from trying again.
bool send_run_segmented(Engine& e, std::span<platform::OutDatagram> part) {
  ForwardQueue& q = e.forward_queue;
  q.run.clear();
  for (const auto& d : part) q.run.push_back(d.bytes);
  const std::size_t seg = part.front().bytes.size();
  auto r = e.transport.obfs.socket.socket.send_segmented(q.run, static_cast<std::uint16_t>(seg), part.front().to);
  if (!r) {
    using Kind = platform::SockError::Kind;
    // Unsupported sets the bound to 0, so every later run goes plain. MsgTooLong only lowers it:
    // after a refusal at 1400 bytes, runs of 1400 or more go plain while runs of 1300 still try.
    if (r.error().kind == Kind::Unsupported) q.segmented_refused_at = 0;
    if (r.error().kind == Kind::MsgTooLong) q.segmented_refused_at = std::min(q.segmented_refused_at, seg);
    log::debug(kEngineTarget, fmt::format("中继分段批量发送失败,改逐包发送:{}", r.error().text()),
               {{"pkts", part.size()}, {"size", seg}});
    return false;
  }
  for (auto& d : part) d.sent = true;
  sat_inc(e.counters.relay_segmented_sends);
  sat_inc(e.counters.relay_segmented_datagrams, part.size());
  return true;
}

// Sends q.out in order: runs that may go segmented as one send each, the
// datagrams between them (and runs the socket refused) batched as they are.
void send_all(Engine& e) {
  ForwardQueue& q = e.forward_queue;
  std::span<platform::OutDatagram> out(q.out);
  const bool segmented = e.udp_gso && e.transport.obfs.socket.segmented_send_ok;
  std::size_t plain_from = 0, i = 0;
  while (i < out.size()) {
    // With segmented sends off, j is always i + 1, so every datagram stays in the pending plain
    // span and the last send_plain sends them all.
    const std::size_t j = segmented ? forward_run_end(out, i) : i + 1;
    if (j - i < 2 || out[i].bytes.size() >= q.segmented_refused_at) {
      ++i;
      continue;
    }
    // Plain datagrams queued before the run leave first, which keeps the queue order.
    send_plain(e, out.subspan(plain_from, i - plain_from));
    if (!send_run_segmented(e, out.subspan(i, j - i))) send_plain(e, out.subspan(i, j - i));
    plain_from = i = j;
  }
  send_plain(e, out.subspan(plain_from));
}

}  // namespace

ForwardQueue::ForwardQueue() {
  // Entries hold arena offsets, not pointers, so growing the arena past this reserve cannot break
  // them; spans into it are built only at flush.
  arena.reserve(kLimit * 1600);
  entries.reserve(kLimit);
  out.reserve(kLimit);
  recs.reserve(kLimit);
  sent_entries.reserve(kLimit);
  run.reserve(kLimit);
}

// Example with four datagrams of 1200, 1200, 800 and 1200 bytes to one destination: the 1200 joins
// (total 2400), the 800 joins (total 3200) and ends the run, so the result is i + 3. A longer
// datagram or another destination stops the run before that datagram.
std::size_t forward_run_end(std::span<const platform::OutDatagram> out, std::size_t i) {
  const auto& first = out[i];
  const std::size_t seg = first.bytes.size();
  std::size_t total = seg, j = i + 1;
  if (seg == 0) return j;
  while (j < out.size() && j - i < kGsoMaxSegments) {
    const auto& c = out[j];
    if (c.bytes.empty() || c.bytes.size() > seg || total + c.bytes.size() > kGsoMaxTotal || c.to != first.to) break;
    total += c.bytes.size();
    ++j;
    if (c.bytes.size() < seg) break;  // a shorter datagram ends the run
  }
  return j;
}

bool forward_queue_takes(const Engine& e) { return !e.transport.obfs.on && !e.transport.quic; }

std::expected<void, std::string> forward_queue_push(Engine& e, std::int64_t node, PacketType type,
                                                    std::span<const std::uint8_t> payload, bool forwarded,
                                                    const Turn& turn) {
  auto it = e.sessions.find(node);
  if (it == e.sessions.end()) return std::unexpected(fmt::format("与节点 {} 还没有会话", node));
  ForwardQueue& q = e.forward_queue;
  auto sealed = session_seal(it->second, type, 0, payload, turn.now, q.arena);
  if (!sealed) return std::unexpected(fmt::format("加密失败:{}", sealed.error()));
  q.entries.push_back({sealed->first, sealed->second, node, forwarded});
  // The push that brings the queue to kLimit sends it at once, including the datagram just pushed.
  if (q.entries.size() >= ForwardQueue::kLimit) forward_queue_flush(e, turn);
  return {};
}

void forward_queue_flush(Engine& e, const Turn& turn) {
  ForwardQueue& q = e.forward_queue;
  if (q.entries.empty()) return;
  q.out.clear();
  q.recs.clear();
  q.sent_entries.clear();
  for (const auto& x : q.entries) {
    EndpointRec* rec = endpoint_find(e.transport.endpoints, x.node);
    // A skipped entry gets no slot in out, so out, recs and sent_entries stay index-aligned.
    if (!rec || !rec->current) {
      drop(e, x, peer_no_endpoint_text(x.node));
      continue;
    }
    q.out.push_back({{q.arena.data() + x.offset, x.len}, udp_destination(e.transport.obfs.socket, *rec->current)});
    q.recs.push_back(rec);
    q.sent_entries.push_back(&x);
  }
  send_all(e);
  for (std::size_t i = 0; i < q.out.size(); ++i) {
    if (!q.out[i].sent) {
      drop(e, *q.sent_entries[i], platform::sys_error_text(q.out[i].error));
      continue;
    }
    // Only datagrams that went out count as sent on their endpoint.
    endpoint_note_tx(*q.recs[i], 1, q.out[i].bytes.size(), turn.now_ms);
    if (q.sent_entries[i]->forwarded) sat_inc(e.counters.relay_tx);
  }
  q.arena.clear();
  q.entries.clear();
}

}  // namespace qf::mesh0
