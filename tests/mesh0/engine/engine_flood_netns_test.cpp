// A flood of HandshakeInit messages from one address, sent at a node while
// pings cross its live session: every init is accounted for (shed by the
// kernel, or dropped and counted by the engine), the engine does no more
// handshake work than its budget allows, and the pings go on. A peer's own init replayed from the peer's address while
// the peer dials afresh: its handshakes go through.
#include "mesh0/crypto/handshake.hpp"
#include "mesh0/crypto/keys.hpp"
#include "mesh0/device/transport.hpp"
#include "mesh0/engine/handshake_guard.hpp"
#include "mesh0/wire/wire.hpp"
#include "tests/support/kernel_counters.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/node_process.hpp"
#include "tests/support/node_toml.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

namespace qf::mesh0 {
namespace {

namespace fs = std::filesystem;
using qf::test::NetNs;
using qf::test::TwoNodes;
using qf::test::wait_for;

// `distinct` different HandshakeInit packets from a key that no node knows.
std::vector<std::vector<std::uint8_t>> stranger_inits(const Key32& victim, std::size_t distinct) {
  auto stranger = keypair_generate();
  EXPECT_TRUE(stranger);
  auto priv = key_from_base64(stranger->second);
  std::vector<std::vector<std::uint8_t>> inits;
  for (std::size_t i = 0; i < distinct; ++i) {
    auto hs = handshake_initiator_new(*priv, victim);
    auto msg = handshake_write(*hs);
    EXPECT_TRUE(msg);
    std::vector<std::uint8_t> pkt;
    header_append(pkt, Header{PacketType::HandshakeInit, 0, static_cast<std::uint32_t>(i + 1), 0});
    pkt.insert(pkt.end(), msg->begin(), msg->end());
    inits.push_back(std::move(pkt));
  }
  return inits;
}

// Sends `pkts` in turn from a socket in `ns` to `to`, 50,000 a second: at
// least `n` of them, and on until `enough` holds (asked every 500 packets) or
// a hang guard of two minutes ends it. How many the socket took.
std::uint64_t flood(const NetNs& ns, const std::vector<std::vector<std::uint8_t>>& pkts, std::size_t n,
                    const SockAddr& to, const std::function<bool()>& enough) {
  std::uint64_t sent = 0;
  std::thread([&] {
    ASSERT_TRUE(ns.enter_this_thread());
    auto sock = udp_bind(0);
    ASSERT_TRUE(sock) << sock.error();
    const auto t = std::chrono::steady_clock::now();
    for (std::size_t i = 0;; ++i) {
      if (i % 500 == 0) {
        if (i >= n && enough()) break;
        if (std::chrono::steady_clock::now() - t > std::chrono::minutes(2)) break;
        std::this_thread::sleep_until(t + std::chrono::microseconds(20) * i);
      }
      if (udp_send_to(*sock, pkts[i % pkts.size()], to)) ++sent;
    }
  }).join();
  return sent;
}

// What mesh0.json counts of handshake messages dropped or refused.
std::uint64_t handshakes_disposed(const nlohmann::json& st) {
  std::uint64_t sum = 0;
  for (const char* k : {"handshake_rate_drops", "rejected_handshakes", "replayed_inits"})
    sum += st.value(k, std::uint64_t{0});
  return sum;
}

TEST(EngineFloodNetns, InitFloodFromOneAddressLeavesLiveTrafficAlone) {
  QF_REQUIRE_ROOT();
  NetNs n1("fld1"), n2("fld2");
  const int tag = ::getpid() % 100000;
  qf::test::veth_link(n1, fmt::format("qf{}a", tag), "192.168.79.1/24", n2, fmt::format("qf{}b", tag),
                      "192.168.79.2/24");
  NetNs n3("fld3");  // the flooder, on a link of its own to node 1
  const std::string flood_if = fmt::format("qf{}c", tag), flooder_if = fmt::format("qf{}d", tag);
  qf::test::veth_link(n1, flood_if, "192.168.80.1/24", n3, flooder_if, "192.168.80.3/24");
  TwoNodes nodes("flood-netns", n1, "192.168.79.1", n2, "192.168.79.2");
  ASSERT_FALSE(nodes.key(1).priv.empty() || nodes.key(2).priv.empty());
  const fs::path d1 = nodes.dir(1);
  const auto inits = stranger_inits(*key_from_base64(nodes.key(1).pub), 2000);
  nodes.start(nodes.toml(1).vtep_net("10.79.0").interface("qff0"), nodes.toml(2).vtep_net("10.79.0").interface("qff0"));
  ASSERT_TRUE(wait_for([&] { return n1.exec("ping -c 1 -W 1 10.79.0.2 >/dev/null") == 0; }, 60)) << nodes.logs();

  // What reaches node 1's port, from the flooder and from anyone else.
  ASSERT_EQ(n1.exec("nft 'add table inet qfflood { counter flood {}; counter other {}; chain in { type filter hook "
                    "input priority 0; udp dport 51820 ip saddr 192.168.80.3 counter name flood; "
                    "udp dport 51820 ip saddr != 192.168.80.3 counter name other; }; }'"),
            0);
  const std::int64_t t_before = qf::test::wall_secs();
  const nlohmann::json before = qf::test::status_after(d1, t_before);
  ASSERT_TRUE(before.is_object()) << nodes.logs();
  const std::uint64_t shed_before = qf::test::snmp_counter(n1, "Udp", "InErrors");
  const std::uint64_t link_before =
      qf::test::link_dropped(n1, flood_if) + qf::test::link_dropped(n3, flooder_if) + qf::test::backlog_dropped();

  // Pings from node 2 while the flood runs: one counts when it was sent and
  // answered with the flood on; the flood goes on until three have.
  std::atomic<bool> flooding{true};
  std::atomic<int> answered_during{0};
  std::thread pinger([&] {
    while (flooding) {
      const bool ok = n2.exec("ping -c 1 -W 5 10.79.0.1 >/dev/null") == 0;
      if (ok && flooding) ++answered_during;
    }
  });
  const auto t_flood = std::chrono::steady_clock::now();
  const std::uint64_t sent =
      flood(n3, inits, 20000, *platform::sockaddr_parse("192.168.80.1:51820"), [&] { return answered_during >= 3; });
  flooding = false;
  pinger.join();
  const std::int64_t flood_end = qf::test::wall_secs();
  EXPECT_GE(answered_during, 3) << "live traffic stopped under the flood\n" << nodes.logs();
  EXPECT_TRUE(wait_for([&] { return n2.exec("ping -c 1 -W 1 10.79.0.1 >/dev/null") == 0; }, 60)) << nodes.logs();

  // Every init the flooder sent reached node 1's input or was shed on the
  // link; every one that reached it was shed by its socket's full buffer or
  // read and counted by the engine, once the status shows them all.
  const std::uint64_t arrived = qf::test::nft_packets(n1, "qfflood", "flood");
  const std::uint64_t link_shed = qf::test::link_dropped(n1, flood_if) + qf::test::link_dropped(n3, flooder_if) +
                                  qf::test::backlog_dropped() - link_before;
  nlohmann::json after;
  std::uint64_t shed = 0, counted = 0;
  const bool accounted = wait_for(
      [&] {
        after = qf::test::status_after(d1, flood_end);
        shed = qf::test::snmp_counter(n1, "Udp", "InErrors") - shed_before;
        counted = handshakes_disposed(after) - handshakes_disposed(before);
        return after.is_object() && shed + counted >= arrived;
      },
      120);
  const auto took = std::chrono::steady_clock::now() - t_flood;
  const std::uint64_t others = qf::test::nft_packets(n1, "qfflood", "other");
  const auto delta = [&](const char* k) {
    return after.value(k, std::uint64_t{0}) - before.value(k, std::uint64_t{0});
  };
  std::printf(
      "flood of %llu inits from one address: %llu reached node 1 (%llu shed on the link), %llu shed by its socket; "
      "dropped by the budget %llu, refused %llu; %d pings answered during it; log %zu bytes\n",
      static_cast<unsigned long long>(sent), static_cast<unsigned long long>(arrived),
      static_cast<unsigned long long>(link_shed), static_cast<unsigned long long>(shed),
      static_cast<unsigned long long>(delta("handshake_rate_drops")),
      static_cast<unsigned long long>(delta("rejected_handshakes")), answered_during.load(),
      static_cast<std::size_t>(fs::file_size(nodes.log(1))));
  EXPECT_GE(sent, 20000u);
  EXPECT_LE(sent - std::min(sent, arrived), link_shed) << "lost without a count";
  EXPECT_TRUE(accounted) << "counted " << counted << " and shed " << shed << " of " << arrived << "\n" << after.dump();
  // nothing counted twice: at most the other datagrams to the port (node 2's,
  // which a full buffer sheds too) on top
  EXPECT_LE(shed + counted, arrived + others) << after.dump();
  // The flood cost the engine no more handshake work than the budget lets one
  // address have over the time it lasted, however fast the engine read it.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(took).count() + 1;
  EXPECT_LE(delta("rejected_handshakes"), kHandshakeBurst + kHandshakeRate * static_cast<std::uint64_t>(secs))
      << "over " << secs << " s";
  EXPECT_EQ(nodes.stop(1), 0);
  EXPECT_EQ(nodes.stop(2), 0);
}

// One HandshakeInit of `from` for `to`, announcing `index`, and the
// handshake that waits for its answer.
struct InitSent {
  MeshHandshake hs;
  std::vector<std::uint8_t> pkt;
};
InitSent init_for(const Key32& from, const Key32& to, std::uint32_t index) {
  InitSent s{*handshake_initiator_new(from, to), {}};
  auto msg = handshake_write(s.hs);
  EXPECT_TRUE(msg);
  header_append(s.pkt, Header{PacketType::HandshakeInit, 0, index, 0});
  s.pkt.insert(s.pkt.end(), msg->begin(), msg->end());
  return s;
}

// Waits up to `secs` for the HandshakeResponse to the init that announced
// `index` and reads it into `hs` (its bytes into `bytes` when given); other
// datagrams (the node's own inits) are passed over.
bool answered(UdpTransport& sock, MeshHandshake& hs, std::uint32_t index, double secs,
              std::vector<std::uint8_t>* bytes = nullptr) {
  std::vector<std::uint8_t> buf(2048);
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(secs);
  while (std::chrono::steady_clock::now() < until) {
    auto r = udp_recv_from(sock, buf);
    if (!r || !*r) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    std::span<const std::uint8_t> d(buf.data(), (*r)->len);
    auto h = header_peek(d);
    if (!h || h->type != PacketType::HandshakeResponse || h->counter != index) continue;
    if (bytes) bytes->assign(d.begin(), d.end());
    return handshake_read(hs, d.subspan(kHeaderLen)).has_value();
  }
  return false;
}

TEST(EngineFloodNetns, ReplayedInitsFromThePeersAddressLeaveItsHandshakesAlone) {
  QF_REQUIRE_ROOT();
  NetNs n1("rpl1"), n2("rpl2");
  const int tag = ::getpid() % 100000;
  qf::test::veth_link(n1, fmt::format("qr{}a", tag), "192.168.81.1/24", n2, fmt::format("qr{}b", tag),
                      "192.168.81.2/24");
  // Only node 1 runs: the test is node 2, with node 2's key and address.
  TwoNodes nodes("replay-netns", n1, "192.168.81.1", n2, "192.168.81.2");
  const fs::path toml = nodes.toml(1).vtep_net("10.81.0").interface("qfr0").write(nodes.dir(1), nodes.key(1).priv);
  const pid_t node1 = qf::test::spawn_in(n1, std::string(QF_BIN_DIR) + "/qf-node", toml.string(), nodes.log(1));
  const Key32 own = *key_from_base64(nodes.key(2).priv), node1_pub = *key_from_base64(nodes.key(1).pub);
  const SockAddr to = *platform::sockaddr_parse("192.168.81.1:51820");

  int fresh_ok = 0, replays_sent = 0, first_tries = 0;
  // Copies of the first init get its answer again while it is unconfirmed
  // (its bytes unchanged); any other answer would be key work for a replay.
  std::atomic<int> replays_answered{0}, answers_resent{0};
  std::vector<std::uint8_t> first_answer;
  std::thread([&] {
    ASSERT_TRUE(n2.enter_this_thread());
    auto sock = udp_bind(51820);
    ASSERT_TRUE(sock) << sock.error();
    ASSERT_TRUE(udp_set_nonblocking(*sock, true));
    // The first init, answered, is the one captured.
    InitSent first = init_for(own, node1_pub, 1000);
    bool up = false;
    for (; first_tries < 120 && !up; ++first_tries) {  // until node 1 listens
      (void)udp_send_to(*sock, first.pkt, to);
      up = answered(*sock, first.hs, 1000, 0.5, &first_answer);
    }
    ASSERT_TRUE(up) << qf::test::slurp(nodes.log(1));
    // Replayed from another port of the same address, about 300 a second.
    std::atomic<bool> stop{false};
    std::thread replayer([&] {
      ASSERT_TRUE(n2.enter_this_thread());
      auto r = udp_bind(0);
      ASSERT_TRUE(r) << r.error();
      ASSERT_TRUE(udp_set_nonblocking(*r, true));
      std::vector<std::uint8_t> buf(2048);
      while (!stop) {
        if (udp_send_to(*r, first.pkt, to)) ++replays_sent;
        while (auto got = udp_recv_from(*r, buf)) {
          if (!*got) break;
          const bool same = std::equal(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>((*got)->len),
                                       first_answer.begin(), first_answer.end());
          ++(same ? answers_resent : replays_answered);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(3300));
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Meanwhile node 2 dials afresh, one init per try.
    for (std::uint32_t i = 0; i < 5; ++i) {
      InitSent fresh = init_for(own, node1_pub, 2000 + i);
      (void)udp_send_to(*sock, fresh.pkt, to);
      fresh_ok += answered(*sock, fresh.hs, 2000 + i, 60.0) ? 1 : 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    stop = true;
    replayer.join();
  }).join();
  // Every replay that reached node 1 was known as a replay (or shed by its
  // socket's full buffer first), none charged to the budget. Tries of the
  // first init after its answer was on its way count as replays too.
  const std::int64_t replays_end = qf::test::wall_secs();
  nlohmann::json st;
  std::uint64_t shed = 0;
  const auto replayed = [&] { return st.value("replayed_inits", std::uint64_t{0}); };
  const bool accounted = wait_for(
      [&] {
        st = qf::test::status_after(nodes.dir(1), replays_end);
        shed = qf::test::snmp_counter(n1, "Udp", "InErrors");
        return st.is_object() && replayed() + shed >= static_cast<std::uint64_t>(replays_sent);
      },
      120);
  std::printf("%d replays of a captured init: %d of 5 fresh handshakes answered, replays counted %s, shed %llu\n",
              replays_sent, fresh_ok, st.is_object() ? st["replayed_inits"].dump().c_str() : "?",
              static_cast<unsigned long long>(shed));
  EXPECT_EQ(fresh_ok, 5) << qf::test::slurp(nodes.log(1));
  EXPECT_EQ(replays_answered, 0);
  ASSERT_TRUE(st.is_object());
  EXPECT_LE(static_cast<std::uint64_t>(answers_resent), st.value("init_answers_resent", std::uint64_t{0}));
  EXPECT_TRUE(accounted) << replayed() << " counted and " << shed << " shed of " << replays_sent << " replays";
  EXPECT_LE(replayed(), static_cast<std::uint64_t>(replays_sent + first_tries));
  EXPECT_EQ(st["handshake_rate_drops"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(qf::test::stop(node1), 0);
}

}  // namespace
}  // namespace qf::mesh0
