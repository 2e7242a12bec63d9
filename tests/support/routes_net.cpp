/*
 * Builds the three-namespace routing network in the constructor and reads the client namespace's
 * kernel state back through the JSON output of the ip tool; every query runs in the client
 * namespace.
 */
#include "tests/support/routes_net.hpp"

#include <fmt/format.h>

namespace qf::test {

RoutesNet::RoutesNet() {
  veth_link(client, "Ethernet", "192.168.1.2/24", router, "lan", "192.168.1.1/24");
  veth_link(client, "Quillfern", "10.77.0.2/24", gateway, "mesh", "10.77.0.1/24");
  // The router's loopback holds the gateway endpoint and both DNS server addresses, so the client
  // reaches each of them through its default route over the LAN link.
  for (auto cmd : {"ip addr add 192.168.1.254/24 dev lan", "ip addr add 203.0.113.5/32 dev lo",
                   "ip addr add 8.8.8.8/32 dev lo", "ip addr add 9.9.9.9/32 dev lo"}) {
    EXPECT_EQ(router.exec(cmd), 0) << cmd;
  }
  EXPECT_EQ(gateway.exec("ip addr add 10.0.0.53/8 dev lo"), 0);
  EXPECT_EQ(client.exec("ip route add default via 192.168.1.1 dev Ethernet metric 25"), 0);
}

std::uint32_t RoutesNet::ifindex(const std::string& dev) const {
  auto j = nlohmann::json::parse(client.exec_out("ip -j link show " + dev), nullptr, false);
  // Unparsable output or an unknown device yields 0.
  if (!j.is_array() || j.empty()) return 0;
  return j[0].value("ifindex", 0u);
}

nlohmann::json RoutesNet::route_get(const std::string& to) const {
  auto j = nlohmann::json::parse(client.exec_out("ip -j route get " + to), nullptr, false);
  return j.is_array() && !j.empty() ? j[0] : nlohmann::json::object();
}

std::string RoutesNet::path_to(const std::string& to) const {
  auto r = route_get(to);
  auto via = r.value("gateway", std::string());
  return r.value("dev", std::string()) + (via.empty() ? "" : " " + via);
}

std::string RoutesNet::routes_v4() const { return client.exec_out("ip -4 route show"); }

nlohmann::json RoutesNet::host_json(const nlohmann::json& dns_v4) const {
  return {
      {"mode", "mirror"},
      {"interfaces",
       {{{"alias", "Ethernet"}, {"metric_v4", 25}, {"dns_v4", dns_v4}}, {{"alias", "Quillfern"}, {"metric_v4", 5}}}}};
}

}  // namespace qf::test
