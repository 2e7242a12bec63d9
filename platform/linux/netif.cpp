#include "platform/netif.hpp"

#include <net/if.h>

namespace qf::platform {

std::optional<std::string> interface_alias_from_luid(std::uint64_t luid) {
  if (luid == 0 || luid > 0xffffffffu) return std::nullopt;
  char name[IF_NAMESIZE] = {};
  if (::if_indextoname(static_cast<unsigned>(luid), name) == nullptr) return std::nullopt;
  return std::string(name);
}

std::optional<std::uint32_t> interface_index_from_luid(std::uint64_t luid) {
  // The adapter's locally unique id is its interface index here; it counts
  // only while such an interface exists.
  if (!interface_alias_from_luid(luid)) return std::nullopt;
  return static_cast<std::uint32_t>(luid);
}

}  // namespace qf::platform
