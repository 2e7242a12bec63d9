// Path-MTU black hole: qf-node in A and B, joined through R, a plain kernel
// router. The A-R link carries 1500 bytes, the R-B link only 1400, and R drops
// the ICMP "fragmentation needed" it would send back, so a datagram between
// 1401 and 1500 bytes with the don't-fragment bit just vanishes and no sender
// ever learns why. The probes still find the path MTU on both sides, and with
// the underlay's assumed path MTU set to 1400 full-size tunnel packets cross.
#include "mesh0/crypto/keys.hpp"
#include "tests/support/kernel_counters.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/node_process.hpp"
#include "tests/support/node_toml.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace qf::mesh0 {
namespace {

namespace fs = std::filesystem;
using qf::test::NetNs;
using qf::test::slurp;
using qf::test::wait_for;

constexpr int kNarrowMtu = 1400;
constexpr const char* kAddrA = "192.168.91.1";
constexpr const char* kAddrB = "192.168.92.1";

// A - R - B with the narrow hop on R's side towards B and R's frag-needed
// messages dropped on their way out.
struct BlackHolePath {
  NetNs a{"pma"}, r{"pmr"}, b{"pmb"};

  BlackHolePath() {
    int tag = ::getpid() % 10000;
    std::string rb = fmt::format("pr{}b", tag), bb = fmt::format("pb{}", tag);
    qf::test::veth_link(a, fmt::format("pa{}", tag), fmt::format("{}/24", kAddrA), r, fmt::format("pr{}a", tag),
                        "192.168.91.2/24");
    qf::test::veth_link(b, bb, fmt::format("{}/24", kAddrB), r, rb, "192.168.92.2/24");
    r.exec(fmt::format("ip link set {} mtu {}", rb, kNarrowMtu));
    b.exec(fmt::format("ip link set {} mtu {}", bb, kNarrowMtu));
    a.exec("ip route add default via 192.168.91.2");
    b.exec("ip route add default via 192.168.92.2");
    r.exec("sysctl -q -w net.ipv4.ip_forward=1");
    r.exec("nft add table inet qfbh");
    r.exec("nft add counter inet qfbh fragneeded");
    r.exec("nft add chain inet qfbh out '{ type filter hook output priority 0; }'");
    r.exec(
        "nft add rule inet qfbh out icmp type destination-unreachable icmp code frag-needed counter name fragneeded "
        "drop");
  }
};

// Underlay datagrams from A to B with the don't-fragment bit: 1450 bytes
// vanish on the path (R wanted to say so and was stopped), 1400 arrive.
void expect_black_hole(const BlackHolePath& p) {
  p.b.exec("nft add table inet qfbhc");
  p.b.exec("nft add counter inet qfbhc big");
  p.b.exec("nft add counter inet qfbhc fits");
  p.b.exec("nft add chain inet qfbhc in '{ type filter hook input priority 0; }'");
  p.b.exec("nft add rule inet qfbhc in udp dport 5099 udp length 1430 counter name big");
  p.b.exec("nft add rule inet qfbhc in udp dport 5099 udp length 1380 counter name fits");
  // The big one goes first on the same path: once the small one is in, the
  // big one would have been too.
  std::string py = fmt::format(R"PY(
import socket
IP_MTU_DISCOVER, IP_PMTUDISC_DO = 10, 2
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.IPPROTO_IP, IP_MTU_DISCOVER, IP_PMTUDISC_DO)
s.sendto(bytes(1450 - 28), ("{0}", 5099))
s.sendto(bytes(1400 - 28), ("{0}", 5099))
)PY",
                               kAddrB);
  ASSERT_EQ(p.a.exec(fmt::format("python3 -c '{}'", py)), 0);
  EXPECT_TRUE(wait_for([&] { return qf::test::nft_packets(p.b, "qfbhc", "fits") == 1; }, 60));
  EXPECT_EQ(qf::test::nft_packets(p.b, "qfbhc", "big"), 0u);
  EXPECT_GE(qf::test::nft_packets(p.r, "qfbh", "fragneeded"), 1u);
}

struct Node {
  fs::path dir;
};

// qf-node 1 in A and 2 in B, naming each other by their underlay addresses.
struct PathNodes {
  qf::test::TwoNodes run;
  Node a, b;
  fs::path root;

  PathNodes(const BlackHolePath& p, const std::string& name, const std::string& underlay_extra)
      : run(name, p.a, kAddrA, p.b, kAddrB), a{run.dir(1)}, b{run.dir(2)}, root(run.root()) {
    run.expect_clean_exit();
    EXPECT_FALSE(run.key(1).priv.empty() || run.key(2).priv.empty());
    if (run.key(1).priv.empty() || run.key(2).priv.empty()) return;
    run.start(run.toml(1).vtep_net("10.79.0").interface("qfp1").underlay(underlay_extra),
              run.toml(2).vtep_net("10.79.0").interface("qfp2").underlay(underlay_extra));
  }
  std::string logs() const { return run.logs(); }
};

