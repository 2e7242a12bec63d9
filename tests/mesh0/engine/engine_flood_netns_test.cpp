// A flood of HandshakeInit messages from one address, sent at a node while a
// ping runs over its live session: the flood is dropped and counted, the
// ping goes on. A peer's own init replayed from the peer's address while the
// peer dials afresh: its handshakes go through.
#include "mesh0/crypto/handshake.hpp"
#include "mesh0/crypto/keys.hpp"
#include "mesh0/device/transport.hpp"
#include "mesh0/wire/wire.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/node_process.hpp"
#include "tests/support/node_toml.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

namespace qf::mesh0 {
namespace {

namespace fs = std::filesystem;
using qf::test::NetNs;
using qf::test::slurp;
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

// Sends `n` packets, cycling through `pkts`, from a socket in `ns`, spread
// over `span` (50,000 a second for 20,000 in 400 ms); the time it took.
std::chrono::milliseconds flood(const NetNs& ns, const std::vector<std::vector<std::uint8_t>>& pkts, std::size_t n,
                                const SockAddr& to, std::chrono::milliseconds span) {
  std::chrono::milliseconds took{};
  std::thread([&] {
    ASSERT_TRUE(ns.enter_this_thread());
    auto sock = udp_bind(0);
    ASSERT_TRUE(sock) << sock.error();
    const auto t = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < n; ++i) {
      if (i % 500 == 0) std::this_thread::sleep_until(t + span * i / n);
      (void)udp_send_to(*sock, pkts[i % pkts.size()], to);
    }
    took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t);
  }).join();
  return took;
}

TEST(EngineFloodNetns, InitFloodFromOneAddressLeavesLiveTrafficAlone) {
  QF_REQUIRE_ROOT();
  NetNs n1("fld1"), n2("fld2");
  const int tag = ::getpid() % 100000;
  qf::test::veth_link(n1, fmt::format("qf{}a", tag), "192.168.79.1/24", n2, fmt::format("qf{}b", tag),
                      "192.168.79.2/24");
  NetNs n3("fld3");  // the flooder, on a link of its own to node 1
  qf::test::veth_link(n1, fmt::format("qf{}c", tag), "192.168.80.1/24", n3, fmt::format("qf{}d", tag),
                      "192.168.80.3/24");
  TwoNodes nodes("flood-netns", n1, "192.168.79.1", n2, "192.168.79.2");
  ASSERT_FALSE(nodes.key(1).priv.empty() || nodes.key(2).priv.empty());
  const fs::path d1 = nodes.dir(1);
  const auto inits = stranger_inits(*key_from_base64(nodes.key(1).pub), 2000);
  nodes.start(nodes.toml(1).vtep_net("10.79.0").interface("qff0"), nodes.toml(2).vtep_net("10.79.0").interface("qff0"));
  ASSERT_TRUE(wait_for([&] { return n1.exec("ping -c 1 -W 1 10.79.0.2 >/dev/null") == 0; }, 60)) << nodes.logs();

  std::string ping;
  std::thread pinger([&] { ping = n2.exec_out("ping -q -c 400 -i 0.02 -W 1 10.79.0.1"); });
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const auto flood_ms =
      flood(n3, inits, 20000, *platform::sockaddr_parse("192.168.80.1:51820"), std::chrono::milliseconds(400)).count();
  const auto flood_end =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  pinger.join();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(ping, m, std::regex(R"((\d+) packets transmitted, (\d+) received)"))) << ping;
  const int sent = std::stoi(m[1]), got = std::stoi(m[2]);
  std::smatch rtt;
  std::regex_search(ping, rtt, std::regex(R"(= [\d.]+/[\d.]+/([\d.]+))"));
  // the status file as written after the flood (every 5 s)
  nlohmann::json st;
  wait_for(
      [&] {
        st = nlohmann::json::parse(slurp(d1 / "mesh0.json"), nullptr, false);
        return st.is_object() && st["updated_at"].get<std::int64_t>() > flood_end;
      },
      60);
  std::printf(
      "flood of 20000 inits from one address in %lld ms: ping %d/%d received, max rtt %s ms, dropped by the budget %s, "
      "refused %s, log %zu bytes\n",
      static_cast<long long>(flood_ms), got, sent, rtt.size() > 1 ? rtt[1].str().c_str() : "?",
      st.is_object() ? st["handshake_rate_drops"].dump().c_str() : "?",
      st.is_object() ? st["rejected_handshakes"].dump().c_str() : "?",
      static_cast<std::size_t>(fs::file_size(nodes.log(1))));
  EXPECT_GE(got * 100, sent * 99) << ping;
  ASSERT_TRUE(st.is_object());
  // most of the flood reached the engine and cost it no handshake work (the
  // socket's buffer may have shed some of it first)
  EXPECT_GT(st["handshake_rate_drops"].get<std::uint64_t>(), 10000u);
  EXPECT_LT(st["rejected_handshakes"].get<std::uint64_t>(), 200u);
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
// `index` and reads it into `hs`; other datagrams (the node's own inits) are
// passed over.
bool answered(UdpTransport& sock, MeshHandshake& hs, std::uint32_t index, double secs) {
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
    if (h && h->type == PacketType::HandshakeResponse && h->counter == index)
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

  int fresh_ok = 0, replays_sent = 0;
  std::atomic<int> replays_answered{0};
  std::thread([&] {
    ASSERT_TRUE(n2.enter_this_thread());
    auto sock = udp_bind(51820);
    ASSERT_TRUE(sock) << sock.error();
    ASSERT_TRUE(udp_set_nonblocking(*sock, true));
    // The first init, answered, is the one captured.
    InitSent first = init_for(own, node1_pub, 1000);
    bool up = false;
    for (int i = 0; i < 20 && !up; ++i) {  // until node 1 listens
      (void)udp_send_to(*sock, first.pkt, to);
      up = answered(*sock, first.hs, 1000, 0.5);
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
        (void)udp_send_to(*r, first.pkt, to);
        ++replays_sent;
        while (auto got = udp_recv_from(*r, buf)) {
          if (!*got) break;
          ++replays_answered;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(3300));
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Meanwhile node 2 dials afresh, one init per try.
    for (std::uint32_t i = 0; i < 5; ++i) {
      InitSent fresh = init_for(own, node1_pub, 2000 + i);
      (void)udp_send_to(*sock, fresh.pkt, to);
      fresh_ok += answered(*sock, fresh.hs, 2000 + i, 1.0) ? 1 : 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    stop = true;
    replayer.join();
  }).join();
  const auto replays_end =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  nlohmann::json st;
  wait_for(
      [&] {
        st = nlohmann::json::parse(slurp(nodes.dir(1) / "mesh0.json"), nullptr, false);
        return st.is_object() && st["updated_at"].get<std::int64_t>() > replays_end;
      },
      12);
  std::printf("%d replays of a captured init: %d of 5 fresh handshakes answered, replays counted %s\n", replays_sent,
              fresh_ok, st.is_object() ? st["replayed_inits"].dump().c_str() : "?");
  EXPECT_EQ(fresh_ok, 5) << qf::test::slurp(nodes.log(1));
  EXPECT_EQ(replays_answered, 0);
  ASSERT_TRUE(st.is_object());
  // the replays were known as replays, none charged to the budget
  EXPECT_GT(st["replayed_inits"].get<std::uint64_t>(), static_cast<std::uint64_t>(replays_sent) / 2);
  EXPECT_EQ(st["handshake_rate_drops"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(qf::test::stop(node1), 0);
}

}  // namespace
}  // namespace qf::mesh0
