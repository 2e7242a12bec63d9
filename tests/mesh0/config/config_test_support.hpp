#pragma once
// Helpers shared by the node configuration tests.

#include "mesh0/config/node_config.hpp"

#include <cstdlib>
#include <optional>
#include <string>

namespace qf::mesh0::test {

// Sets (or unsets) an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The home directory the tests pin through QF_HOME.
inline constexpr const char* kTestHome = "/srv/qf-test-home";

// Two well-formed key texts.
inline constexpr const char* kKeyA = "mKQ7y2P9xR1cW0aZt4HnS8uVbE3fJ6dLg5iO2kQpYs0=";
inline constexpr const char* kKeyB = "Xg3nB8vR2kP5wQ9tL1mZ7cY4hJ6sD0fA2uE8rT5yW1o=";

inline UnderlayPeer gateway_peer(std::int64_t id = 12, std::string vtep = "100.96.0.1") {
  UnderlayPeer p;
  p.node_id = id;
  p.public_key = kKeyB;
  p.endpoint = "203.0.113.10:51820";
  p.vtep_ip = std::move(vtep);
  return p;
}

// A client configuration that passes every rule.
inline NodeConfig valid_client() {
  NodeConfig c;
  c.node_id = 4107;
  c.node_name = "laptop";
  c.role = "client";
  c.underlay.kind = "mesh0";
  c.underlay.vtep_ip = "100.96.12.7";
  c.underlay.private_key_file = "/srv/qf/mesh/wg.key";
  c.underlay.peers.push_back(gateway_peer());
  return c;
}

// A mesh node configuration (not a client) that passes every rule.
inline NodeConfig valid_node() {
  NodeConfig c;
  c.node_id = 1;
  c.node_name = "gw-sh";
  c.underlay.vtep_ip = "10.255.0.1";
  c.underlay.private_key_file = "/srv/qf/mesh/wg.key";
  c.underlay.peers.push_back(gateway_peer(2, "10.255.0.2"));
  c.bgp.asn = 65001;
  c.bgp.router_id = "10.255.0.1";
  c.bgp.neighbors.push_back({"10.255.0.2", 65002});
  Network n;
  n.vni = 100;
  n.subnet = "192.168.100.0/24";
  n.gateway = "192.168.100.1";
  n.dns = {"192.168.100.53"};
  n.terminals.push_back({"ns1", "veth1", "192.168.100.11/24"});
  c.networks.push_back(n);
  return c;
}

}  // namespace qf::mesh0::test
