// Three qf-node processes in three network namespaces, A and B reaching each
// other through R: with random loss on R's mesh traffic, a TCP transfer
// crosses intact and the retransmission layer on the relay legs shows in the
// status files; and with a direct A-B link beside R, blocking that link moves
// A-B traffic onto R, lifting the block brings the direct path back, and
// blocking it again fails over once more.
#include "mesh0/crypto/keys.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/node_process.hpp"
#include "tests/support/node_toml.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

namespace qf::mesh0 {
namespace {

namespace fs = std::filesystem;
using qf::test::NetNs;
using qf::test::sh;
using qf::test::sh_out;
using qf::test::slurp;
using qf::test::spawn_in;
using qf::test::stop;
using qf::test::wait_for;

using Key = qf::test::NodeKey;
using qf::test::node_key;

struct PeerLine {
  int id;
  std::string pub, endpoint;
  int relay_via = 0;
};

fs::path write_node(const fs::path& root, int id, const Key& k, const std::vector<PeerLine>& peers) {
  qf::test::NodeToml toml(id);
  toml.interface(fmt::format("qfr{}", id)).underlay("relay_arq = true");
  for (const auto& p : peers)
    toml.peer(p.id, p.pub, p.endpoint, p.relay_via ? fmt::format("relay_via = {}", p.relay_via) : "");
  const fs::path dir = root / fmt::format("n{}", id);
  toml.write(dir, k.priv);
  return dir;
}

nlohmann::json status_of(const fs::path& dir) {
  return nlohmann::json::parse(slurp(dir / "mesh0.json"), nullptr, false);
}

const nlohmann::json* peer_in(const nlohmann::json& st, int id) {
  if (!st.is_object() || !st["peers"].is_array()) return nullptr;
  for (const auto& p : st["peers"])
    if (p["node_id"] == id) return &p;
  return nullptr;
}

// Veth links A-R on 192.168.<na>.0/24 and B-R on 192.168.<nb>.0/24 (the end
// nodes .1, R .2), with interface names starting with `p`.
void relay_links(const NetNs& a, const NetNs& r, const NetNs& b, int na, int nb, char p) {
  int tag = ::getpid() % 10000;
  qf::test::veth_link(a, fmt::format("{}a{}", p, tag), fmt::format("192.168.{}.1/24", na), r,
                      fmt::format("{}r{}a", p, tag), fmt::format("192.168.{}.2/24", na));
  qf::test::veth_link(b, fmt::format("{}b{}", p, tag), fmt::format("192.168.{}.1/24", nb), r,
                      fmt::format("{}r{}b", p, tag), fmt::format("192.168.{}.2/24", nb));
}

fs::path fresh_dir(const std::string& name) {
  fs::path root = fs::temp_directory_path() / fmt::format("{}-{}", name, ::getpid());
  fs::remove_all(root);
  return root;
}

TEST(RelayNetns, LossyRelayCarriesTcpIntactWithRetransmission) {
  QF_REQUIRE_ROOT();
  NetNs a("rla"), r("rlr"), b("rlb");
  relay_links(a, r, b, 81, 82, 'r');
  fs::path root = fresh_dir("qf-relay-netns");
  Key ka = node_key(), kr = node_key(), kb = node_key();
  // A and B name addresses the other cannot route to: they go through R (node 2).
  auto da = write_node(root, 1, ka, {{2, kr.pub, "192.168.81.2:51820"}, {3, kb.pub, "192.168.83.1:51820", 2}});
  auto dr = write_node(root, 2, kr, {{1, ka.pub, "192.168.81.1:51820"}, {3, kb.pub, "192.168.82.1:51820"}});
  auto db = write_node(root, 3, kb, {{2, kr.pub, "192.168.82.2:51820"}, {1, ka.pub, "192.168.84.1:51820", 2}});
  // Random loss on both relay legs, both ways (dropped on arrival, so no
  // sender sees a send error).
  for (const NetNs* ns : {&a, &r, &b}) {
    ns->exec("nft add table inet qfloss");
    ns->exec("nft add chain inet qfloss in '{ type filter hook input priority 0; }'");
    ns->exec("nft add rule inet qfloss in udp dport 51820 numgen random mod 100 '<' 4 drop");
  }
  std::string bin = std::string(QF_BIN_DIR) + "/qf-node";
  pid_t pr = spawn_in(r, bin, (dr / "node.toml").string(), root / "r.log");
  pid_t pa = spawn_in(a, bin, (da / "node.toml").string(), root / "a.log");
  pid_t pb = spawn_in(b, bin, (db / "node.toml").string(), root / "b.log");

  bool pinged = wait_for([&] { return a.exec("ping -c 1 -W 1 10.78.0.3 >/dev/null") == 0; }, 60);
  EXPECT_TRUE(pinged) << slurp(root / "a.log") << slurp(root / "r.log") << slurp(root / "b.log");
  if (pinged) {
    auto copy = qf::test::tcp_copy(a, b, "10.78.0.3", 5002, 3000000, 60, root);
    EXPECT_EQ(copy.send_rc, 0);
    EXPECT_EQ(copy.sent_sum, copy.got_sum);
    // The status files: B is relayed through R on A, and the relay legs
    // retransmitted what the loss took.
    nlohmann::json sa, sr;
    bool ok = wait_for(
        [&] {
          sa = status_of(da);
          sr = status_of(dr);
          const auto* pb_on_a = peer_in(sa, 3);
          if (!pb_on_a || !sr.is_object()) return false;
          std::uint64_t retx = 0;
          for (const auto* st : {&sa, &sr})
            retx += (*st)["arq_retx_timeout"].get<std::uint64_t>() + (*st)["arq_retx_fast"].get<std::uint64_t>();
          // Each node writes its status file on its own schedule: wait until
          // both files show the relayed traffic, not only the first one read.
          return (*pb_on_a)["path"] == "relay" && sr["relay_tx"].get<std::uint64_t>() > 1000 && retx > 0 &&
                 sa["arq_tx_wrapped"].get<std::uint64_t>() > 0 && sr["arq_rx_wrapped"].get<std::uint64_t>() > 0;
        },
        60);
    EXPECT_TRUE(ok) << sa.dump() << "\n" << sr.dump();
    if (ok) {
      EXPECT_EQ((*peer_in(sa, 3))["relay_via"], "2");
      EXPECT_EQ((*peer_in(sa, 2))["path"], "direct");
      EXPECT_GT(sa["arq_tx_wrapped"].get<std::uint64_t>(), 0u);
      EXPECT_GT(sr["arq_rx_wrapped"].get<std::uint64_t>(), 0u);
    }
  }
  EXPECT_EQ(stop(pa), 0);
  EXPECT_EQ(stop(pb), 0);
  EXPECT_EQ(stop(pr), 0);
  fs::remove_all(root);
}

// The path a node's status file reports for peer `id` ("direct", "relay", or
// empty when there is no such peer yet).
std::string path_to(const fs::path& dir, int id) {
  auto st = status_of(dir);
  const auto* p = peer_in(st, id);
  return p && (*p)["path"].is_string() ? (*p)["path"].get<std::string>() : std::string();
}

// Drops mesh traffic arriving over the direct link (on arrival, so senders
// see no send error and only silence tells).
void direct_block(const NetNs& ns, bool on) {
  if (!on) {
    ns.exec("nft delete table inet qfdirect");
    return;
  }
  ns.exec("nft add table inet qfdirect");
  ns.exec("nft add chain inet qfdirect in '{ type filter hook input priority 0; }'");
  ns.exec("nft add rule inet qfdirect in ip saddr 192.168.87.0/24 udp dport 51820 drop");
}

TEST(RelayNetns, DirectPathFailsOverToTheRelayAndComesBack) {
  QF_REQUIRE_ROOT();
  NetNs a("rsa"), r("rsr"), b("rsb");
  relay_links(a, r, b, 85, 86, 's');
  int tag = ::getpid() % 10000;
  qf::test::veth_link(a, fmt::format("sd{}a", tag), "192.168.87.1/24", b, fmt::format("sd{}b", tag), "192.168.87.2/24");
  fs::path root = fresh_dir("qf-relay-switch");
  Key ka = node_key(), kr = node_key(), kb = node_key();
  auto da = write_node(root, 1, ka, {{2, kr.pub, "192.168.85.2:51820"}, {3, kb.pub, "192.168.87.2:51820", 2}});
  auto dr = write_node(root, 2, kr, {{1, ka.pub, "192.168.85.1:51820"}, {3, kb.pub, "192.168.86.1:51820"}});
  auto db = write_node(root, 3, kb, {{2, kr.pub, "192.168.86.2:51820"}, {1, ka.pub, "192.168.87.1:51820", 2}});
  std::string bin = std::string(QF_BIN_DIR) + "/qf-node";
  pid_t pr = spawn_in(r, bin, (dr / "node.toml").string(), root / "r.log");
  pid_t pa = spawn_in(a, bin, (da / "node.toml").string(), root / "a.log");
  pid_t pb = spawn_in(b, bin, (db / "node.toml").string(), root / "b.log");
  auto logs = [&] { return slurp(root / "a.log") + slurp(root / "b.log") + slurp(root / "r.log"); };
  // Pings keep data flowing both ways while the test waits for both ends to
  // report `path` for each other.
  auto on_path = [&](const char* path) {
    bool pinged = a.exec("ping -c 1 -W 1 10.78.0.3 >/dev/null 2>&1") == 0;
    return pinged && path_to(da, 3) == path && path_to(db, 1) == path;
  };
  using Clock = std::chrono::steady_clock;
  auto secs_since = [](Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - t).count();
  };

