#pragma once
// Test support: the network of a client machine for the routing code.
//
//   client namespace                     router namespace
//     "Ethernet" 192.168.1.2/24  <---->  192.168.1.1/24 and 192.168.1.254/24
//     default via 192.168.1.1            lo: 203.0.113.5 (gateway endpoint),
//                                            8.8.8.8 and 9.9.9.9 (DNS servers)
//     "Quillfern" 10.77.0.2/24   <---->  gateway namespace: 10.77.0.1/24,
//     (stands in for the tunnel           lo: 10.0.0.53/8 (the company subnet
//      adapter)                               and its DNS server)
//
// The stand-in console tools run in mirror mode against the client
// namespace's kernel; host_json() seeds the simulated host with the system
// DNS servers of "Ethernet" (192.168.1.1 and 8.8.8.8).

#include "tests/support/netns.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace qf::test {

class RoutesNet {
 public:
  RoutesNet();

  NetNs client{"rtc"};
  NetNs router{"rtr"};
  NetNs gateway{"rtg"};

  // The interface index of a device of the client namespace.
  std::uint32_t ifindex(const std::string& dev) const;
  // `ip -j route get <to>` in the client namespace: {"dev", "gateway", ...}.
  nlohmann::json route_get(const std::string& to) const;
  // The device and next hop ("dev via") the kernel picks for `to`.
  std::string path_to(const std::string& to) const;
  // `ip -4 route show` of the client namespace.
  std::string routes_v4() const;

  // The simulated host in mirror mode with the system DNS servers given.
  nlohmann::json host_json(const nlohmann::json& dns_v4 = {"192.168.1.1", "8.8.8.8"}) const;
};

}  // namespace qf::test
