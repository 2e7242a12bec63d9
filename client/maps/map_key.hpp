#pragma once
// The admission key of the mapping stack (destination mesh address and TCP
// port of a SYN) and the classifier that picks SYNs out of the engine's
// packets.

#include <compare>
#include <cstdint>
#include <optional>
#include <span>

namespace qf::client {

struct MapKey {
  std::uint32_t addr = 0;  // host order
  std::uint16_t port = 0;
  auto operator<=>(const MapKey&) const = default;
};

// The key of an opening SYN (SYN set, ACK clear) whose IPv4 and TCP header
// lengths fit the packet; none for every other packet, which then goes to
// the interface unchanged.
std::optional<MapKey> syn_key(std::span<const std::uint8_t> packet);

}  // namespace qf::client