  ASSERT_TRUE(wait_for([&] { return on_path("direct"); }, 60)) << logs();
  auto t = Clock::now();
  direct_block(a, true);
  direct_block(b, true);
  EXPECT_TRUE(wait_for([&] { return on_path("relay"); }, 120)) << logs();
  std::printf("failed over to the relay in %lld s\n", static_cast<long long>(secs_since(t)));
  t = Clock::now();
  direct_block(a, false);
  direct_block(b, false);
  EXPECT_TRUE(wait_for([&] { return on_path("direct"); }, 120)) << logs();
  std::printf("back on the direct path in %lld s\n", static_cast<long long>(secs_since(t)));
  direct_block(a, true);
  direct_block(b, true);
  EXPECT_TRUE(wait_for([&] { return on_path("relay"); }, 120)) << logs();
  EXPECT_EQ(stop(pa), 0);
  EXPECT_EQ(stop(pb), 0);
  EXPECT_EQ(stop(pr), 0);
  fs::remove_all(root);
}

// A one-way failure: A drops what B sends it over the direct link, while
// A's own packets still reach B. B's direction is the broken one, so B's
// traffic to A has to stay on the relay for as long as the block lasts
// (without flapping back to the direct path), and come back direct within
// two probe periods once the block is lifted.
TEST(RelayNetns, OneWayFailureKeepsTheBrokenDirectionOnTheRelay) {
  QF_REQUIRE_ROOT();
  NetNs a("roa"), r("ror"), b("rob");
  relay_links(a, r, b, 88, 89, 'o');
  int tag = ::getpid() % 10000;
  qf::test::veth_link(a, fmt::format("od{}a", tag), "192.168.90.1/24", b, fmt::format("od{}b", tag), "192.168.90.2/24");
  fs::path root = fresh_dir("qf-relay-oneway");
  Key ka = node_key(), kr = node_key(), kb = node_key();
  auto da = write_node(root, 1, ka, {{2, kr.pub, "192.168.88.2:51820"}, {3, kb.pub, "192.168.90.2:51820", 2}});
  auto dr = write_node(root, 2, kr, {{1, ka.pub, "192.168.88.1:51820"}, {3, kb.pub, "192.168.89.1:51820"}});
  auto db = write_node(root, 3, kb, {{2, kr.pub, "192.168.89.2:51820"}, {1, ka.pub, "192.168.90.1:51820", 2}});
  std::string bin = std::string(QF_BIN_DIR) + "/qf-node";
  pid_t pr = spawn_in(r, bin, (dr / "node.toml").string(), root / "r.log");
  pid_t pa = spawn_in(a, bin, (da / "node.toml").string(), root / "a.log");
  pid_t pb = spawn_in(b, bin, (db / "node.toml").string(), root / "b.log");
  auto logs = [&] { return slurp(root / "a.log") + slurp(root / "b.log") + slurp(root / "r.log"); };
  auto ping = [&] { return a.exec("ping -c 1 -W 1 10.78.0.3 >/dev/null 2>&1") == 0; };
  using Clock = std::chrono::steady_clock;
  auto secs_since = [](Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - t).count();
  };

