// Two qf-node processes in two namespaces with batched I/O asked for on one
// or both sides: the adapter in offload mode (super-frames read and split,
// coalesced frames written), segmented sends and coalesced receives on the
// mesh socket. The kernel's ping and TCP copies both ways must arrive
// intact, and the status files must say which offloads are in effect, with
// their counters moving exactly where they are.
#include "tests/support/netns.hpp"
#include "tests/support/node_process.hpp"
#include "tests/support/node_toml.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fmt/format.h>
#include <ostream>
#include <string>

namespace qf::mesh0 {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using qf::test::NetNs;
using qf::test::slurp;
using qf::test::TwoNodes;
using qf::test::wait_for;

struct OffloadCase {
  const char* name;
  bool batch_io[2];
  bool refuse_offload;      // the adapter library refuses offload mode, as a system without it would
  bool camouflage = false;  // both wrap every datagram in the camouflage shell
};

void PrintTo(const OffloadCase& c, std::ostream* os) { *os << c.name; }

class EngineNetnsOffload : public ::testing::TestWithParam<OffloadCase> {};

// The status file of a node once it shows more than `bytes` through its peer.
json status_after(const fs::path& dir, std::uint64_t bytes) {
  json st;
  wait_for(
      [&] {
        st = json::parse(slurp(dir / "mesh0.json"), nullptr, false);
        if (!st.is_object() || st["peers"].size() != 1) return false;
        const auto& p = st["peers"][0];
        return p["tx_bytes"].get<std::uint64_t>() > bytes && p["rx_bytes"].get<std::uint64_t>() > bytes;
      },
      60);
  return st;
}

std::uint64_t super_frames_read(const json& st) {
  std::uint64_t n = 0;
  for (std::size_t i = 1; i < st["tun_read_hist"].size(); ++i) n += st["tun_read_hist"][i].get<std::uint64_t>();
  return n;
}

TEST_P(EngineNetnsOffload, CarriesPingAndTcpBothWaysWithTheOffloadsItReports) {
  QF_REQUIRE_ROOT();
  const OffloadCase& c = GetParam();
  NetNs n1("off1"), n2("off2");
  const int tag = ::getpid() % 100000;
  qf::test::veth_link(n1, fmt::format("qv{}a", tag), "192.168.79.1/24", n2, fmt::format("qv{}b", tag),
                      "192.168.79.2/24");
  TwoNodes nodes("engine-offload", n1, "192.168.79.1", n2, "192.168.79.2");
  auto batch = [&](bool on) { return fmt::format("batch_io = {}{}", on, c.camouflage ? "\nobfs = \"quic\"" : ""); };
  if (c.refuse_offload) ::setenv("QF_ADAPTER_REFUSE_OFFLOAD", "1", 1);
  nodes.start(nodes.toml(1).vtep_net("10.79.0").underlay(batch(c.batch_io[0])),
              nodes.toml(2).vtep_net("10.79.0").underlay(batch(c.batch_io[1])));
  ::unsetenv("QF_ADAPTER_REFUSE_OFFLOAD");

  bool pinged = wait_for([&] { return n1.exec("ping -c 1 -W 1 10.79.0.2 >/dev/null") == 0; }, 60);
  ASSERT_TRUE(pinged) << nodes.logs();
  // Full-size and fragmented pings: plain packets and IP fragments take the same adapter.
  EXPECT_EQ(n1.exec("ping -c 3 -i 0.2 -W 1 -s 1300 10.79.0.2 >/dev/null"), 0);
  EXPECT_EQ(n2.exec("ping -c 3 -i 0.2 -W 1 -s 4000 10.79.0.1 >/dev/null"), 0);
  constexpr std::size_t kBytes = 6 << 20;
  auto there = qf::test::tcp_copy(n1, n2, "10.79.0.2", 5001, kBytes, 60, nodes.root());
  EXPECT_EQ(there.send_rc, 0);
  EXPECT_EQ(there.sent_sum, there.got_sum) << "node 1 to node 2";
  auto back = qf::test::tcp_copy(n2, n1, "10.79.0.1", 5002, kBytes, 60, nodes.root());
  EXPECT_EQ(back.send_rc, 0);
  EXPECT_EQ(back.sent_sum, back.got_sum) << "node 2 to node 1";

  for (int id : {1, 2}) {
    SCOPED_TRACE(fmt::format("node {}", id));
    const bool asked = c.batch_io[id - 1];
    const bool vnet = asked && !c.refuse_offload;
    const bool peer_segments = c.batch_io[2 - id];  // the other node sends segmented runs
    json st = status_after(nodes.dir(id), kBytes);
    ASSERT_TRUE(st.is_object() && st.contains("tun_vnet_effective")) << st.dump();
    EXPECT_EQ(st["batch_io_configured"], asked);
    EXPECT_EQ(st["tun_vnet_effective"], vnet);
    EXPECT_EQ(st["udp_gso_effective"], asked);
    EXPECT_EQ(st["udp_gro_effective"], asked);
    EXPECT_EQ(st["batch_io_effective"], vnet);
    // Bulk TCP left through this node: runs of equal packets went out
    // segmented, and only where batch_io asked for it.
    EXPECT_EQ(st["gso_sends"].get<std::uint64_t>() > 0, asked);
    // A coalescing socket took several datagrams at once where the other
    // node sent segmented runs.
    EXPECT_EQ(st["gro_receives"].get<std::uint64_t>() > 0, asked && peer_segments);
    // The adapter handed over TCP super-frames in offload mode, and took
    // coalesced ones made of what arrived coalesced.
    EXPECT_EQ(super_frames_read(st) > 0, vnet) << st["tun_read_hist"].dump();
    EXPECT_EQ(st["tun_coalesced_frames"].get<std::uint64_t>() > 0, vnet && peer_segments);
    EXPECT_EQ(st["tun_frames_written"].get<std::uint64_t>() > 0, vnet && peer_segments);
    EXPECT_EQ(st["tun_frame_split_drops"], 0);
    const std::string log = slurp(nodes.log(id));
    EXPECT_EQ(log.find("mesh0 批量数据面探测结果") != std::string::npos, asked);
    EXPECT_EQ(log.find("mesh0 流量伪装已启用") != std::string::npos, c.camouflage);
    EXPECT_EQ(log.find("TUN 卸载模式(vnet 头 + TSO)不可用,按普通模式打开") != std::string::npos,
              asked && c.refuse_offload)
        << log;
  }
  EXPECT_EQ(nodes.stop(1), 0);
  EXPECT_EQ(nodes.stop(2), 0);
}

INSTANTIATE_TEST_SUITE_P(Pairs, EngineNetnsOffload,
                         ::testing::Values(OffloadCase{"BothBatched", {true, true}, false},
                                           OffloadCase{"BatchedWithPlain", {true, false}, false},
                                           OffloadCase{"OffloadRefused", {true, true}, true},
                                           OffloadCase{"BothBatchedCamouflaged", {true, true}, false, true}),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace qf::mesh0
