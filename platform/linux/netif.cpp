#include "platform/netif.hpp"

#include <net/if.h>

namespace qf::platform {

std::optional<std::string> interface_alias_from_luid(std::uint64_t luid) {
  if (luid == 0 || luid > 0xffffffffu) return std::nullopt;
  char name[IF_NAMESIZE] = {};
  if (::if_indextoname(static_cast<unsigned>(luid), name) == nullptr) return std::nullopt;
  return std::string(name);
}

}  // namespace qf::platform
