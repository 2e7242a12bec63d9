// Two qf-node processes in two network namespaces joined by a veth pair:
// the kernel's ping and a TCP transfer cross the mesh adapters, and both
// status files show the session.
#include "mesh0/engine/engine.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/node_process.hpp"
#include "tests/support/node_toml.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace qf::mesh0 {
namespace {

namespace fs = std::filesystem;
using qf::test::NetNs;
using qf::test::sh;
using qf::test::sh_out;
using qf::test::slurp;
using qf::test::TwoNodes;
using qf::test::wait_for;

// A HandshakeInit made by the independent Python peer with node 2's key,
// sent twice from an address that is not node 2's (as a replay would be).
void replay_init_from_elsewhere(const NetNs& ns, const std::string& priv2_b64, const std::string& pub1_b64) {
  std::string py = fmt::format(R"PY(
import base64, socket, struct, subprocess, sys
hexkey = lambda b: base64.b64decode(b).hex()
peer = subprocess.Popen([sys.executable, "{0}/tests/mesh0/crypto/noise_peer.py", "initiator", hexkey("{1}"), hexkey("{2}")],
                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
word, msg = peer.stdout.readline().split()
assert word == "msg1"
peer.kill()
pkt = struct.pack(">BBBBIQ", 1, 1, 0, 0, 4242, 0) + bytes.fromhex(msg)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("192.168.77.3", 0))
for _ in range(2):
    s.sendto(pkt, ("192.168.77.1", 51820))
)PY",
                               QF_SOURCE_DIR, priv2_b64, pub1_b64);
  EXPECT_EQ(ns.exec(fmt::format("python3 -c '{}'", py)), 0);
}

TEST(EngineNetns, TwoNodesCarryPingAndTcpAndPublishStatus) {
  QF_REQUIRE_ROOT();
  NetNs n1("eng1"), n2("eng2");
  std::string a_if = fmt::format("qe{}a", ::getpid() % 100000), b_if = fmt::format("qe{}b", ::getpid() % 100000);
  qf::test::veth_link(n1, a_if, "192.168.77.1/24", n2, b_if, "192.168.77.2/24");
  TwoNodes nodes("engine-netns", n1, "192.168.77.1", n2, "192.168.77.2");
  ASSERT_FALSE(nodes.key(1).priv.empty() || nodes.key(2).priv.empty());
  const fs::path& root = nodes.root();
  nodes.start(nodes.toml(1).vtep_net("10.77.0"), nodes.toml(2).vtep_net("10.77.0"));

  bool pinged = wait_for([&] { return n1.exec("ping -c 1 -W 1 10.77.0.2 >/dev/null") == 0; }, 60);
  EXPECT_TRUE(pinged) << nodes.logs();
  if (pinged) {
    EXPECT_EQ(n1.exec("ping -c 5 -i 0.2 -W 1 10.77.0.2 >/dev/null"), 0);
    auto copy = qf::test::tcp_copy(n1, n2, "10.77.0.2", 5001, 4000000, 60, root);
    EXPECT_EQ(copy.send_rc, 0);
    EXPECT_EQ(copy.sent_sum, copy.got_sum);
  }
  // A replayed HandshakeInit from elsewhere neither cuts nor moves node 1's session.
  n2.exec(fmt::format("ip addr add 192.168.77.3/24 dev {}", b_if));
  replay_init_from_elsewhere(n2, nodes.key(2).priv, nodes.key(1).pub);
  EXPECT_EQ(n1.exec("ping -c 3 -i 0.2 -W 1 10.77.0.2 >/dev/null"), 0);
  auto replayed_at = std::chrono::system_clock::now();
  // Both status files name the session, its counters and the endpoint.
  for (auto [dir, ep] :
       {std::pair{nodes.dir(1), "192.168.77.2:51820"}, std::pair{nodes.dir(2), "192.168.77.1:51820"}}) {
    nlohmann::json st;
    bool ok = wait_for(
        [&] {
          auto text = slurp(dir / "mesh0.json");
          if (text.empty()) return false;
          st = nlohmann::json::parse(text, nullptr, false);
          if (!st.is_object() || st["peers"].size() != 1) return false;
          auto at = std::chrono::system_clock::time_point(std::chrono::seconds(st["updated_at"].get<std::int64_t>()));
          if (at < replayed_at) return false;
          const auto& q = st["peers"][0];
          return q["tx_bytes"].get<std::uint64_t>() + q["rx_bytes"].get<std::uint64_t>() > 4000000;
        },
        60);
    EXPECT_TRUE(ok) << st.dump();
    if (!ok) continue;
    const auto& p = st["peers"][0];
    EXPECT_EQ(p["endpoint"], ep);
    EXPECT_EQ(p["path"], "direct");
    EXPECT_FALSE(p["last_handshake_secs"].is_null());
    EXPECT_GT(p["rx_bytes"].get<std::uint64_t>(), 0u);
    EXPECT_EQ(st["interface"], "qfm0");
    EXPECT_EQ(st["quic"], nullptr);
  }
  EXPECT_EQ(nodes.stop(1), 0);
  EXPECT_EQ(nodes.stop(2), 0);
}

