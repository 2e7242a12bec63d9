#pragma once
// The mapping view of a tunnel running in this process, for the status
// reply: the live rules and the mapping stack's counters with the refused
// mappings. Members of every object in ascending name order.

#include "client/core/json_text.hpp"
#include "client/maps/stack_shared.hpp"

#include <vector>

namespace qf::client {

struct MapStatusView {
  // One object per live rule, in rule order: addr_count, id, lan_addr,
  // mesh_addr, prefix_len.
  std::vector<Json> maps;
  // accepted, active, bytes_in, bytes_out, failed, non_tcp_dropped and
  // rejected ([{error, id}]).
  Json map_stats;
};

// Never fails: a list whose lock a failed writer left reads as empty.
MapStatusView map_status_snapshot(const StackHook& stack);

// {"map_stats": ..., "maps": [...]}
Json map_status_to_json(const MapStatusView& view);

}  // namespace qf::client
