#pragma once
// The mappings the reconciler refused, kept for the whole process (they
// outlive a tunnel run) so that the status can show why.

#include <cstdint>
#include <string>
#include <vector>

namespace qf::client {

struct MapReject {
  std::int32_t id = 0;
  std::string error;
  bool operator==(const MapReject&) const = default;
};

// A copy in stored order; empty when a writer failed while holding the list.
std::vector<MapReject> map_rejects_snapshot();

// Replaces the whole list.
void map_rejects_replace(std::vector<MapReject> rejects);

}  // namespace qf::client