nlohmann::json status_of(const Node& n) { return nlohmann::json::parse(slurp(n.dir / "mesh0.json"), nullptr, false); }

// The peer's trusted path MTU in a node's status file, 0 while there is none.
std::uint32_t path_mtu_of(const Node& n) {
  auto st = status_of(n);
  if (!st.is_object() || !st["peers"].is_array() || st["peers"].empty()) return 0;
  const auto& v = st["peers"][0]["path_mtu"];
  return v.is_number_unsigned() ? v.get<std::uint32_t>() : 0;
}

bool ping_df(const NetNs& from, const std::string& to, int payload) {
  return from.exec(fmt::format("ping -n -q -M do -s {} -c 1 -W 1 {} >/dev/null", payload, to)) == 0;
}

// Engines that assume the usual 1500 bytes (here with camouflage and
// relay retransmission, so the probe overhead counts both): probes of 1500
// die on the path with no word back from A's side and are refused by B's own
// 1400-byte link, and both sides bisect down to the narrow hop.
TEST(PmtuNetns, ProbingConvergesOnABlackHolePath) {
  QF_REQUIRE_ROOT();
  BlackHolePath path;
  expect_black_hole(path);
  auto t0 = std::chrono::steady_clock::now();
  PathNodes nodes(path, "pmtu-probe", "obfs = \"quic\"\nrelay_arq = true\n");
  // Tunnel MTU 1500 - 128 - 8 - 19 = 1345; a full-size packet is 1345 + 79 =
  // 1424 bytes outside, so it falls into the hole, while one 27 bytes
  // shorter (1397 outside) crosses.
  ASSERT_TRUE(wait_for([&] { return ping_df(path.a, "10.79.0.2", 1290); }, 20)) << nodes.logs();
  EXPECT_FALSE(ping_df(path.a, "10.79.0.2", 1345 - 28));

  std::uint32_t on_a = 0, on_b = 0;
  bool converged = wait_for(
      [&] {
        on_a = path_mtu_of(nodes.a);
        on_b = path_mtu_of(nodes.b);
        return on_a != 0 && on_b != 0;
      },
      60);
  auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_TRUE(converged) << status_of(nodes.a).dump() << "\n" << status_of(nodes.b).dump() << "\n" << nodes.logs();
  std::printf("path_mtu A->B %u, B->A %u, both published %.1f s after start\n", on_a, on_b, secs);
  for (auto found : {on_a, on_b}) {
    EXPECT_LE(found, static_cast<std::uint32_t>(kNarrowMtu));
    EXPECT_GE(found, static_cast<std::uint32_t>(kNarrowMtu - 4));
  }
  EXPECT_EQ(status_of(nodes.a)["path_mtu_worst"], on_a);
}

// With the assumed path MTU at the narrow hop's 1400 the tunnel MTU is
// 1400 - 128 = 1272: a don't-fragment ping of that full size and a kernel
// TCP transfer cross, and the first probe (1400) is acknowledged.
TEST(PmtuNetns, FullSizePacketsCrossWithTheAssumedPathMtu) {
  QF_REQUIRE_ROOT();
  BlackHolePath path;
  expect_black_hole(path);
  PathNodes nodes(path, "pmtu-full", "assumed_path_mtu = 1400\n");
  constexpr int kTunnelMtu = 1400 - 128;
  ASSERT_TRUE(wait_for([&] { return ping_df(path.a, "10.79.0.2", kTunnelMtu - 28); }, 60)) << nodes.logs();
  EXPECT_NE(path.a.exec_out("ip link show qfp1").find(fmt::format("mtu {} ", kTunnelMtu)), std::string::npos);
  EXPECT_FALSE(ping_df(path.a, "10.79.0.2", kTunnelMtu - 28 + 1));  // the adapter's own limit

  auto copy = qf::test::tcp_copy(path.a, path.b, "10.79.0.2", 5003, 4000000, 60, nodes.root);
  EXPECT_EQ(copy.send_rc, 0);
  EXPECT_EQ(copy.sent_sum, copy.got_sum);

  std::uint32_t on_a = 0, on_b = 0;
  EXPECT_TRUE(wait_for(
      [&] {
        on_a = path_mtu_of(nodes.a);
        on_b = path_mtu_of(nodes.b);
        return on_a == 1400 && on_b == 1400;
      },
      60))
      << on_a << " " << on_b;
  EXPECT_EQ(status_of(nodes.a)["iface_mtu"], kTunnelMtu);
}

}  // namespace
}  // namespace qf::mesh0
