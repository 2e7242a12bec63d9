#pragma once
// The engine's adapter port over the TUN device.

#include "mesh0/engine/engine_ports.hpp"

#include <memory>

namespace qf::mesh0 {

// Opens the adapter `name` with the tunnel MTU, in offload mode when
// `offload` is set and the system allows it (`vnet_hdr` of the port says
// which). Error: the device's text.
std::expected<std::unique_ptr<TunPort>, std::string> tun_port_open(std::string_view name, std::uint32_t mtu,
                                                                   bool offload = false);

}  // namespace qf::mesh0
