// Relays with a crafted mesh peer and kernel LAN hosts on the loopback of a
// test namespace; the clock is the test's.

#include "tests/client/maps/lan_server.hpp"
#include "tests/support/log_lines.hpp"
#include "tests/client/maps/stack_rig.hpp"

#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <string>

namespace qf::client::test {
namespace {

using qf::test::NetNs;

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Waits until the kernel has `events` (besides errors and hang-ups, which
// poll always reports) on a LAN socket: the arrival itself, not a guess at
// how long it takes. The bound only keeps a broken run from hanging.
bool wait_for(const platform::TcpStream& sock, short events) {
  pollfd p{static_cast<int>(sock.handle().native()), events, 0};
  return ::poll(&p, 1, 60000) == 1;  // a guard against a hang only
}

// Holds a LAN host's handlers until the test lets them go; lets them go when
// the test ends early, so the server's threads can be joined.
struct Gate {
  std::atomic<bool> open{false};
  void wait() const { open.wait(false); }
  void release() {
    open = true;
    open.notify_all();
  }
};
struct GateRelease {
  Gate& gate;
  ~GateRelease() { gate.release(); }
};

std::string payload_to(const StackRig& rig, std::uint16_t peer_port) {
  std::string out;
  for (const auto& s : rig.to(peer_port)) out.append(s.payload.begin(), s.payload.end());
  return out;
}

struct Relay_ : ::testing::Test {
  void SetUp() override { QF_REQUIRE_ROOT(); }
  NetNs ns{"qfmrel"};
};

TEST_F(Relay_, IdleRelaysAreReclaimedAfterThreeHundredSeconds) {
  run_in(ns, [&] {
    qf::test::LogLines log;
    LanServer lan(nullptr, kLan, 8080, read_to_end);
    StackRig rig;
    const auto t0 = rig.now;
    rig.connect(40001, 8080);
    ASSERT_EQ(rig.stack->relays().size(), 1u);
    rig.now = t0 + 299s;
    rig.cycle();
    EXPECT_EQ(rig.stack->relays().size(), 1u);
    EXPECT_FALSE(rig.got(40001, kRst));
    rig.now = t0 + 301s;
    rig.cycle();
    EXPECT_TRUE(rig.stack->relays().empty());
    EXPECT_TRUE(rig.got(40001, kRst));
    EXPECT_EQ(rig.stats().active.load(), 0u);
    EXPECT_EQ(log.count("映射 127.0.0.10:8080 空闲超时,回收"), 1u);
  });
}

TEST_F(Relay_, AWithdrawnRuleResetsItsRelaysWithinOneCycle) {
  run_in(ns, [&] {
    qf::test::LogLines log;
    LanServer lan(nullptr, kLan, 8080, read_to_end);
    StackRig rig;
    rig.connect(40001, 8080);
    rig.connect(40002, 8080);
    ASSERT_EQ(rig.stack->relays().size(), 2u);
    map_rules_replace(*rig.hook, {});
    rig.cycle();
    EXPECT_TRUE(rig.stack->relays().empty());
    EXPECT_TRUE(rig.got(40001, kRst));
    EXPECT_TRUE(rig.got(40002, kRst));
    EXPECT_EQ(log.count("映射已撤销,拆掉在途连接 100.64.5.10 → 127.0.0.10:8080"), 2u);
    EXPECT_EQ(rig.stats().active.load(), 0u);
    EXPECT_EQ(rig.stats().accepted.load(), 2u);
  });
}

TEST_F(Relay_, TheHundredTwentyNinthConnectionIsReset) {
  run_in(ns, [&] {
    LanServer lan(nullptr, kLan, 8080, read_to_end);
    StackRig rig;
    // Each from a source of its own: one source may open only a share.
    for (std::uint32_t i = 0; i < 128; ++i)
      rig.syn(static_cast<std::uint16_t>(41000 + i), 8080, 1000, kMesh, kPeer + i);
    ASSERT_TRUE(rig.cycle_until([&] { return rig.stack->relays().size() == 128; }));
    EXPECT_EQ(rig.stats().failed.load(), 0u);
    rig.syn(42000, 8080, 1000, kMesh, kPeer + 128);
    ASSERT_TRUE(rig.cycle_until([&] { return rig.got(42000, kRst); }));
    EXPECT_EQ(rig.stats().failed.load(), 1u);
    EXPECT_EQ(rig.stack->relays().size(), 128u);
    EXPECT_EQ(rig.stats().active.load(), 128u);
  });
}

TEST_F(Relay_, ABannerWaitsUntilTheHandshakeCompletes) {
  run_in(ns, [&] {
    LanServer lan(nullptr, kLan, 8080, [](int fd) {
      const char banner[] = "220 ready\r\n";
      ::send(fd, banner, sizeof banner - 1, MSG_NOSIGNAL);
      read_to_end(fd);
    });
    StackRig rig;
    rig.syn(40001, 8080, 1000);
    ASSERT_TRUE(
        rig.cycle_until([&] { return rig.stack->relays().size() == 1 && !rig.stack->relays()[0].to_mesh.empty(); }));
    EXPECT_EQ(payload_to(rig, 40001), "");
    auto sa = rig.to(40001, kSyn | kAck);
    ASSERT_EQ(sa.size(), 1u);
    rig.deliver(rig.from_peer(40001, 8080, kAck, 1001, sa[0].seq + 1));
    rig.cycle();
    EXPECT_EQ(payload_to(rig, 40001), "220 ready\r\n");
  });
}

TEST_F(Relay_, ALanSendErrorResetsTheMeshPeer) {
  run_in(ns, [&] {
    // The LAN host resets its connections only when the test says so: a reset
    // that came before the stack saw its probe connected would fail the probe
    // instead (the peer would get a reset for its SYN).
    Gate gate;
    LanServer lan(nullptr, kLan, 8080, [&gate](int fd) {
      gate.wait();
      linger l{1, 0};  // close with a reset
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    });
    GateRelease release{gate};
    StackRig rig;
    std::uint32_t ours = rig.connect(40001, 8080);
    ASSERT_EQ(rig.stack->relays().size(), 1u);
    gate.release();
    ASSERT_TRUE(wait_for(rig.stack->relays()[0].upstream.sock, 0)) << "the LAN host's reset never arrived";
    // The read sees the reset first: end of the LAN stream, a FIN to the peer.
    rig.cycle();
    ASSERT_TRUE(rig.got(40001, kFin));
    EXPECT_FALSE(rig.got(40001, kRst));
    auto data = bytes("more for a LAN host that is gone");
    rig.deliver(rig.from_peer(40001, 8080, kAck, 1001, ours + 1), data);
    rig.cycle();
    EXPECT_TRUE(rig.got(40001, kRst));
    EXPECT_TRUE(rig.stack->relays().empty());
  });
}

TEST_F(Relay_, APeerResetEndsTheRelayInThatCycleWithDataWaiting) {
  run_in(ns, [&] {
    LanServer lan(nullptr, kLan, 8080, [](int fd) {
      std::vector<std::uint8_t> lots(400 * 1024, 'x');
      write_all(fd, lots.data(), lots.size());
      read_to_end(fd);
    });
    StackRig rig;
    std::uint32_t ours = rig.connect(40001, 8080);
    // The peer never acknowledges: 64 KiB sit in the socket, the rest in to_mesh.
    ASSERT_TRUE(rig.cycle_until([&] { return rig.stack->relays()[0].to_mesh.size() > 100000; }));
    rig.deliver(rig.from_peer(40001, 8080, kRst, 1001, ours));
    rig.cycle();
    EXPECT_TRUE(rig.stack->relays().empty());
    EXPECT_EQ(rig.stats().active.load(), 0u);
  });
}

TEST_F(Relay_, ASpareWhosePeerClosedIsReplacedByAFreshConnect) {
  run_in(ns, [&] {
    LanServer lan(nullptr, kLan, 8080, [](int) {});  // closes every connection at once
    StackRig rig;
    rig.syn(40001, 8080);
    // Intake and probe only, so the accept comes after the LAN host closed.
    for (int i = 0; i < 200 && rig.stack->admission().spare_upstreams.empty(); ++i) {
      rig.stack->purge_negative_cache(rig.now);
      rig.stack->intake(rig.now, map_rules_snapshot(*rig.hook));
      rig.stack->check_probes(rig.now);
      std::this_thread::sleep_for(2ms);
    }
    ASSERT_EQ(rig.stack->admission().spare_upstreams.size(), 1u);
    const auto& spare = rig.stack->admission().spare_upstreams.begin()->second;
    ASSERT_EQ(spare.size(), 1u);
    ASSERT_TRUE(wait_for(spare.front().sock, POLLRDHUP)) << "the LAN host's FIN never reached the spare";
    // The dead spare is dropped and the relay connects afresh: the LAN host's
    // second accept follows on its own thread.
    ASSERT_TRUE(rig.cycle_until([&] { return rig.stack->relays().size() == 1; }));
    ASSERT_TRUE(eventually([&] { return lan.accepted() == 2; }));
    EXPECT_EQ(rig.stats().accepted.load(), 1u);
    EXPECT_TRUE(rig.stack->admission().spare_upstreams.empty());
  });
}

TEST_F(Relay_, AReceiveBeforeTheLanConnectCompletesWaits) {
  run_in(ns, [&] {
    // Never accepts, room for one queued connection: the probe takes it, the
    // second connection's LAN connect stays pending.
    LanServer lan(nullptr, kLan, 8080, nullptr, 0, false);
    StackRig rig;
    rig.connect(40001, 8080);
    ASSERT_EQ(rig.stack->relays().size(), 1u);
    rig.connect(40002, 8080);
    ASSERT_EQ(rig.stack->relays().size(), 2u);
    for (int i = 0; i < 20; ++i) {
      rig.cycle();
      std::this_thread::sleep_for(2ms);
    }
    EXPECT_FALSE(rig.stack->relays()[1].lan_eof);
    EXPECT_FALSE(rig.got(40002, kFin));
    EXPECT_FALSE(rig.got(40002, kRst));
    EXPECT_EQ(rig.stack->relays().size(), 2u);
  });
}

}  // namespace
}  // namespace qf::client::test
