#pragma once
// Test support: real resolvers for the routing fixture (routes_net.hpp).
// dnsmasq (started here, never a system service) answers the built-in probe
// name and "probe.test":
//   outside  in the router namespace on 192.168.1.1, 8.8.8.8 and 9.9.9.9 (the
//            system DNS servers of "Ethernet");
//   company  in the gateway namespace on 10.0.0.53, behind "Quillfern";
//   LAN      (start_lan) in the router namespace on an address of its own,
//            answering with kLanAnswer instead: a LAN host that takes a
//            company address.
// `dig` in the client namespace is the independent client.

#include "tests/support/routes_net.hpp"

#include <string>

namespace qf::test {

inline constexpr const char* kProbeAnswer = "198.51.100.9";
inline constexpr const char* kLanAnswer = "198.51.100.66";

class DnsServers {
 public:
  explicit DnsServers(const RoutesNet& net);
  ~DnsServers();
  DnsServers(const DnsServers&) = delete;
  DnsServers& operator=(const DnsServers&) = delete;

  void start_company();
  void stop_company();
  // A resolver on the LAN side at `addr` (added to the router's loopback).
  void start_lan(const std::string& addr);
  // True when `dig` from the client namespace gets the probe answer from
  // `server` for `name` (one try, one second).
  bool answers(const std::string& server, const std::string& name = "probe.test", const std::string& flags = "") const;
  // What `dig +short` from the client namespace prints for `name` asked of
  // `server` (one try, one second), trimmed.
  std::string answer(const std::string& server, const std::string& name = "probe.test") const;

 private:
  void start(const NetNs& ns, const std::string& listen, const std::string& pid_file,
             const std::string& reply = kProbeAnswer);
  void stop(const std::string& pid_file);
  const RoutesNet& net_;
  std::string outside_pid_;
  std::string company_pid_;
  std::string lan_pid_;
};

}  // namespace qf::test
