#include "client/maps/maps_sync.hpp"

#include "client/ops/state.hpp"

namespace qf::client {

std::expected<std::vector<MapEntry>, std::string> maps_fetch_controller() {
  auto state = state_load();
  if (!state) return std::unexpected(state.error());
  // The list call of the client operations is not built yet: until it is,
  // every fetch fails and the rules of the connect reply stay in force.
  return std::unexpected(std::string("主控的临时映射清单调用尚未接入"));
}

}  // namespace qf::client
