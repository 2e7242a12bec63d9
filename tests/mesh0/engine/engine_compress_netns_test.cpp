// Two qf-node processes with compression on, in two network namespaces: a
// TCP transfer of compressible data crosses compressed and intact, both
// status files show compression and its counters; with different
// dictionaries both sides fall back to plain Data.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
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
#include "tests/support/node_toml.hpp"

namespace qf::mesh0 {
namespace {

namespace fs = std::filesystem;
using qf::test::NetNs;
using qf::test::sh;
using qf::test::sh_out;
using qf::test::slurp;
using qf::test::TwoNodes;
using qf::test::wait_for;

struct Pair {
  NetNs n1{"cmp1"}, n2{"cmp2"};
  TwoNodes nodes{"engine-comp", n1, "192.168.78.1", n2, "192.168.78.2"};
  const fs::path root = nodes.root();

  // compress: the [compress] table of each node.
  void start(const std::string& compress1, const std::string& compress2) {
    // The counter gives each start in this process distinct interface names, and the pid taken
    // modulo 100000 keeps names short: pid 1234567 on the first call gives qc34567a0 and
    // qc34567b0.
    static int n = 0;
    const std::string a_if = fmt::format("qc{}a{}", ::getpid() % 100000, n),
                      b_if = fmt::format("qc{}b{}", ::getpid() % 100000, n);
    ++n;
    qf::test::veth_link(n1, a_if, "192.168.78.1/24", n2, b_if, "192.168.78.2/24");
    ASSERT_FALSE(nodes.key(1).priv.empty() || nodes.key(2).priv.empty());
    nodes.start(nodes.toml(1).tail("[compress]\n" + compress1 + "\n"),
                nodes.toml(2).tail("[compress]\n" + compress2 + "\n"));
  }

  // Sends `file` from node 1 to node 2 over TCP; true when it arrived intact.
  bool transfer(const fs::path& file) {
    if (!wait_for([&] { return n1.exec("ping -c 1 -W 1 10.78.0.2 >/dev/null") == 0; }, 60)) return false;
    const fs::path got = root / "recv.bin";
    // The listener runs on its own thread because nc blocks until the sender closes, and join
    // waits for the received file to be complete.
    std::thread server([&] { sh(fmt::format("ip netns exec {} nc -l -p 5002 > {}", n2.name(), got.string())); });
    // Waiting for the port first keeps the client from connecting before the listener exists.
    qf::test::wait_listening(n2, 5002);
    // With -N the sender shuts the connection down at end of input, so the listener sees end of
    // stream and exits; -w 60 bounds a stalled transfer.
    const int rc = n1.exec(fmt::format("nc -N -w 60 10.78.0.2 5002 < {}", file.string()));
    server.join();
    auto sum = [](const fs::path& f) { return sh_out(fmt::format("sha256sum < {}", f.string())); };
    // Hashing from standard input keeps file names out of the output, so the two strings match
    // only when the contents are equal.
    return rc == 0 && sum(file) == sum(got);
  }

  // The status file of a node once `ok` holds for it.
  nlohmann::json status(int id, const std::function<bool(const nlohmann::json&)>& ok) {
    nlohmann::json st;
    wait_for(
        [&] {
          // Parsing without exceptions turns a partly written or missing file into a discarded
          // value, which fails is_object and lets wait_for try again.
          st = nlohmann::json::parse(slurp(root / fmt::format("n{}", id) / "mesh0.json"), nullptr, false);
          // The checks that follow index peers[0], so exactly one peer must be listed before ok is
          // asked.
          return st.is_object() && st["peers"].size() == 1 && ok(st);
        },
        60);
    return st;
  }
};

// Text-like payload that zstd shrinks well.
fs::path compressible_file(const fs::path& dir) {
  fs::create_directories(dir);
  const fs::path f = dir / "send.txt";
  // A fixed seed and a small vocabulary make a repeatable file of 600000 words that compresses
  // well; the doubled braces are fmt escapes for literal braces.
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
  // Only node 1 learns, with learn_sample_shift 0, and each node gets its own cache folder under
  // the test root.
  const std::string learn = "enabled = true\nlearn_enabled = true\nlearn_sample_shift = 0\ncache_dir = \"{}\"\n";
  pair.start(fmt::format(fmt::runtime(learn), (pair.root / "cache1").string()), "enabled = true\n");
  const fs::path file = compressible_file(pair.root / "data");
  ASSERT_TRUE(pair.transfer(file)) << slurp(pair.root / "n1.log") << slurp(pair.root / "n2.log");

  // The template keyword is needed because s has a deduced type in a generic lambda; waiting for
  // more than 100 compressed packets makes the counters stable enough to check.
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
  // Node 2's table enables only compression, so its status has no learn object.
  EXPECT_EQ(st2["learn"], nullptr);
}

TEST(EngineCompressNetns, DifferentDictionariesFallBackToPlain) {
  QF_REQUIRE_ROOT();
  Pair pair;
  const fs::path d1 = fs::temp_directory_path() / fmt::format("qf-dict1-{}", ::getpid());
  const fs::path d2 = fs::temp_directory_path() / fmt::format("qf-dict2-{}", ::getpid());
  // Two independent 4096-byte random files give the nodes different dictionaries under the same
  // version 3, so the mismatch comes from the dictionary content rather than the version.
  sh(fmt::format("head -c 4096 /dev/urandom > {}; head -c 4096 /dev/urandom > {}", d1.string(), d2.string()));
  const std::string dict = "enabled = true\ndict_enabled = true\ndict_version = \"3\"\ndict_file = \"{}\"\n";
  pair.start(fmt::format(fmt::runtime(dict), d1.string()), fmt::format(fmt::runtime(dict), d2.string()));
  const fs::path file = compressible_file(pair.root / "data");
  EXPECT_TRUE(pair.transfer(file)) << slurp(pair.root / "n1.log") << slurp(pair.root / "n2.log");
  for (int id : {1, 2}) {
    // More than 1000000 bytes in both directions together shows the transfer went through the
    // session before its counters are read.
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
  // Node 1 still logs that negotiation completed even though its outcome was to fall back to plain
  // Data.
  EXPECT_NE(slurp(pair.root / "n1.log").find("mesh0 压缩协商完成"), std::string::npos);
  fs::remove(d1);
  fs::remove(d2);
}

}  // namespace
}  // namespace qf::mesh0
