// A running qf-node under garbage: 100,000 random datagrams, truncations and
// bit flips of real captured packets, sent at its port from a stranger's
// address while a ping crosses the mesh. Every ping is answered, the node
// counts the drops in mesh0.json and its memory stays flat.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <vector>

#include "mesh0/crypto/keys.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/node_process.hpp"

namespace qf::mesh0 {
namespace {

namespace fs = std::filesystem;
using qf::test::NetNs;
using qf::test::slurp;
using qf::test::spawn_in;
using qf::test::stop;
using qf::test::wait_for;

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

// A named counter of the UDP line of /proc/net/snmp in the namespace.
std::uint64_t udp_snmp(const NetNs& ns, const std::string& name) {
  std::istringstream in(ns.exec_out("cat /proc/net/snmp"));
  std::string names, values, line;
  while (std::getline(in, line)) {
    if (!line.starts_with("Udp:")) continue;
    if (names.empty()) names = line;
    else values = line;
  }
  std::istringstream n(names), v(values);
  std::string key, value;
  while (n >> key && v >> value)
    if (key == name) return std::strtoull(value.c_str(), nullptr, 10);
  return 0;
}

std::uint64_t nft_packets(const NetNs& ns) {
  std::smatch m;
  const std::string out = ns.exec_out("nft list table inet qfgarbage");
  return std::regex_search(out, m, std::regex("packets (\\d+)")) ? std::stoull(m[1]) : 0;
}

// The drops of mesh0.json that garbage can land in.
std::uint64_t drops_of(const nlohmann::json& st) {
  std::uint64_t sum = 0;
  for (const char* k : {"unknown_inbound", "rejected_handshakes", "replayed_inits", "handshake_rate_drops",
                        "decrypt_failed", "replay_dropped", "relay_bad_header", "relay_dropped", "relay_refused"})
    if (st.contains(k) && st[k].is_number_unsigned()) sum += st[k].get<std::uint64_t>();
  return sum;
}

// The node's status once written after `since` (seconds of the wall clock).
nlohmann::json status_after(const fs::path& dir, std::int64_t since) {
  nlohmann::json st;
  wait_for(
      [&] {
        st = nlohmann::json::parse(slurp(dir / "mesh0.json"), nullptr, false);
        return st.is_object() && st["updated_at"].get<std::int64_t>() > since;
      },
      60);
  return st;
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

std::int64_t wall_secs() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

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
      fmt::format("python3 {} flood 192.168.78.3 192.168.78.1 51820 {} {{}} {{}} >{{}}", kFlood, caps.string());
  // A first round, so that every buffer the node keeps is grown before measuring.
  ASSERT_EQ(n2.exec(fmt::format(fmt::runtime(flood_cmd), 10000, 1, (root / "warm.out").string())), 0);
  ASSERT_EQ(n1.exec("nft 'add table inet qfgarbage { chain in { type filter hook input priority 0; "
                    "ip saddr 192.168.78.3 udp dport 51820 counter; }; }'"),
            0);
  const std::int64_t t_before = wall_secs();
  const nlohmann::json before = status_after(d1, t_before);
  const std::uint64_t rss_before = rss_kib(p1), rcvbuf_before = udp_snmp(n1, "RcvbufErrors");
  ASSERT_GT(rss_before, 0u);

  const fs::path ping_log = root / "ping.log";
  const pid_t ping = spawn_in(n1, "ping", "-i 0.2 -W 2 10.78.0.2", ping_log);
  ::usleep(500000);
  const fs::path out = root / "flood.out";
  ASSERT_EQ(n2.exec(fmt::format(fmt::runtime(flood_cmd), 100000, 2, out.string())), 0);
  ::usleep(1000000);
  ::kill(ping, SIGINT);
  ::waitpid(ping, nullptr, 0);

  std::smatch m;
  const std::string ping_text = slurp(ping_log), flood_text = slurp(out);
  ASSERT_TRUE(std::regex_search(ping_text, m, std::regex("(\\d+) packets transmitted, (\\d+) received"))) << ping_text;
  const int transmitted = std::stoi(m[1]), received = std::stoi(m[2]);
  EXPECT_GE(transmitted, 5);
  // Answered throughout: never five pings in a row (a second) unanswered, and
  // answers up to the end. How many a flood takes with it when the socket
  // overflows depends on the machine's speed, so the share lost is bounded
  // loosely (the one in flight when stopped may be missing too).
  std::vector<int> answered;
  const std::regex reply("icmp_seq=(\\d+) ");
  for (auto it = std::sregex_iterator(ping_text.begin(), ping_text.end(), reply); it != std::sregex_iterator(); ++it) {
    answered.push_back(std::stoi((*it)[1]));
  }
  ASSERT_FALSE(answered.empty()) << ping_text;
  int previous = 0;
  for (int seq : answered) {
    EXPECT_LE(seq - previous, 5) << "no answer after icmp_seq=" << previous << "\n" << ping_text;
    previous = seq;
  }
  EXPECT_GE(answered.back(), transmitted - 2) << ping_text;
  EXPECT_GE(received * 4, transmitted * 3) << ping_text;
  ASSERT_TRUE(std::regex_search(flood_text, m, std::regex("sent=(\\d+) empty=(\\d+)"))) << flood_text;
  const std::uint64_t empty = std::stoull(m[2]);  // counted like any other

  // Every datagram the node's socket took is counted as a drop.
  const std::uint64_t arrived = nft_packets(n1);
  const std::uint64_t overflowed = udp_snmp(n1, "RcvbufErrors") - rcvbuf_before;
  ASSERT_GE(arrived, 100000u - 100u);  // the veth loses nothing to speak of
  const std::uint64_t taken = arrived - std::min(arrived, overflowed);
  // The status is rewritten every few seconds: wait up to 20 s for the count.
  nlohmann::json after;
  bool counted = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!counted && std::chrono::steady_clock::now() < deadline) {
    after = status_after(d1, wall_secs());
    counted = drops_of(after) - drops_of(before) >= taken;
  }
  EXPECT_TRUE(counted) << "counted " << drops_of(after) - drops_of(before) << " of " << taken << " (" << overflowed
                       << " overflowed the socket, " << empty << " of them empty)\n"
                       << after.dump();
  EXPECT_EQ(after["peers"].size(), 1u);
  EXPECT_EQ(after["peers"][0]["endpoint"], "192.168.78.2:51820");

  const std::uint64_t rss_after = rss_kib(p1);
  EXPECT_LE(rss_after, rss_before + rss_before / 20)
      << "RSS " << rss_before << " KiB before, " << rss_after << " KiB after";
  EXPECT_EQ(n1.exec("ping -c 3 -i 0.2 -W 1 10.78.0.2 >/dev/null"), 0);
  nodes.pids.clear();
  EXPECT_EQ(stop(p1), 0);
  EXPECT_EQ(stop(p2), 0);
  fs::remove_all(root);
}

}  // namespace
}  // namespace qf::mesh0
