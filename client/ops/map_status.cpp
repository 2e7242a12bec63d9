/*
 * Builds the mapping part of the status reply from a running stack. Each live rule becomes an
 * object with its covered address count and dotted addresses. The stack's counters and the refused
 * mappings are added beside them. map_status_snapshot gathers all of this, and map_status_to_json
 * wraps it in the reply object.
 */
#include "client/ops/map_status.hpp"

#include "client/maps/map_rejects.hpp"
#include "mesh0/base/ipv4_text.hpp"

#include <algorithm>

namespace qf::client {
namespace {

// The addresses a rule covers: 2^(32 - prefix), in 64 bits (2^31 for /1).
std::uint64_t addr_count(std::uint8_t prefix_len) {
  // /0 gives 2^32, which needs the 64-bit type. A prefix above 32 is clamped and counts 1.
  return std::uint64_t{1} << (32 - std::min<unsigned>(prefix_len, 32));
}

Json rule_json(const MapRule& r) {
  return Json{{"addr_count", addr_count(r.prefix_len)},
              {"id", r.id},
              {"lan_addr", mesh0::ipv4_text(r.lan_addr)},
              {"mesh_addr", mesh0::ipv4_text(r.mesh_addr)},
              {"prefix_len", r.prefix_len}};
}

}  // namespace

MapStatusView map_status_snapshot(const StackHook& stack) {
  MapStatusView view;
  for (const auto& r : map_rules_snapshot(stack)) view.maps.push_back(rule_json(r));
  const MapStats& s = *stack.shared()->stats;
  Json rejected = Json::array();
  for (const auto& r : map_rejects_snapshot()) rejected.push_back(Json{{"error", r.error}, {"id", r.id}});
  // Each counter is loaded on its own, so the values are not taken at one instant. They may
  // disagree slightly while traffic flows.
  view.map_stats = Json{{"accepted", s.accepted.load()},  {"active", s.active.load()},
                        {"bytes_in", s.bytes_in.load()},  {"bytes_out", s.bytes_out.load()},
                        {"failed", s.failed.load()},      {"non_tcp_dropped", s.non_tcp_dropped.load()},
                        {"rejected", std::move(rejected)}};
  return view;
}

Json map_status_to_json(const MapStatusView& view) {
  Json maps = Json::array();
  for (const auto& m : view.maps) maps.push_back(m);
  return Json{{"map_stats", view.map_stats}, {"maps", std::move(maps)}};
}

}  // namespace qf::client
