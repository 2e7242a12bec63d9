/*
 * Small helpers on per-peer state: they keep the mapped address list and its lookup set in step,
 * derive and reset the path-MTU search bounds, and label a socket address's family as "v4" or
 * "v6".
 */
#include "mesh0/engine/engine_peer.hpp"

#include <algorithm>

namespace qf::mesh0 {

void peer_set_mapped(PeerState& peer, std::vector<std::uint32_t> addrs) {
  peer.mapped_addrs = std::move(addrs);
  // The set is rebuilt from the list so membership checks match it; duplicates in the list
  // collapse in the set.
  peer.mapped_set = {peer.mapped_addrs.begin(), peer.mapped_addrs.end()};
}

std::uint32_t pmtu_start(std::uint32_t tunnel_mtu, bool camouflage, bool relay_arq) {
  std::uint64_t t = std::uint64_t{tunnel_mtu} + (camouflage ? 19 : 0) + 128 + (relay_arq ? 8 : 0);
  // A tunnel MTU of 1353 with camouflage and no ARQ gives 1500; a tunnel MTU of 1000 alone gives
  // 1128, which is raised to 1280.
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(t, 1280, UINT32_MAX));
}

void peer_pmtu_reset(PeerState& peer, std::uint32_t ceiling) {
  peer.pmtu.probe.reset();
  peer.pmtu.reprobe_at.reset();
  peer.pmtu.path_mtu.reset();
  peer.pmtu.lo = 1280;
  // At UINT32_MAX hi stays equal to the ceiling, because +1 would wrap to 0.
  peer.pmtu.hi = ceiling == UINT32_MAX ? ceiling : ceiling + 1;
  peer.pmtu.ceiling = ceiling;
  peer.pmtu.acks_total = 0;
  peer.pmtu.cycle_acks = 0;
  peer.pmtu.fallback_tried = false;
  peer.pmtu.cycle_acked = false;
}

std::string_view sockaddr_family_label(const SockAddr& a) {
  if (a.is_v4()) return "v4";
  const auto& b = a.addr;
  bool zero10 = std::all_of(b.begin(), b.begin() + 10, [](std::uint8_t x) { return x == 0; });
  if (zero10 && b[10] == 0xFF && b[11] == 0xFF) return "v4";  // ::ffff:a.b.c.d
  bool zero12 = zero10 && b[10] == 0 && b[11] == 0;
  bool tail_small = b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] <= 1;  // :: and ::1
  if (zero12 && !tail_small) return "v4";                                  // ::a.b.c.d
  return "v6";
}

}  // namespace qf::mesh0
