#include "client/maps/maps_sync.hpp"

#include "client/ops/map_ops.hpp"
#include "client/files/state.hpp"

namespace qf::client {

std::expected<std::vector<MapEntry>, std::string> maps_fetch_controller() {
  auto state = state_load();
  if (!state) return std::unexpected(state.error());
  // Whether mappings are allowed is the controller's business: the list is applied as it is.
  auto list = client_maps_list(*state);
  if (!list) return std::unexpected(list.error());
  return std::move(list->maps);
}

}  // namespace qf::client
