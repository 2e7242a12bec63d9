#pragma once
// Whether a LAN host may be the target of a temporary mapping: a private
// address outside the company subnets and the mesh range that this machine
// reaches on-link through one of its own LAN interfaces.

#include "platform/sockaddr.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace qf::client {

// The device's tunnel address and the mesh prefix length.
using TunnelRange = std::pair<platform::Ipv4Bytes, std::uint8_t>;

// Nothing when accepted; else the refusal, ready to show. Asks PowerShell
// for the route only when the address rules pass.
std::expected<void, std::string> map_target_check(const platform::Ipv4Bytes& target,
                                                  std::span<const std::string> company_subnets,
                                                  const std::optional<TunnelRange>& tunnel);

// The interface alias of an on-link route in the route query's answer
// ("0.0.0.0|alias"); nothing for any other answer.
std::optional<std::string> map_target_route_read(std::string_view output);

}  // namespace qf::client
