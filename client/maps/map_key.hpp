#pragma once
// The admission key of the mapping stack (destination mesh address and TCP
// port of a SYN) and the classifier that picks SYNs out of the engine's
// packets.

#include "client/tcpip/interface.hpp"

#include <compare>
#include <cstdint>
#include <span>

namespace qf::client {

struct MapKey {
  std::uint32_t addr = 0;  // host order
  std::uint16_t port = 0;
  auto operator<=>(const MapKey&) const = default;
};

// An opening SYN: the key it asks for and the connection it opens (the
// mesh source address and port, host order).
struct SynInfo {
  MapKey key;
  std::uint32_t src = 0;
  std::uint16_t sport = 0;
};

enum class SynClass : std::uint8_t {
  kOther,    // not an opening SYN: to the interface unchanged
  kOpening,  // an opening SYN that the interface will take
  kCorrupt,  // shaped as an opening SYN, but the interface would drop it (a
             // checksum, a fragment, an option, its source or destination
             // address, a port of 0) or a listener would ignore it (a reset
             // flag)
};

struct ClassifiedSyn {
  SynClass kind = SynClass::kOther;
  SynInfo syn;  // for kOpening
};

// Opening SYNs (SYN set, ACK clear) are those whose IPv4 and TCP header
// lengths fit the packet; each is then read as `iface` reads it, so a SYN is
// held and given a listener only when the interface will take it.
ClassifiedSyn classify_syn(std::span<const std::uint8_t> packet, const tcpip::Interface& iface);

}  // namespace qf::client
