// Batched sends that the system does not complete, with the kernel of a
// throw-away namespace refusing them: a full send buffer (its loopback lets
// datagrams through slowly), a run refused part of the way (a filter drops one
// length of datagram), segments the route cannot take (a small loopback
// MTU). What went out stays sent and is counted once; congestion does not
// blame the path; the status says only what went out segmented.
#include "tests/mesh0/engine/engine_fixture.hpp"

#include "mesh0/engine/engine_status.hpp"
#include "tests/support/netns.hpp"

#include <sys/socket.h>

#include <thread>

namespace qf::mesh0::test {
namespace {

using qf::test::NetNs;

class EngineSendFailure : public EnginePair {
 protected:
  // Runs `body` on a thread inside a fresh namespace (only its loopback), so
  // that the engines' sockets live there and the test may shape its traffic.
  template <typename F>
  void in_netns(const char* base, F body) {
    NetNs ns(base);
    std::thread th([&] {
      ASSERT_TRUE(ns.enter_this_thread());
      body(ns);
    });
    th.join();
  }

  // `n` packets of `len` bytes from a to b on the adapter, each its own.
  void queue_packets(std::size_t n, std::size_t len) {
    for (std::size_t i = 0; i < n; ++i)
      a.tun->inbound.push_back(ipv4_packet(a.vtep, b.vtep, len, static_cast<std::uint8_t>(i)));
  }

  // b's turns until it wrote `n` packets or `secs` passed; what it wrote.
  std::size_t b_receives(std::size_t n, double secs) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(secs);
    do {
      step(b, t0);
      if (b.tun->written.size() >= n) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < until);
    return b.tun->written.size();
  }

  const PeerState& a_view_of_b() { return a.engine->peers.at(b.id); }
};

// The smallest send buffer the system allows: a few datagrams fill it.
void shrink_send_buffer(Engine& e) {
  const int fd = e.transport.obfs.socket.socket.native_handle();
  const int one = 1;
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &one, sizeof one), 0);
}

TEST_F(EngineSendFailure, FullSendBufferIsCongestionNotADeadPath) {
  QF_REQUIRE_ROOT();
  in_netns("sndfull", [&](const NetNs& ns) {
    connect();
    Engine& ea = *a.engine;
    ea.transport.obfs.socket.segmented_send_ok = false;  // each run in one batched call
    ea.peers.at(b.id).relay.via = 99;                    // a relay the peer could be moved to
    shrink_send_buffer(ea);
    // about 90 ms a datagram: the rest wait in the queue, charged to the socket
    ASSERT_EQ(ns.exec("tc qdisc add dev lo root tbf rate 100kbit burst 1600 limit 1000000"), 0);
    queue_packets(20, 1000);
    step(a, t0);
    const std::uint64_t went = a_view_of_b().counters.tx_packets;
    EXPECT_GT(went, 0u);  // the run went out part of the way, then the buffer was full
    EXPECT_LT(went, 20u);
    EXPECT_EQ(ea.counters.gso_send_fallbacks, 1u);
    // The next run finds the buffer still full: nothing goes.
    queue_packets(20, 1000);
    step(a, t0);
    EXPECT_EQ(a_view_of_b().counters.tx_packets, went);
    EXPECT_EQ(a_view_of_b().relay.direct_failures, 0u);
    EXPECT_FALSE(relay_route(ea, b.id).has_value());
    // b gets what went out, each packet once.
    EXPECT_EQ(b_receives(went, 60), went);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(b_receives(went + 1, 0), went);
    EXPECT_EQ(b.engine->peers.at(a.id).counters.decrypt_failures, 0u);
  });
}

TEST_F(EngineSendFailure, RunRefusedPartWayIsNotSentTwice) {
  QF_REQUIRE_ROOT();
  in_netns("sndref", [&](const NetNs& ns) {
    connect();
    Engine& ea = *a.engine;
    ea.transport.obfs.socket.segmented_send_ok = false;
    // The system refuses the run's last datagram: a 500-byte packet sealed
    // (532 bytes) in a UDP datagram of 540.
    ASSERT_EQ(ns.exec("nft add table inet qft && nft add chain inet qft out '{ type filter hook output priority 0; }' "
                      "&& nft add rule inet qft out udp length 540 drop"),
              0);
    queue_packets(9, 1000);
    a.tun->inbound.push_back(ipv4_packet(a.vtep, b.vtep, 500));
    step(a, t0);
    EXPECT_EQ(a_view_of_b().counters.tx_packets, 9u);
    EXPECT_EQ(ea.counters.gso_send_fallbacks, 1u);
    EXPECT_EQ(a_view_of_b().relay.direct_failures, 0u);  // most of the run got through
    EXPECT_EQ(b_receives(9, 60), 9u);
    EXPECT_EQ(b_receives(10, 0.5), 9u) << "the refused one came after all";
    const auto& session = b.engine->sessions.at(a.id);
    EXPECT_EQ(session.replay_duplicates + session.replay_too_old, 0u);
    EXPECT_EQ(b.engine->peers.at(a.id).counters.decrypt_failures, 0u);
    // A run refused as a whole, alone again, blames the path once.
    ASSERT_EQ(ns.exec("nft add rule inet qft out udp length 1040 drop"), 0);
    queue_packets(5, 1000);
    step(a, t0);
    EXPECT_EQ(a_view_of_b().counters.tx_packets, 9u);
    EXPECT_EQ(a_view_of_b().relay.direct_failures, 1u);
  });
}

// Segmented sends happen only with batched I/O asked for; a route that
// refuses the segments as too large stops them (the runs still go, one
// batched call each), and the status reports only what went out segmented.
TEST_F(EngineSendFailure, StatusCountsOnlyWhatWentOutSegmented) {
  QF_REQUIRE_ROOT();
  struct Case {
    const char* name;
    bool batch_io;
    int lo_mtu;
    bool segmented;
  } cases[] = {
      {"without batch_io", false, 65536, false},
      {"with batch_io", true, 65536, true},
      {"segments larger than the route", true, 1400, false},
  };
  for (const Case& c : cases) {
    in_netns("sndgso", [&](const NetNs& ns) {
      SCOPED_TRACE(c.name);
      ASSERT_EQ(ns.exec(fmt::format("ip link set lo mtu {}", c.lo_mtu)), 0);
      batch_io = c.batch_io;
      connect();
      Engine& ea = *a.engine;
      for (int run = 0; run < 2; ++run) {
        queue_packets(10, 1368);  // sealed: 1400 bytes, 1428 with the IPv4 and UDP headers
        step(a, t0);
      }
      EXPECT_EQ(a_view_of_b().counters.tx_packets, 20u);
      EXPECT_EQ(ea.counters.gso_send_fallbacks, 0u);
      EXPECT_EQ(ea.counters.gso_sends, c.segmented ? 2u : 0u);
      EXPECT_EQ(ea.counters.gso_segments, c.segmented ? 20u : 0u);
      auto st = status_snapshot(ea, t0);
      EXPECT_EQ(st["udp_gso_effective"], c.segmented);
      EXPECT_EQ(st["gso_sends"], c.segmented ? 2 : 0);
      EXPECT_EQ(b_receives(20, 60), 20u);
    });
  }
}

}  // namespace
}  // namespace qf::mesh0::test
