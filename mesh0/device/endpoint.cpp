/*
 * Keeps one record per node id: a learned address from configuration or handshakes, a current
 * address that received packets can move, and traffic counters. endpoint_learn creates or updates
 * records, endpoint_on_rx moves current when an authenticated packet arrives from a new source,
 * and the note functions count drops and sends. Addresses are canonicalised on entry, so
 * sockaddr_same comparisons match equal endpoints.
 */
#include "mesh0/device/endpoint.hpp"

#include "mesh0/base/engine_clock.hpp"

#include <algorithm>

namespace qf::mesh0 {
namespace {

bool same(const std::optional<SockAddr>& a, const std::optional<SockAddr>& b) {
  // Two absent addresses count as equal; one absent and one present count as different.
  if (!a || !b) return !a && !b;
  return sockaddr_same(*a, *b);
}

}  // namespace

EndpointRec& endpoint_learn(EndpointTable& t, std::int64_t node, const std::optional<SockAddr>& addr,
                            std::uint64_t now_ms) {
  std::optional<SockAddr> a;
  if (addr) a = sockaddr_canonical(*addr);
  auto [it, inserted] = t.entries.try_emplace(node);
  EndpointRec& rec = it->second;
  if (inserted) {
    rec.node_id = node;
    rec.learned = rec.current = a;
    rec.last_rx = rec.last_tx = now_ms;
  } else if (!rec.current) {
    rec.learned = rec.current = a;
  } else if (!rec.learned) {
    rec.learned = a;
  } else {
    // current follows only while it still equals the old learned address. With learned A and
    // current A, learning B moves both to B; if current had roamed to C, only learned becomes B.
    // Forgetting (absent addr) also clears current when the two matched.
    bool follow = same(rec.current, rec.learned);
    rec.learned = a;
    if (follow) rec.current = a;
  }
  return rec;
}

std::optional<SockAddr> endpoint_get(const EndpointTable& t, std::int64_t node) {
  auto it = t.entries.find(node);
  if (it == t.entries.end()) return std::nullopt;
  return it->second.current;
}

std::vector<const EndpointRec*> endpoint_snapshot(const EndpointTable& t) {
  std::vector<const EndpointRec*> out;
  out.reserve(t.entries.size());
  // These are pointers into the map, sorted by node id, and they go stale when entries are erased.
  for (const auto& [id, rec] : t.entries) out.push_back(&rec);
  std::sort(out.begin(), out.end(), [](const EndpointRec* a, const EndpointRec* b) { return a->node_id < b->node_id; });
  return out;
}

void endpoint_note_drop(EndpointTable& t, std::optional<std::int64_t> node) {
  EndpointRec* rec = node ? endpoint_find(t, *node) : nullptr;
  if (rec) {
    rec->rejected = sat_add(rec->rejected, 1);
  } else {
    // Drops from an unknown or absent node go to the table-wide counter.
    t.unmatched_drops = sat_add(t.unmatched_drops, 1);
  }
}

void endpoint_remove(EndpointTable& t, std::int64_t node) { t.entries.erase(node); }

RxOutcome endpoint_on_rx(EndpointTable& t, std::int64_t node, const SockAddr& src, std::size_t len,
                         std::uint64_t now_ms) {
  EndpointRec* rec = endpoint_find(t, node);
  if (!rec) {
    t.unmatched_drops = sat_add(t.unmatched_drops, 1);
    return RxNoRecord{node};
  }
  rec->rx_packets = sat_add(rec->rx_packets, 1);
  rec->rx_bytes = sat_add(rec->rx_bytes, len);
  rec->last_rx = now_ms;
  SockAddr s = sockaddr_canonical(src);
  // A first packet for a record with no current address sets it and is reported as learned, not a
  // roam; learned is left alone.
  if (!rec->current) {
    rec->current = s;
    return RxLearned{s};
  }
  if (sockaddr_same(*rec->current, s)) return RxUnchanged{};
  SockAddr old = *rec->current;
  rec->current = s;
  // Any other change of source replaces current, counts a roam and reports the old and new
  // addresses.
  rec->roams = sat_add(rec->roams, 1);
  return RxRoamed{old, s};
}

EndpointRec* endpoint_find(EndpointTable& t, std::int64_t node) {
  auto it = t.entries.find(node);
  return it == t.entries.end() ? nullptr : &it->second;
}

void endpoint_note_tx(EndpointRec& rec, std::uint64_t packets, std::uint64_t bytes, std::uint64_t now_ms) {
  rec.tx_packets = sat_add(rec.tx_packets, packets);
  rec.tx_bytes = sat_add(rec.tx_bytes, bytes);
  rec.last_tx = now_ms;
}

}  // namespace qf::mesh0
