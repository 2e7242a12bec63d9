#pragma once
// Live mapping rules: a mesh range that stands for a LAN range of the same
// size. Addresses in host order.

#include <cstdint>
#include <optional>
#include <vector>

namespace qf::client {

struct MapRule {
  std::int32_t id = 0;           // the controller's id of the mapping
  std::uint32_t mesh_addr = 0;   // network address of the mesh range
  std::uint32_t lan_addr = 0;    // address on the LAN side
  std::uint8_t prefix_len = 32;  // 1 to 32, for both ranges
};

// The first `prefix_len` bits set (most significant first).
inline std::uint32_t map_prefix_mask(std::uint8_t prefix_len) {
  if (prefix_len == 0) return 0;
  return prefix_len >= 32 ? 0xFFFFFFFFu : ~std::uint32_t{0} << (32 - prefix_len);
}

inline bool map_rule_holds(const MapRule& r, std::uint32_t addr) {
  return ((addr ^ r.mesh_addr) & map_prefix_mask(r.prefix_len)) == 0;
}

// The LAN address for `addr` under the first rule that holds it: the rule's
// LAN network with the address's host bits; none when no rule holds it.
inline std::optional<std::uint32_t> map_translate(const std::vector<MapRule>& rules, std::uint32_t addr) {
  for (const auto& r : rules) {
    if (!map_rule_holds(r, addr)) continue;
    std::uint32_t mask = map_prefix_mask(r.prefix_len);
    return (r.lan_addr & mask) | (addr & ~mask);
  }
  return std::nullopt;
}

}  // namespace qf::client
