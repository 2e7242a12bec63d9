// A flood of HandshakeInit messages from one address, sent at a node while a
// ping runs over its live session: the flood is dropped and counted, the
// ping goes on.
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

}  // namespace
}  // namespace qf::mesh0
