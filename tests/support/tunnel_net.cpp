/*
 * Builds a four-namespace network for client tunnel runs and manages the processes on it: a
 * qf-node acting as the gateway and two dnsmasq resolvers, each started on request and stopped by
 * the destructor. Their files live in a per-process folder named after the client namespace. The
 * constructor wires the veth links, addresses and routes. gateway_start() must be given the
 * client's id, key and mesh address before the client can reach the gateway, and resolvers_start()
 * returns only after the outside resolver answers or its wait fails. The query methods read the
 * client namespace's routes, while connect_config() and host_json() describe this network as JSON.
 */
#include "tests/support/tunnel_net.hpp"

#include "client/dns/dns_takeover.hpp"
#include "tests/support/node_process.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace qf::test {
namespace fs = std::filesystem;

TunnelNet::TunnelNet()
    : dir_(fs::temp_directory_path() / fmt::format("qf-tunnel-net-{}-{}", ::getpid(), client.name())),
      gateway_key_(node_key()) {
  fs::create_directories(dir_);
  veth_link(client, "Ethernet", "192.168.1.2/24", router, "lan", "192.168.1.1/24");
  veth_link(router, "wan", "203.0.113.1/24", gateway, "wan", "203.0.113.5/24");
  veth_link(gateway, "office", "10.78.0.1/24", company, "office", "10.78.0.9/24");
  // Each failing setup command is a test failure naming the namespace and the command, but setup
  // goes on with the rest.
  const auto must = [](const NetNs& ns, const std::string& cmd) {
    EXPECT_EQ(ns.exec(cmd), 0) << ns.name() << ": " << cmd;
  };
  must(client, "ip route add default via 192.168.1.1 dev Ethernet metric 25");
  must(router, "ip addr add 9.9.9.9/32 dev lo");
  must(router, "ip addr add 198.51.100.7/32 dev lo");
  // Forwarding on the router and the gateway lets traffic cross between their links instead of
  // stopping at them.
  must(router, "sysctl -qw net.ipv4.ip_forward=1");
  must(gateway, "ip route add default via 203.0.113.1");
  must(gateway, "sysctl -qw net.ipv4.ip_forward=1");
  must(company, "ip addr add 10.78.0.53/24 dev office");
  must(company, "ip route add default via 10.78.0.1");
}

TunnelNet::~TunnelNet() {
  if (gateway_pid_ > 0) stop(gateway_pid_);
  // Each resolver is stopped by the pid dnsmasq wrote into its file; a missing or empty file skips
  // the kill, and the file is removed either way.
  for (const auto& pid_file : resolver_pids_) {
    auto pid = sh_out("cat " + pid_file + " 2>/dev/null");
    if (!pid.empty()) sh("kill " + pid);
    fs::remove(pid_file);
  }
  std::error_code ec;
  // The error code is ignored so that a failed removal does not throw from the destructor.
  fs::remove_all(dir_, ec);
}

void TunnelNet::gateway_start(int client_id, const std::string& client_pub, const std::string& client_vtep) {
  const fs::path key = dir_ / "gw.key";
  std::ofstream(key) << gateway_key_.priv << "\n";
  const fs::path toml = dir_ / "gateway.toml";
  // The gateway's mesh address also serves as its BGP router id.
  std::ofstream(toml) << fmt::format(
      "node_id = {}\n[underlay]\nkind = \"mesh0\"\ninterface = \"qfgw0\"\nlisten_port = 51820\n"
      "vtep_ip = \"{}\"\nvtep_prefix_len = 24\nprivate_key_file = \"{}\"\n"
      "[[underlay.peers]]\nnode_id = {}\npublic_key = \"{}\"\nvtep_ip = \"{}\"\n"
      "[bgp]\nasn = 65001\nrouter_id = \"{}\"\n",
      kGatewayId, kGatewayVtep, key.string(), client_id, client_pub, client_vtep, kGatewayVtep);
  // The gateway is a machine of its own: it never shares the simulated host
  // of the client under test.
  gateway_pid_ = spawn_in(gateway, "env -u QF_WINSIM_DIR " + std::string(QF_BIN_DIR) + "/qf-node", toml.string(),
                          dir_ / "gateway.log");
}

void TunnelNet::resolvers_start() {
  const auto start = [&](const NetNs& ns, const std::string& listen) {
    // Pid files are numbered by the count of resolvers started so far, so the router's is
    // dnsmasq-0.pid and the company's is dnsmasq-1.pid.
    resolver_pids_.push_back((dir_ / fmt::format("dnsmasq-{}.pid", resolver_pids_.size())).string());
    // dnsmasq puts itself in the background and leaves its pid in the file.
    EXPECT_EQ(ns.exec(fmt::format("dnsmasq -C /dev/null --no-resolv --no-hosts --bind-interfaces {} "
                                  "--address=/{}/198.51.100.9 --user=root --pid-file={}",
                                  listen, client::kDnsProbeName, resolver_pids_.back())),
              0);
  };
  start(router, "--listen-address=192.168.1.1 --listen-address=9.9.9.9");
  start(company, "--listen-address=10.78.0.53");
  const auto probe = fmt::format("dig +short +time=1 +tries=1 @9.9.9.9 {} A | grep -q .", client::kDnsProbeName);
  EXPECT_TRUE(wait_for([&] { return router.exec(probe) == 0; }, 60)) << "the outside resolver does not answer";
}

std::string TunnelNet::gateway_log() const { return slurp(dir_ / "gateway.log"); }

nlohmann::json TunnelNet::connect_config(bool full_tunnel) const {
  return {{"connect",
           {{"gateway",
             {{"member_id", 7},
              {"node_id", 70},
              {"node_name", "gw-seven"},
              {"wire_node_id", kGatewayId},
              {"public_key", gateway_key_.pub},
              {"endpoint", kEndpoint},
              {"endpoint_v6", ""},
              {"vtep_ip", kGatewayVtep}}},
            {"routes", {"10.78.0.0/24"}},
            {"dns", {kCompanyDns}},
            {"full_tunnel", full_tunnel}}}};
}

nlohmann::json TunnelNet::route_get(const std::string& to) const {
  auto j = nlohmann::json::parse(client.exec_out("ip -j route get " + to), nullptr, false);
  return j.is_array() && !j.empty() ? j[0] : nlohmann::json::object();
}

std::string TunnelNet::path_to(const std::string& to) const {
  auto r = route_get(to);
  auto via = r.value("gateway", std::string());
  return r.value("dev", std::string()) + (via.empty() ? "" : " " + via);
}

std::string TunnelNet::routes_v4() const { return client.exec_out("ip -4 route show"); }
std::string TunnelNet::routes_v6() const { return client.exec_out("ip -6 route show"); }

nlohmann::json TunnelNet::host_json() const {
  return {{"mode", "mirror"},
          {"interfaces",
           {{{"alias", "Ethernet"}, {"metric_v4", 25}, {"dns_v4", {kSystemDns}}},
            {{"alias", "Quillfern"}, {"metric_v4", 5}}}}};
}

}  // namespace qf::test