  ASSERT_TRUE(wait_for([&] { return ping() && path_to(db, 1) == "direct"; }, 60)) << logs();
  // only B -> A on the direct link is dropped, at A
  a.exec("nft add table inet qfoneway");
  a.exec("nft add chain inet qfoneway in '{ type filter hook input priority 0; }'");
  a.exec("nft add rule inet qfoneway in ip saddr 192.168.90.2 udp dport 51820 drop");
  auto t = Clock::now();
  ASSERT_TRUE(wait_for([&] { return ping() && path_to(db, 1) == "relay"; }, 120)) << logs();
  std::printf("B's traffic moved to the relay %lld s after the one-way block\n", static_cast<long long>(secs_since(t)));
  // Held for more than one probe period: B must not go back to the dead
  // direction in between.
  int samples = 0, direct_seen = 0, lost = 0;
  t = Clock::now();
  while (secs_since(t) < 75) {
    ++samples;
    lost += ping() ? 0 : 1;
    direct_seen += path_to(db, 1) == "direct" ? 1 : 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  std::printf("during 75 s of one-way block: %d of %d samples saw B direct, %d pings lost\n", direct_seen, samples,
              lost);
  EXPECT_EQ(direct_seen, 0) << logs();
  a.exec("nft delete table inet qfoneway");
  t = Clock::now();
  EXPECT_TRUE(wait_for([&] { return ping() && path_to(db, 1) == "direct"; }, 120)) << logs();
  std::printf("B back on the direct path %lld s after the block was lifted\n", static_cast<long long>(secs_since(t)));
  EXPECT_EQ(stop(pa), 0);
  EXPECT_EQ(stop(pb), 0);
  EXPECT_EQ(stop(pr), 0);
  fs::remove_all(root);
}

}  // namespace
}  // namespace qf::mesh0
