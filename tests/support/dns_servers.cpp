/*
 * Starts and stops dnsmasq resolvers in the fixture's namespaces and queries them with dig from
 * the client namespace. Each resolver writes its pid to a file named per process and role, and
 * stop reads that file to end it. The constructor starts the outside and company resolvers and
 * waits for the outside one to answer; the destructor stops all three roles. answer returns dig's
 * trimmed output, while answers only checks whether the probe address appears in it.
 */
#include "tests/support/dns_servers.hpp"

#include "client/dns/dns_takeover.hpp"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace qf::test {
namespace {

// Gives a pid file path unique to the process and the call, e.g. pid 4242's first call with
// "outside" gives /tmp/qf-dnsmasq-4242-0-outside.pid.
std::string pid_file(std::string_view role) {
  static int seq = 0;
  return "/tmp/qf-dnsmasq-" + std::to_string(::getpid()) + "-" + std::to_string(seq++) + "-" + std::string(role) +
         ".pid";
}

}  // namespace

DnsServers::DnsServers(const RoutesNet& net)
    : net_(net), outside_pid_(pid_file("outside")), company_pid_(pid_file("company")), lan_pid_(pid_file("lan")) {
  start(net_.router, "--listen-address=192.168.1.1 --listen-address=8.8.8.8 --listen-address=9.9.9.9", outside_pid_);
  start_company();
  // Polls up to 600 times at 100 ms, about a minute, until the outside resolver gives the probe
  // answer. The constructor returns either way and reports no timeout.
  for (int i = 0; i < 600 && !answers("8.8.8.8"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

DnsServers::~DnsServers() {
  stop(outside_pid_);
  stop(company_pid_);
  stop(lan_pid_);
}

void DnsServers::start_company() {
  start(net_.gateway, "--listen-address=10.0.0.53", company_pid_);
  // dnsmasq backgrounds itself, so a non-empty pid file inside the gateway namespace is taken as
  // the sign it is up. Polls up to 1200 times at 50 ms.
  for (int i = 0; i < 1200 && !net_.gateway.exec_out("cat " + company_pid_ + " 2>/dev/null").size(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void DnsServers::stop_company() { stop(company_pid_); }

void DnsServers::start_lan(const std::string& addr) {
  // The address is added to the loopback first so that dnsmasq has it to listen on.
  EXPECT_EQ(net_.router.exec("ip addr add " + addr + "/32 dev lo"), 0);
  start(net_.router, "--listen-address=" + addr, lan_pid_, kLanAnswer);
  for (int i = 0; i < 1200 && net_.router.exec_out("cat " + lan_pid_ + " 2>/dev/null").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void DnsServers::start(const NetNs& ns, const std::string& listen, const std::string& pid_file,
                       const std::string& reply) {
  // dnsmasq puts itself in the background and leaves its pid in the file.
  ns.exec("dnsmasq -C /dev/null --no-resolv --no-hosts --bind-interfaces " + listen + " --address=/probe.test/" +
          reply + " --address=/" + std::string(client::kDnsProbeName) + "/" + reply +
          " --user=root --pid-file=" + pid_file);
}

void DnsServers::stop(const std::string& pid_file) {
  // A missing or empty pid file means nothing is running; only the file removal follows.
  auto pid = sh_out("cat " + pid_file + " 2>/dev/null");
  while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
  if (!pid.empty()) {
    sh("kill " + pid);
    // Wait until it is gone, so that its port is closed when this returns.
    for (int i = 0; i < 3000 && sh("kill -0 " + pid + " 2>/dev/null") == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // Removing the file makes a repeated stop of the same role do nothing, and lets a later
  // start_company wait for the new pid.
  std::filesystem::remove(pid_file);
}

std::string DnsServers::answer(const std::string& server, const std::string& name) const {
  // With 2>&1, dig's error text lands in the result alongside any answer.
  auto out = net_.client.exec_out("dig +short +time=1 +tries=1 @" + server + " " + name + " A 2>&1");
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

bool DnsServers::answers(const std::string& server, const std::string& name, const std::string& flags) const {
  auto out = net_.client.exec_out("dig +short +time=1 +tries=1 " + flags + " @" + server + " " + name + " A 2>&1");
  // This is a substring test, so extra records or lines in the output do not make it false.
  return out.find(kProbeAnswer) != std::string::npos;
}

}  // namespace qf::test
