// Two qf-node processes with compression on, in two network namespaces: a
// TCP transfer of compressible data crosses compressed and intact, both
// status files show compression and its counters; with different
// dictionaries both sides fall back to plain Data.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "mesh0/engine/engine.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/node_process.hpp"

extern char** environ;

namespace qf::mesh0 {
namespace {

namespace fs = std::filesystem;
using qf::test::NetNs;
using qf::test::sh;
using qf::test::sh_out;
using qf::test::slurp;
using qf::test::stop;
using qf::test::wait_for;

pid_t spawn_node(const NetNs& ns, const fs::path& toml, const fs::path& log) {
  std::string cmd =
      fmt::format("exec ip netns exec {} {}/qf-node {} >{} 2>&1", ns.name(), QF_BIN_DIR, toml.string(), log.string());
  const char* argv[] = {"/bin/sh", "-c", cmd.c_str(), nullptr};
  pid_t pid = -1;
  posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ);
  return pid;
}

struct Pair {
  NetNs n1{"cmp1"}, n2{"cmp2"};
  fs::path root = fs::temp_directory_path() / fmt::format("qf-engine-comp-{}", ::getpid());
  pid_t p1 = -1, p2 = -1;

  // compress: the [compress] table of each node.
  void start(const std::string& compress1, const std::string& compress2) {
    fs::remove_all(root);
    static int n = 0;
    const std::string a_if = fmt::format("qc{}a{}", ::getpid() % 100000, n),
                      b_if = fmt::format("qc{}b{}", ::getpid() % 100000, n);
    ++n;
    qf::test::veth_link(n1, a_if, "192.168.78.1/24", n2, b_if, "192.168.78.2/24");
    auto k1 = keypair_generate(), k2 = keypair_generate();
    ASSERT_TRUE(k1 && k2);
    write(1, k1->second, k2->first, "192.168.78.2:51820", compress1);
    write(2, k2->second, k1->first, "192.168.78.1:51820", compress2);
    p1 = spawn_node(n1, root / "n1" / "node.toml", root / "n1.log");
    p2 = spawn_node(n2, root / "n2" / "node.toml", root / "n2.log");
  }

  void write(int id, const std::string& priv, const std::string& peer_pub, const std::string& peer_ep,
             const std::string& compress) {
    const fs::path dir = root / fmt::format("n{}", id);
    fs::create_directories(dir);
    std::ofstream(dir / "wg.key") << priv << "\n";
    std::ofstream(dir / "node.toml") << fmt::format(
        "node_id = {0}\nrole = \"client\"\n[underlay]\nkind = \"mesh0\"\ninterface = \"qfm0\"\nlisten_port = 51820\n"
        "vtep_ip = \"10.78.0.{0}\"\nprivate_key_file = \"{1}\"\n"
        "[[underlay.peers]]\nnode_id = {2}\npublic_key = \"{3}\"\nendpoint = \"{4}\"\nvtep_ip = \"10.78.0.{2}\"\n"
        "[compress]\n{5}\n",
        id, (dir / "wg.key").string(), 3 - id, peer_pub, peer_ep, compress);
  }

