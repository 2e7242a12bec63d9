// A running qf-node under garbage: 100,000 random datagrams, truncations and
// bit flips of real captured packets, sent at its port from a stranger's
// address while pings cross the mesh. The pings go on being answered, every
// datagram is accounted for (shed by the kernel, or counted as a drop in
// mesh0.json) and the node's memory stays flat.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>
#include <vector>

#include "mesh0/crypto/keys.hpp"
#include "tests/support/kernel_counters.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/node_process.hpp"

namespace qf::mesh0 {
namespace {

namespace fs = std::filesystem;
using qf::test::NetNs;
using qf::test::slurp;
using qf::test::spawn_in;
using qf::test::status_after;
using qf::test::stop;
using qf::test::wait_for;
using qf::test::wall_secs;

const std::string kFlood = std::string(QF_SOURCE_DIR) + "/tests/mesh0/engine/garbage_flood.py";

fs::path write_node(const fs::path& root, int id, const std::string& priv, const std::string& peer_pub) {
  const fs::path dir = root / fmt::format("n{}", id);
  fs::create_directories(dir);
  std::ofstream(dir / "wg.key") << priv << "\n";
  std::ofstream(dir / "node.toml") << fmt::format(
      "node_id = {0}\nrole = \"client\"\n[underlay]\nkind = \"mesh0\"\ninterface = \"qfg0\"\nlisten_port = 51820\n"
      "vtep_ip = \"10.78.0.{0}\"\nprivate_key_file = \"{1}\"\n"
      "[[underlay.peers]]\nnode_id = {2}\npublic_key = \"{3}\"\nendpoint = \"192.168.78.{2}:51820\"\n"
      "vtep_ip = \"10.78.0.{2}\"\n",
      id, (dir / "wg.key").string(), 3 - id, peer_pub);
  return dir;
}

std::uint64_t rss_kib(pid_t pid) {
  std::ifstream f(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with("VmRSS:")) return std::strtoull(line.c_str() + 6, nullptr, 10);
  return 0;
}

// The drops of mesh0.json that garbage can land in.
std::uint64_t drops_of(const nlohmann::json& st) {
  std::uint64_t sum = 0;
  for (const char* k : {"unknown_inbound", "rejected_handshakes", "replayed_inits", "handshake_rate_drops",
                        "decrypt_failed", "replay_dropped", "relay_bad_header", "relay_dropped", "relay_refused"})
    if (st.contains(k) && st[k].is_number_unsigned()) sum += st[k].get<std::uint64_t>();
  return sum;
}

// Ends the programs still listed when the test leaves early (a failed
// assertion), so no node outlives its namespace.
struct Reaper {
  std::vector<pid_t> pids;
  ~Reaper() {
    for (pid_t p : pids) {
      ::kill(p, SIGKILL);
      ::waitpid(p, nullptr, 0);
    }
  }
};

TEST(GarbageTrafficNetns, PingsAnsweredDropsCountedMemoryFlat) {
  QF_REQUIRE_ROOT();
  NetNs n1("garb1"), n2("garb2");
  const std::string a_if = fmt::format("qg{}a", ::getpid() % 100000), b_if = fmt::format("qg{}b", ::getpid() % 100000);
  qf::test::veth_link(n1, a_if, "192.168.78.1/24", n2, b_if, "192.168.78.2/24");
  ASSERT_EQ(n2.exec(fmt::format("ip addr add 192.168.78.3/24 dev {}", b_if)), 0);
  const fs::path root = fs::temp_directory_path() / fmt::format("qf-garbage-{}", ::getpid());
  fs::remove_all(root);
  auto k1 = keypair_generate(), k2 = keypair_generate();
  ASSERT_TRUE(k1 && k2);
  const fs::path d1 = write_node(root, 1, k1->second, k2->first), d2 = write_node(root, 2, k2->second, k1->first);
  const std::string bin = std::string(QF_BIN_DIR) + "/qf-node";
  const pid_t p1 = spawn_in(n1, bin, (d1 / "node.toml").string(), root / "n1.log");
  const pid_t p2 = spawn_in(n2, bin, (d2 / "node.toml").string(), root / "n2.log");
  Reaper nodes{{p1, p2}};
  ASSERT_TRUE(wait_for([&] { return n1.exec("ping -c 1 -W 1 10.78.0.2 >/dev/null") == 0; }, 60))
      << slurp(root / "n1.log") << slurp(root / "n2.log");

  // Real packets of node 1, captured on node 2's side while a ping runs.
  const fs::path caps = root / "captured.hex";
  const pid_t capture =
      spawn_in(n2, "python3", fmt::format("{} capture {} 192.168.78.1 {} 16 20", kFlood, b_if, caps.string()),
               root / "capture.log");
  ASSERT_TRUE(wait_for([&] { return fs::exists(caps.string() + ".ready"); }, 60)) << slurp(root / "capture.log");
  EXPECT_EQ(n1.exec("ping -c 20 -i 0.1 -W 1 10.78.0.2 >/dev/null"), 0);
  int capture_status = -1;
  ::waitpid(capture, &capture_status, 0);
  ASSERT_FALSE(slurp(caps).empty()) << slurp(root / "capture.log");
  const std::string flood_cmd =
      fmt::format("python3 {} flood 192.168.78.3 192.168.78.1 51820 {} {{}} {{}} {{}} >{{}}", kFlood, caps.string());
  // A first round, so that every buffer the node keeps is grown before measuring.
  ASSERT_EQ(n2.exec(fmt::format(fmt::runtime(flood_cmd), 10000, 1, "", (root / "warm.out").string())), 0);
  ASSERT_EQ(n1.exec("nft 'add table inet qfgarbage { counter garbage {}; chain in { type filter hook input priority 0; "
                    "ip saddr 192.168.78.3 udp dport 51820 counter name garbage; }; }'"),
            0);
  const nlohmann::json before = status_after(d1, wall_secs());
  ASSERT_TRUE(before.is_object()) << slurp(root / "n1.log");
  const std::uint64_t rss_before = rss_kib(p1), shed_before = qf::test::snmp_counter(n1, "Udp", "InErrors");
  const std::uint64_t link_before =
      qf::test::link_dropped(n1, a_if) + qf::test::link_dropped(n2, b_if) + qf::test::backlog_dropped();
  ASSERT_GT(rss_before, 0u);

  // Pings from node 1 while the garbage comes: one counts when it was sent
  // and answered with the flood on; the flood goes on until three have.
  const fs::path out = root / "flood.out", enough = root / "pings.enough";
  std::atomic<bool> flooding{true};
  std::atomic<int> answered_during{0};
  std::thread pinger([&] {
    while (flooding) {
      const bool ok = n1.exec("ping -c 1 -W 5 10.78.0.2 >/dev/null") == 0;
      if (ok && flooding && ++answered_during == 3) std::ofstream{enough};
    }
  });
  const int flood_rc = n2.exec(fmt::format(fmt::runtime(flood_cmd), 100000, 2, enough.string(), out.string()));
  flooding = false;
  pinger.join();
  ASSERT_EQ(flood_rc, 0) << slurp(out);
  EXPECT_GE(answered_during, 3) << "live traffic stopped under the garbage\n" << slurp(root / "n1.log");

  std::smatch m;
  const std::string flood_text = slurp(out);
  ASSERT_TRUE(std::regex_search(flood_text, m, std::regex("sent=(\\d+) empty=(\\d+)"))) << flood_text;
  const std::uint64_t sent = std::stoull(m[1]), empty = std::stoull(m[2]);  // empty ones are counted like any other

  // Every datagram sent reached node 1's input or was shed on the link, and
  // every one its socket took is counted as a drop.
  const std::uint64_t arrived = qf::test::nft_packets(n1, "qfgarbage", "garbage");
  const std::uint64_t link_shed =
      qf::test::link_dropped(n1, a_if) + qf::test::link_dropped(n2, b_if) + qf::test::backlog_dropped() - link_before;
  EXPECT_GE(sent, 100000u);
  EXPECT_LE(sent - std::min(sent, arrived), link_shed) << "lost without a count: " << arrived << " of " << sent;
  const std::uint64_t overflowed = qf::test::snmp_counter(n1, "Udp", "InErrors") - shed_before;
  const std::uint64_t taken = arrived - std::min(arrived, overflowed);
  // The status is rewritten every few seconds.
  nlohmann::json after;
  const bool counted = wait_for(
      [&] {
        after = status_after(d1, wall_secs());
        return drops_of(after) - drops_of(before) >= taken;
      },
      120);
  std::printf(
      "%llu garbage datagrams: %llu reached node 1 (%llu shed on the link), %llu shed by its socket, %llu "
      "counted; %d pings answered during it\n",
      static_cast<unsigned long long>(sent), static_cast<unsigned long long>(arrived),
      static_cast<unsigned long long>(link_shed), static_cast<unsigned long long>(overflowed),
      static_cast<unsigned long long>(drops_of(after) - drops_of(before)), answered_during.load());
  EXPECT_TRUE(counted) << "counted " << drops_of(after) - drops_of(before) << " of " << taken << " (" << overflowed
                       << " overflowed the socket, " << empty << " of them empty)\n"
                       << after.dump();
  EXPECT_EQ(after["peers"].size(), 1u);
  EXPECT_EQ(after["peers"][0]["endpoint"], "192.168.78.2:51820");

  const std::uint64_t rss_after = rss_kib(p1);
  EXPECT_LE(rss_after, rss_before + rss_before / 20)
      << "RSS " << rss_before << " KiB before, " << rss_after << " KiB after";
  EXPECT_TRUE(wait_for([&] { return n1.exec("ping -c 1 -W 1 10.78.0.2 >/dev/null") == 0; }, 60)) << "answered after";
  nodes.pids.clear();
  EXPECT_EQ(stop(p1), 0);
  EXPECT_EQ(stop(p2), 0);
  fs::remove_all(root);
}

}  // namespace
}  // namespace qf::mesh0
