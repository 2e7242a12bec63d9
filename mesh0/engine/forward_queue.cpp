#include "mesh0/engine/forward_queue.hpp"

#include "mesh0/device/transport.hpp"
#include "mesh0/engine/engine_internal.hpp"
#include "mesh0/log.hpp"
#include "platform/sys_error.hpp"

#include <fmt/format.h>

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

}  // namespace

ForwardQueue::ForwardQueue() {
  arena.reserve(kLimit * 1600);
  entries.reserve(kLimit);
  out.reserve(kLimit);
  recs.reserve(kLimit);
  sent_entries.reserve(kLimit);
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
    if (!rec || !rec->current) {
      drop(e, x, peer_no_endpoint_text(x.node));
      continue;
    }
    q.out.push_back({{q.arena.data() + x.offset, x.len}, udp_destination(e.transport.obfs.socket, *rec->current)});
    q.recs.push_back(rec);
    q.sent_entries.push_back(&x);
  }
  platform::udp_send_many(e.transport.obfs.socket.socket.native_handle(), q.out);
  for (std::size_t i = 0; i < q.out.size(); ++i) {
    if (!q.out[i].sent) {
      drop(e, *q.sent_entries[i], platform::sys_error_text(q.out[i].error));
      continue;
    }
    endpoint_note_tx(*q.recs[i], 1, q.out[i].bytes.size(), turn.now_ms);
    if (q.sent_entries[i]->forwarded) sat_inc(e.counters.relay_tx);
  }
  q.arena.clear();
  q.entries.clear();
}

}  // namespace qf::mesh0
