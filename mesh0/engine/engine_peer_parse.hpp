#pragma once
// Turning one configured peer entry into what the engine keeps for it: its
// static key, overlay address and up to two underlay addresses to dial.

#include "mesh0/config/node_config.hpp"
#include "mesh0/engine/engine_peer.hpp"

#include <expected>
#include <string>
#include <vector>

namespace qf::mesh0 {

struct DialCandidate {
  SockAddr addr;
  std::string_view label;  // "IPv4" (endpoint) or "IPv6" (endpoint_v6)
};

struct ParsedPeer {
  Key32 public_key{};
  std::optional<SockAddr> first;
  std::optional<SockAddr> second;
  std::uint32_t vtep_ip = 0;
};

// The candidates in dial order: endpoint_v6 first when dial_family is "v6"
// (any case), else endpoint first. Empty texts are skipped.
std::expected<std::vector<DialCandidate>, std::string> endpoint_candidates(std::string_view endpoint,
                                                                           std::string_view endpoint_v6,
                                                                           std::string_view dial_family);

// The candidates this host has a route to, in order; all of them when none has.
std::vector<DialCandidate> candidates_routable(std::vector<DialCandidate> list);

std::expected<ParsedPeer, std::string> peer_parse(const UnderlayPeer& p);

}  // namespace qf::mesh0
