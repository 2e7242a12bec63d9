#pragma once
// Test support: the network of a client tunnel run, four namespaces.
//
//   client                  router                      gateway                   company
//   "Ethernet" 192.168.1.2  lan 192.168.1.1             wan 203.0.113.5           office 10.78.0.9
//   default via .1.1        wan 203.0.113.1             office 10.78.0.1          and 10.78.0.53
//                           lo 9.9.9.9 (system DNS),    qf-node on "qfgw0",       default via 10.78.0.1
//                           198.51.100.7 (outside)      mesh 10.77.0.1/24
//
// The router and the gateway forward. The gateway's qf-node listens on
// 203.0.113.5:51820 and knows the client as its one peer once
// gateway_start() was called with the client's key; the client's own tunnel
// adapter "Quillfern" is made by the run under test.

#include "tests/support/netns.hpp"
#include "tests/support/node_toml.hpp"

#include <nlohmann/json.hpp>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace qf::test {

class TunnelNet {
 public:
  static constexpr const char* kEndpoint = "203.0.113.5:51820";
  static constexpr const char* kGatewayVtep = "10.77.0.1";
  static constexpr const char* kCompanyHost = "10.78.0.9";
  static constexpr const char* kCompanyDns = "10.78.0.53";
  static constexpr const char* kSystemDns = "9.9.9.9";
  static constexpr const char* kOutside = "198.51.100.7";
  static constexpr int kGatewayId = 1007;

  TunnelNet();
  ~TunnelNet();
  TunnelNet(const TunnelNet&) = delete;
  TunnelNet& operator=(const TunnelNet&) = delete;

  NetNs client{"tnc"};
  NetNs router{"tnr"};
  NetNs gateway{"tng"};
  NetNs company{"tno"};

  const NodeKey& gateway_key() const { return gateway_key_; }
  // The test controller's /config for exit 7 ("gw-seven"): this gateway,
  // routes 10.78.0.0/24, company DNS 10.78.0.53.
  nlohmann::json connect_config(bool full_tunnel) const;
  // Starts qf-node in the gateway namespace with the client (node id, public
  // key, mesh address) as its one peer, outside the simulated host's folder.
  void gateway_start(int client_id, const std::string& client_pub, const std::string& client_vtep);
  std::string gateway_log() const;

  // dnsmasq (started here, never a system service) answering the built-in
  // probe name: outside on 192.168.1.1 and 9.9.9.9 in the router namespace,
  // the company's on 10.78.0.53. Stopped with the fixture.
  void resolvers_start();

  // `ip -j route get <to>` in the client namespace.
  nlohmann::json route_get(const std::string& to) const;
  // "dev" or "dev via" of the kernel's choice for `to`.
  std::string path_to(const std::string& to) const;
  std::string routes_v4() const;
  std::string routes_v6() const;

  // The simulated host in mirror mode: "Ethernet" with the system DNS server,
  // "Quillfern" for the tunnel adapter.
  nlohmann::json host_json() const;

  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  NodeKey gateway_key_;
  pid_t gateway_pid_ = -1;
  std::vector<std::string> resolver_pids_;  // pid files
};

}  // namespace qf::test