// qf-node writes its status file into the folder of its key file as that
// folder was at start: swapped for a link while the node runs, the file goes
// on into the folder it opened (now under another name), and nothing appears
// in the link's target.
TEST(EngineNetns, StatusFolderSwappedForALinkKeepsTheFileInTheFolderOpened) {
  QF_REQUIRE_ROOT();
  NetNs ns("stswap");
  const fs::path root = fs::temp_directory_path() / fmt::format("qf-status-swap-{}", ::getpid());
  fs::create_directories(root / "state");
  fs::create_directories(root / "target");
  const auto key = qf::test::node_key(), peer = qf::test::node_key();
  std::ofstream(root / "state/wg.key") << key.priv << "\n";
  std::ofstream(root / "node.toml")
      << qf::test::NodeToml(1).peer(2, peer.pub, "192.0.2.2:51820").text(root / "state/wg.key");
  const pid_t node =
      qf::test::spawn_in(ns, std::string(QF_BIN_DIR) + "/qf-node", (root / "node.toml").string(), root / "node.log");
  EXPECT_TRUE(qf::test::status_after(root / "state", 0).is_object()) << slurp(root / "node.log");
  fs::rename(root / "state", root / "moved");
  fs::create_directory_symlink(root / "target", root / "state");
  const std::int64_t swapped = qf::test::wall_secs();
  const auto after = qf::test::status_after(root / "moved", swapped);
  EXPECT_TRUE(after.is_object() && after.value("updated_at", std::int64_t{0}) > swapped) << slurp(root / "node.log");
  EXPECT_TRUE(fs::is_empty(root / "target"));
  EXPECT_EQ(qf::test::stop(node), 0) << slurp(root / "node.log");
  fs::remove_all(root);
}

// Counts, in the namespace, mesh datagrams arriving at port 51820: all of
// them, and those that start with the camouflage shell (long header byte,
// version 1).
void count_mesh_datagrams(const NetNs& ns) {
  ASSERT_EQ(ns.exec("nft -f - <<'EOF'\n"
                    "table inet qfobfs {\n chain in {\n  type filter hook input priority 0;\n"
                    "  udp dport 51820 @th,64,40 0xc000000001 counter\n  udp dport 51820 counter\n }\n}\nEOF"),
            0);
}

std::vector<std::uint64_t> mesh_datagram_counts(const NetNs& ns) {
  std::string out = ns.exec_out("nft list table inet qfobfs");
  std::vector<std::uint64_t> counts;
  for (std::size_t at = out.find("packets "); at != std::string::npos; at = out.find("packets ", at + 1))
    counts.push_back(std::stoull(out.substr(at + 8)));
  return counts;
}

TEST(EngineNetns, CamouflagedNodesCarryPingAndTcpInsideTheShell) {
  QF_REQUIRE_ROOT();
  NetNs n1("obf1"), n2("obf2");
  std::string a_if = fmt::format("qo{}a", ::getpid() % 100000), b_if = fmt::format("qo{}b", ::getpid() % 100000);
  qf::test::veth_link(n1, a_if, "192.168.78.1/24", n2, b_if, "192.168.78.2/24");
  count_mesh_datagrams(n2);
  TwoNodes nodes("engine-obfs", n1, "192.168.78.1", n2, "192.168.78.2");
  ASSERT_FALSE(nodes.key(1).priv.empty() || nodes.key(2).priv.empty());
  const fs::path& root = nodes.root();
  nodes.start(nodes.toml(1).vtep_net("10.77.0").underlay("obfs = \" quic \""),
              nodes.toml(2).vtep_net("10.77.0").underlay("obfs = \"quic\""));
  bool pinged = wait_for([&] { return n1.exec("ping -c 1 -W 1 10.77.0.2 >/dev/null") == 0; }, 60);
  EXPECT_TRUE(pinged) << nodes.logs();
  if (pinged) {
    // Full-size packets too: the tunnel MTU leaves room for the shell.
    EXPECT_EQ(n1.exec("ping -c 3 -i 0.2 -W 1 -M do -s 1325 10.77.0.2 >/dev/null"), 0);
    auto copy = qf::test::tcp_copy(n1, n2, "10.77.0.2", 5001, 1000000, 60, root);
    EXPECT_EQ(copy.send_rc, 0);
    EXPECT_EQ(copy.sent_sum, copy.got_sum);
  }
  auto counts = mesh_datagram_counts(n2);
  ASSERT_EQ(counts.size(), 2u);
  EXPECT_GT(counts[1], 0u);
  EXPECT_EQ(counts[0], counts[1]);  // every datagram node 2 received was shelled
  EXPECT_NE(slurp(nodes.log(1)).find("mesh0 流量伪装已启用"), std::string::npos);
  EXPECT_EQ(nodes.stop(1), 0);
  EXPECT_EQ(nodes.stop(2), 0);
}

}  // namespace
}  // namespace qf::mesh0
