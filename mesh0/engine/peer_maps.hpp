#pragma once
// The IPv4 addresses routed to a peer besides its overlay address: its mapped
// addresses, the server devices behind it and its mapped networks, expanded
// address by address (at most 4096 in all).

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace qf::mesh0 {

// Mapped addresses one client may have in all (as many as a /20 holds): a limit of
// the configuration every node checks alike, so that a peer table stays small.
inline constexpr std::size_t kMappedAddrLimit = 4096;

// map_ips, then server_ips, then every address of each map_nets entry, in
// that order, without duplicates. Error: the text naming the first bad entry.
std::expected<std::vector<std::uint32_t>, std::string> client_maps_check(std::int64_t node_id,
                                                                         std::span<const std::string> map_ips,
                                                                         std::span<const std::string> server_ips,
                                                                         std::span<const std::string> map_nets);

}  // namespace qf::mesh0
