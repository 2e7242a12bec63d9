// Two qf-node processes with QUIC legs in two network namespaces: after the
// mutual QuicAnnounce the data packets ride the legs (in each mode and in
// mixed modes), and mesh0.json reports the "quic" object.
#include "mesh0/engine/engine.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/node_process.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace qf::mesh0 {
namespace {

namespace fs = std::filesystem;
using qf::test::NetNs;
using qf::test::slurp;
using qf::test::wait_for;

pid_t spawn_node(const NetNs& ns, const fs::path& toml, const fs::path& log) {
  std::string cmd =
      fmt::format("exec ip netns exec {} {}/qf-node {} >{} 2>&1", ns.name(), QF_BIN_DIR, toml.string(), log.string());
  const char* argv[] = {"/bin/sh", "-c", cmd.c_str(), nullptr};
  pid_t pid = -1;
  posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ);
  return pid;
}

int stop_node(pid_t pid) {
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

fs::path write_node(const fs::path& root, int id, const std::string& quic, const std::string& priv,
                    const std::string& peer_pub, const std::string& peer_ep) {
  fs::path dir = root / fmt::format("n{}", id);
  fs::create_directories(dir);
  std::ofstream(dir / "wg.key") << priv << "\n";
  std::ofstream(dir / "node.toml") << fmt::format(
      "node_id = {0}\nrole = \"client\"\n[underlay]\nkind = \"mesh0\"\ninterface = \"qfm0\"\nlisten_port = 51820\n"
      "quic = \"{5}\"\nvtep_ip = \"10.78.0.{0}\"\nprivate_key_file = \"{1}\"\n"
      "[[underlay.peers]]\nnode_id = {2}\npublic_key = \"{3}\"\nendpoint = \"{4}\"\nvtep_ip = \"10.78.0.{2}\"\n",
      id, (dir / "wg.key").string(), 3 - id, peer_pub, peer_ep, quic);
  return dir;
}

class EngineQuicNetns : public ::testing::TestWithParam<std::pair<const char*, const char*>> {};

TEST_P(EngineQuicNetns, DataRidesTheLegsAndStatusShowsThem) {
  QF_REQUIRE_ROOT();
  const auto [mode1, mode2] = GetParam();
  NetNs n1("engq1"), n2("engq2");
  qf::test::veth_link(n1, "qq0", "192.168.78.1/24", n2, "qq1", "192.168.78.2/24");
  fs::path root = fs::temp_directory_path() / fmt::format("qf-engine-quic-{}-{}", ::getpid(), mode1);
  fs::remove_all(root);
  auto k1 = keypair_generate(), k2 = keypair_generate();
  ASSERT_TRUE(k1 && k2);
  auto d1 = write_node(root, 1, mode1, k1->second, k2->first, "192.168.78.2:51820");
  auto d2 = write_node(root, 2, mode2, k2->second, k1->first, "192.168.78.1:51820");
  pid_t p1 = spawn_node(n1, d1 / "node.toml", root / "n1.log");
  pid_t p2 = spawn_node(n2, d2 / "node.toml", root / "n2.log");

  const bool pinged = wait_for([&] { return n1.exec("ping -c 1 -W 1 10.78.0.2 >/dev/null") == 0; }, 15);
  EXPECT_TRUE(pinged) << slurp(root / "n1.log") << slurp(root / "n2.log");
  // legs come up after the announcements; keep traffic flowing meanwhile
  for (auto dir : {d1, d2}) {
    nlohmann::json q;
    const bool ok = wait_for(
        [&] {
          n1.exec("ping -c 2 -i 0.2 -s 200 -W 1 10.78.0.2 >/dev/null");
          auto text = slurp(dir / "mesh0.json");
          if (text.empty()) return false;
          auto st = nlohmann::json::parse(text, nullptr, false);
          if (!st.is_object() || !st["quic"].is_object()) return false;
          q = st["quic"];
          return q["legs"].size() >= 1 && q["tx_pkts"].get<std::uint64_t>() > 0 &&
                 q["rx_pkts"].get<std::uint64_t>() > 0;
        },
        20);
    EXPECT_TRUE(ok) << q.dump() << slurp(root / "n1.log") << slurp(root / "n2.log");
    if (!ok) continue;
    EXPECT_EQ(q["mode"], dir == d1 ? mode1 : mode2);
    EXPECT_EQ(q["legs"][0]["peer"], dir == d1 ? "192.168.78.2:51820" : "192.168.78.1:51820");
    EXPECT_EQ(q["fp_rejected"], 0);
  }
  // bulk data still arrives whole (big packets may fall back to UDP)
  qf::test::sh(fmt::format("head -c 2000000 /dev/urandom > {}/send.bin", root.string()));
  std::thread server([&] { n2.exec(fmt::format("nc -l -p 5002 > {}/recv.bin", root.string())); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(n1.exec(fmt::format("nc -N -w 10 10.78.0.2 5002 < {}/send.bin", root.string())), 0);
  server.join();
  auto sum = [&](const char* f) { return qf::test::sh_out(fmt::format("sha256sum < {}/{}", root.string(), f)); };
  EXPECT_EQ(sum("send.bin"), sum("recv.bin"));
  EXPECT_EQ(stop_node(p1), 0);
  EXPECT_EQ(stop_node(p2), 0);
  fs::remove_all(root);
}

INSTANTIATE_TEST_SUITE_P(Modes, EngineQuicNetns,
                         ::testing::Values(std::pair{"fast", "fast"}, std::pair{"reliable", "reliable"},
                                           std::pair{"fast", "reliable"}),
                         [](const auto& p) { return std::string(p.param.first) + "_" + p.param.second; });

}  // namespace
}  // namespace qf::mesh0
