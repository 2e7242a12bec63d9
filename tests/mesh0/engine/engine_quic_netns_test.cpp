// Two qf-node processes with QUIC legs in two network namespaces: after the
// mutual QuicAnnounce the data packets ride the legs (in each mode and in
// mixed modes), and mesh0.json reports the "quic" object.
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
using qf::test::slurp;
using qf::test::TwoNodes;
using qf::test::wait_for;

// The parameter pair is the `quic` underlay mode of node 1 and of node 2.
class EngineQuicNetns : public ::testing::TestWithParam<std::pair<const char*, const char*>> {};

TEST_P(EngineQuicNetns, DataRidesTheLegsAndStatusShowsThem) {
  QF_REQUIRE_ROOT();
  const auto [mode1, mode2] = GetParam();
  NetNs n1("engq1"), n2("engq2");
  qf::test::veth_link(n1, "qq0", "192.168.78.1/24", n2, "qq1", "192.168.78.2/24");
  TwoNodes nodes(fmt::format("engine-quic-{}-{}", mode1, mode2), n1, "192.168.78.1", n2, "192.168.78.2");
  ASSERT_FALSE(nodes.key(1).priv.empty() || nodes.key(2).priv.empty());
  const fs::path& root = nodes.root();
  const fs::path d1 = nodes.dir(1), d2 = nodes.dir(2);
  nodes.start(nodes.toml(1).underlay(fmt::format("quic = \"{}\"", mode1)),
              nodes.toml(2).underlay(fmt::format("quic = \"{}\"", mode2)));

  // The first ping over the overlay only shows that both nodes run; QUIC legs may still be down.
  const bool pinged = wait_for([&] { return n1.exec("ping -c 1 -W 1 10.78.0.2 >/dev/null") == 0; }, 60);
  EXPECT_TRUE(pinged) << nodes.logs();
  // legs come up after the announcements; keep traffic flowing meanwhile
  for (auto dir : {d1, d2}) {
    nlohmann::json q;
    const bool ok = wait_for(
        [&] {
          // Each poll sends pings so the legs carry traffic and their counters can rise before the
          // status is read.
          n1.exec("ping -c 2 -i 0.2 -s 200 -W 1 10.78.0.2 >/dev/null");
          auto text = slurp(dir / "mesh0.json");
          if (text.empty()) return false;
          // Parsing without exceptions turns a half-written status file into a non-object, so the
          // poll just tries again.
          auto st = nlohmann::json::parse(text, nullptr, false);
          if (!st.is_object() || !st["quic"].is_object()) return false;
          q = st["quic"];
          return q["legs"].size() >= 1 && q["tx_pkts"].get<std::uint64_t>() > 0 &&
                 q["rx_pkts"].get<std::uint64_t>() > 0;
        },
        60);
    EXPECT_TRUE(ok) << q.dump() << nodes.logs();
    // Without a ready status `q` may lack fields, so its value checks are skipped.
    if (!ok) continue;
    EXPECT_EQ(q["mode"], dir == d1 ? mode1 : mode2);
    EXPECT_EQ(q["legs"][0]["peer"], dir == d1 ? "192.168.78.2:51820" : "192.168.78.1:51820");
    EXPECT_EQ(q["fp_rejected"], 0);
  }
  // bulk data still arrives whole (big packets may fall back to UDP)
  qf::test::sh(fmt::format("head -c 2000000 /dev/urandom > {}/send.bin", root.string()));
  // The listener runs on its own thread because `exec` blocks until `nc` exits; `wait_listening`
  // keeps the sender from racing it.
  std::thread server([&] { n2.exec(fmt::format("nc -l -p 5002 > {}/recv.bin", root.string())); });
  qf::test::wait_listening(n2, 5002);
  // -N makes the sender close after end of input, so the listener ends and `join` returns.
  EXPECT_EQ(n1.exec(fmt::format("nc -N -w 60 10.78.0.2 5002 < {}/send.bin", root.string())), 0);
  server.join();
  auto sum = [&](const char* f) { return qf::test::sh_out(fmt::format("sha256sum < {}/{}", root.string(), f)); };
  EXPECT_EQ(sum("send.bin"), sum("recv.bin"));
  EXPECT_EQ(nodes.stop(1), 0);
  EXPECT_EQ(nodes.stop(2), 0);
}

// Test names join both modes, for example fast_reliable.
INSTANTIATE_TEST_SUITE_P(Modes, EngineQuicNetns,
                         ::testing::Values(std::pair{"fast", "fast"}, std::pair{"reliable", "reliable"},
                                           std::pair{"fast", "reliable"}),
                         [](const auto& p) { return std::string(p.param.first) + "_" + p.param.second; });

}  // namespace
}  // namespace qf::mesh0