  // Sends `file` from node 1 to node 2 over TCP; true when it arrived intact.
  bool transfer(const fs::path& file) {
    if (!wait_for([&] { return n1.exec("ping -c 1 -W 1 10.78.0.2 >/dev/null") == 0; }, 15)) return false;
    const fs::path got = root / "recv.bin";
    std::thread server([&] { sh(fmt::format("ip netns exec {} nc -l -p 5002 > {}", n2.name(), got.string())); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const int rc = n1.exec(fmt::format("nc -N -w 10 10.78.0.2 5002 < {}", file.string()));
    server.join();
    auto sum = [](const fs::path& f) { return sh_out(fmt::format("sha256sum < {}", f.string())); };
    return rc == 0 && sum(file) == sum(got);
  }

  // The status file of a node once `ok` holds for it.
  nlohmann::json status(int id, const std::function<bool(const nlohmann::json&)>& ok) {
    nlohmann::json st;
    wait_for(
        [&] {
          st = nlohmann::json::parse(slurp(root / fmt::format("n{}", id) / "mesh0.json"), nullptr, false);
          return st.is_object() && st["peers"].size() == 1 && ok(st);
        },
        12);
    return st;
  }

  ~Pair() {
    if (p1 > 0) stop(p1);
    if (p2 > 0) stop(p2);
    fs::remove_all(root);
  }
};

// Text-like payload that zstd shrinks well.
fs::path compressible_file(const fs::path& dir) {
  fs::create_directories(dir);
  const fs::path f = dir / "send.txt";
  sh(
      fmt::format("python3 -c \"import random\nr=random.Random(5)\nw=['GET','/api/v1/items','HTTP/1.1','Host:',"
                  "'example.internal','Accept:','application/json','{{\\\"id\\\":','\\\"name\\\":']\n"
                  "print(' '.join(r.choice(w) for _ in range(600000)))\" > {}",
                  f.string()));
  return f;
}

TEST(EngineCompressNetns, CompressedTransferIsIntactAndCounted) {
  QF_REQUIRE_ROOT();
  Pair pair;
  const std::string learn = "enabled = true\nlearn_enabled = true\nlearn_sample_shift = 0\ncache_dir = \"{}\"\n";
  pair.start(fmt::format(fmt::runtime(learn), (pair.root / "cache1").string()), "enabled = true\n");
  const fs::path file = compressible_file(pair.root / "data");
  ASSERT_TRUE(pair.transfer(file)) << slurp(pair.root / "n1.log") << slurp(pair.root / "n2.log");

  auto st1 = pair.status(1, [](const auto& s) { return s["peers"][0]["tx_compressed"].template get<int>() > 100; });
  ASSERT_TRUE(st1.is_object());
  const auto& p1 = st1["peers"][0];
  EXPECT_EQ(st1["compress"], "纯 zstd(无字典,约省一半;上传字典可到 90%+)");
  EXPECT_EQ(p1["compress_on"], true) << st1.dump();
  EXPECT_TRUE(p1["compress_state"].get<std::string>().starts_with("已启用(VNI 0 字典 v0(")) << st1.dump();
  EXPECT_GT(p1["tx_compressed"].get<int>(), 100) << st1.dump();
  EXPECT_GT(p1["tx_saved_pct"].get<int>(), 30) << st1.dump();
  ASSERT_TRUE(st1["learn"].is_object()) << st1.dump();
  EXPECT_GT(st1["learn"]["sampled"].get<int>(), 0);

  auto st2 = pair.status(2, [](const auto& s) { return s["peers"][0]["rx_compressed"].template get<int>() > 100; });
  ASSERT_TRUE(st2.is_object());
  EXPECT_EQ(st2["peers"][0]["compress_on"], true) << st2.dump();
  EXPECT_GT(st2["peers"][0]["rx_compressed"].get<int>(), 100) << st2.dump();
  EXPECT_EQ(st2["learn"], nullptr);
}

TEST(EngineCompressNetns, DifferentDictionariesFallBackToPlain) {
  QF_REQUIRE_ROOT();
  Pair pair;
  const fs::path d1 = fs::temp_directory_path() / fmt::format("qf-dict1-{}", ::getpid());
  const fs::path d2 = fs::temp_directory_path() / fmt::format("qf-dict2-{}", ::getpid());
  sh(fmt::format("head -c 4096 /dev/urandom > {}; head -c 4096 /dev/urandom > {}", d1.string(), d2.string()));
  const std::string dict = "enabled = true\ndict_enabled = true\ndict_version = \"3\"\ndict_file = \"{}\"\n";
  pair.start(fmt::format(fmt::runtime(dict), d1.string()), fmt::format(fmt::runtime(dict), d2.string()));
  const fs::path file = compressible_file(pair.root / "data");
  EXPECT_TRUE(pair.transfer(file)) << slurp(pair.root / "n1.log") << slurp(pair.root / "n2.log");
  for (int id : {1, 2}) {
    auto st = pair.status(id, [](const auto& s) {
      return s["peers"][0]["tx_bytes"].template get<std::uint64_t>() +
                 s["peers"][0]["rx_bytes"].template get<std::uint64_t>() >
             1000000;
    });
    ASSERT_TRUE(st.is_object());
    const auto& p = st["peers"][0];
    EXPECT_TRUE(st["compress"].get<std::string>().starts_with("已加载(VNI 0 字典 v3(")) << st.dump();
    EXPECT_EQ(p["compress_on"], false) << st.dump();
    EXPECT_EQ(p["compress_state"], "两端压缩档位/字典版本不一致,本次会话降级为不压缩");
    EXPECT_EQ(p["tx_compressed"], 0);
    EXPECT_EQ(p["rx_compressed"], 0);
  }
  EXPECT_NE(slurp(pair.root / "n1.log").find("mesh0 压缩协商完成"), std::string::npos);
  fs::remove(d1);
  fs::remove(d2);
}

}  // namespace
}  // namespace qf::mesh0
