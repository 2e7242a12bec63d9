// Two QUIC transports in two network namespaces joined by a veth pair:
// legs after announcements, both carrying forms, the fall-backs, the pin
// checks and the shutdown.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <numeric>
#include <thread>

#include "mesh0/quic/quic.hpp"
#include "mesh0/quic/quic_conn.hpp"
#include "mesh0/quic/quic_endpoint.hpp"
#include "mesh0/quic/quic_transport_config.hpp"
#include "platform/udp_socket.hpp"
#include "tests/support/heap_stats.hpp"
#include "tests/support/netns.hpp"

namespace qf::mesh0 {
namespace {

using namespace std::chrono_literals;

const SockAddr kA = SockAddr::v4({10, 77, 0, 1}, 51820);
const SockAddr kB = SockAddr::v4({10, 77, 0, 2}, 51830);

// True once `cond` holds. The limit only keeps a broken run from hanging: the
// wait ends as soon as `cond` holds, however slow the machine.
bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

std::unique_ptr<QuicHandle> bind_in(const qf::test::NetNs& ns, std::uint16_t port, QuicMode mode) {
  std::unique_ptr<QuicHandle> out;
  std::thread([&] {
    if (!ns.enter_this_thread()) return;
    auto h = quic_bind(port, mode, 1);
    if (h) out = std::move(*h);
    else ADD_FAILURE() << h.error();
  }).join();
  return out;
}

QuicPeerInfo info_of(const QuicHandle& h) { return {h.port, h.fingerprint}; }

std::vector<std::uint8_t> packet(std::size_t n, std::uint32_t seq) {
  std::vector<std::uint8_t> p(n);
  std::iota(p.begin(), p.end(), static_cast<std::uint8_t>(seq));
  if (n >= 4) {
    p[0] = static_cast<std::uint8_t>(seq >> 24);
    p[1] = static_cast<std::uint8_t>(seq >> 16);
    p[2] = static_cast<std::uint8_t>(seq >> 8);
    p[3] = static_cast<std::uint8_t>(seq);
  }
  return p;
}

// Takes the packets the engine side sees: all `want` of them, or, once
// `enough` have come (datagrams may be lost), what comes until nothing new
// has arrived for a moment. The pause only ends a wait that has already got
// enough; `limit` only keeps a broken run from hanging.
std::vector<std::pair<std::vector<std::uint8_t>, SockAddr>> drain(QuicShared& s, std::size_t want,
                                                                  std::size_t enough = SIZE_MAX,
                                                                  std::chrono::milliseconds limit = 60s) {
  std::vector<std::pair<std::vector<std::uint8_t>, SockAddr>> got;
  std::vector<std::uint8_t> buf(65536);
  auto last_new = std::chrono::steady_clock::now();
  wait_for(
      [&] {
        const auto before = got.size();
        while (auto r = quic_recv(s, buf))
          got.emplace_back(std::vector<std::uint8_t>(buf.begin(), buf.begin() + r->first), r->second);
        const auto now = std::chrono::steady_clock::now();
        if (got.size() != before) last_new = now;
        return got.size() >= want || (got.size() >= enough && now - last_new > 500ms);
      },
      limit);
  return got;
}

// A host that only keeps what a connection sends: the first flight of a
// dial, to be replayed at a transport as a stranger would.
class CaptureHost : public QuicConnHost {
 public:
  explicit CaptureHost(const SockAddr& local) : local_(platform::raw_sockaddr(local)) {}
  void cid_add(std::span<const std::uint8_t>, QuicConnection*) override {}
  void cid_remove(std::span<const std::uint8_t>) override {}
  void send_packet(std::span<const std::uint8_t> pkt, const platform::RawSockAddr&) override {
    sent.emplace_back(pkt.begin(), pkt.end());
  }
  const platform::RawSockAddr& local_addr() const override { return local_; }
  std::shared_ptr<QuicWaker> waker() override { return nullptr; }

  std::vector<std::vector<std::uint8_t>> sent;

 private:
  platform::RawSockAddr local_;
};

// Initial packets of `n` dials to `to`, each opening a connection of its own
// at the receiver (fresh connection ids), none ever followed up.
std::vector<std::vector<std::uint8_t>> initials(const QuicHandle& from, const SockAddr& to, const QuicPeerInfo& info,
                                                std::size_t n) {
  std::vector<std::vector<std::uint8_t>> out;
  CaptureHost host(SockAddr::v4({10, 77, 0, 1}, 40000));
  auto shared = std::make_shared<QuicShared>(QuicMode::Fast);
  for (std::size_t i = 0; i < n; ++i) {
    QuicDialRequest req{to, to, info.fingerprint, from.cert_der, from.key_der, 51820, "", false};
    auto c = QuicConnection::dial(host, shared, req, quic_now());
    if (!c) {
      ADD_FAILURE() << c.error();
      return out;
    }
    host.sent.clear();
    (*c)->write(quic_now());
    if (!host.sent.empty()) out.push_back(host.sent.front());
  }
  return out;
}

// A user-space relay inside a namespace that holds every datagram `delay`
// before passing it on (the kernel here has no delay queue): a dialler talks
// to its port, the far side sees the relay's own socket.
class DelayRelay {
 public:
  DelayRelay(const qf::test::NetNs& ns, std::uint16_t port, const SockAddr& far, std::chrono::milliseconds delay)
      : thread_([this, &ns, port, far, delay] { run(ns, port, far, delay); }) {}
  ~DelayRelay() {
    stop_.store(true);
    thread_.join();
  }
  bool wait_ready() {
    return wait_for([&] { return ready_.load() != 0; }) && ready_.load() > 0;
  }
  // Passes on only `n` more datagrams (either way); the others wait, in
  // order, until the budget is raised again.
  void set_budget(std::int64_t n) { budget_.store(n); }

 private:
  struct Held {
    std::chrono::steady_clock::time_point due;
    std::vector<std::uint8_t> bytes;
    bool to_far;
  };
  void run(const qf::test::NetNs& ns, std::uint16_t port, const SockAddr& far, std::chrono::milliseconds delay) {
    if (!ns.enter_this_thread()) return ready_.store(-1);
    auto front = platform::QuicUdpSocket::bind_dual_stack(port);
    auto back = platform::QuicUdpSocket::bind_dual_stack(0);
    if (!front || !back) return ready_.store(-1);
    ready_.store(1);
    const auto far_raw = platform::raw_sockaddr(platform::sockaddr_v4_mapped(far));
    platform::RawSockAddr near{};
    std::deque<Held> held;
    std::vector<std::uint8_t> buf(65536);
    while (!stop_.load()) {
      const auto now = std::chrono::steady_clock::now();
      platform::RawSockAddr from;
      while (auto n = (*front)->recv_from(buf, from)) {
        near = from;
        held.push_back({now + delay, {buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n)}, true});
      }
      while (auto n = (*back)->recv_from(buf, from))
        held.push_back({now + delay, {buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n)}, false});
      for (; !held.empty() && held.front().due <= now && budget_.load() > 0; held.pop_front()) {
        budget_.fetch_sub(1);
        if (held.front().to_far) (*back)->send_to(held.front().bytes, far_raw);
        else if (near.len > 0) (*front)->send_to(held.front().bytes, near);
      }
      std::this_thread::sleep_for(1ms);
    }
  }

  std::atomic<bool> stop_{false};
  std::atomic<int> ready_{0};
  std::atomic<std::int64_t> budget_{INT64_MAX};
  std::thread thread_;
};

class QuicLegTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QF_REQUIRE_ROOT();
    ns_a_ = std::make_unique<qf::test::NetNs>("qfquica");
    ns_b_ = std::make_unique<qf::test::NetNs>("qfquicb");
    qf::test::veth_link(*ns_a_, "qa0", "10.77.0.1/24", *ns_b_, "qb0", "10.77.0.2/24");
    ns_a_->exec("ip link set qa0 up");
    ns_b_->exec("ip link set qb0 up");
  }
  void start(QuicMode ma, QuicMode mb) {
    a_ = bind_in(*ns_a_, kA.port, ma);
    b_ = bind_in(*ns_b_, kB.port, mb);
    ASSERT_TRUE(a_ && b_);
  }
  // Both announce to each other (each dials the other at once).
  void mutual_announce() {
    quic_on_announce(*b_, kA, info_of(*a_), true, std::chrono::steady_clock::now());
    quic_on_announce(*a_, kB, info_of(*b_), true, std::chrono::steady_clock::now());
    // both connections (dialled and accepted) registered on both sides, so
    // the leg in use no longer changes under the traffic
    ASSERT_TRUE(
        wait_for([&] { return a_->shared->legs_established.load() == 2 && b_->shared->legs_established.load() == 2; }));
    ASSERT_TRUE(quic_has_leg(*a_->shared, kB) && quic_has_leg(*b_->shared, kA));
  }
  void carry(QuicHandle& from, const SockAddr& to_key, QuicHandle& to, const SockAddr& from_key, std::size_t size) {
    const std::size_t n = 200;
    for (std::uint32_t i = 0; i < n; ++i) ASSERT_TRUE(quic_send(*from.shared, to_key, packet(size, i), 0)) << i;
    const std::size_t enough = from.mode == QuicMode::Reliable ? n : n * 9 / 10;  // datagrams may be lost
    auto got = drain(*to.shared, n, enough);
    ASSERT_GE(got.size(), enough);
    for (const auto& [bytes, peer] : got) {
      EXPECT_EQ(peer, from_key);
      EXPECT_EQ(bytes.size(), size);
    }
    if (from.mode == QuicMode::Reliable) {  // one flow: one stream, in order
      for (std::uint32_t i = 0; i < n; ++i) EXPECT_EQ(got[i].first, packet(size, i));
    }
  }

  std::unique_ptr<qf::test::NetNs> ns_a_, ns_b_;
  std::unique_ptr<QuicHandle> a_, b_;
};

TEST_F(QuicLegTest, FastLegsCarryBothWays) {
  start(QuicMode::Fast, QuicMode::Fast);
  mutual_announce();
  carry(*a_, kB, *b_, kA, 1000);
  carry(*b_, kA, *a_, kB, 1000);
  auto st = quic_status(*a_->shared);
  EXPECT_EQ(st["mode"], "fast");
  ASSERT_EQ(st["legs"].size(), 1u);
  EXPECT_EQ(st["legs"][0]["peer"], "10.77.0.2:51830");
  EXPECT_GT(st["legs"][0]["max_datagram"].get<std::uint64_t>(), 1000u);
  EXPECT_EQ(st["tx_pkts"], 200);
}

TEST_F(QuicLegTest, ReliableLegsKeepOrderPerFlow) {
  start(QuicMode::Reliable, QuicMode::Reliable);
  mutual_announce();
  carry(*a_, kB, *b_, kA, 1400);
  carry(*b_, kA, *a_, kB, 4096);
  // many flows at once: every packet arrives, in order within its flow
  const std::uint32_t n = 2000;
  for (std::uint32_t i = 0; i < n; ++i) ASSERT_TRUE(quic_send(*a_->shared, kB, packet(100 + i % 900, i), i % 13));
  auto got = drain(*b_->shared, n);
  ASSERT_EQ(got.size(), n);
  std::vector<std::int64_t> last(13, -1);
  for (const auto& [bytes, peer] : got) {
    const std::uint32_t seq = std::uint32_t{bytes[0]} << 24 | bytes[1] << 16 | bytes[2] << 8 | bytes[3];
    EXPECT_EQ(bytes, packet(100 + seq % 900, seq));
    EXPECT_GT(static_cast<std::int64_t>(seq), last[seq % 13]);
    last[seq % 13] = seq;
  }
}

TEST_F(QuicLegTest, MixedModesEachSendsItsOwnFormAndReadsBoth) {
  start(QuicMode::Fast, QuicMode::Reliable);
  mutual_announce();
  carry(*a_, kB, *b_, kA, 800);   // datagrams
  carry(*b_, kA, *a_, kB, 3000);  // frames on streams
  EXPECT_EQ(quic_status(*b_->shared)["mode"], "reliable");
}

TEST_F(QuicLegTest, FastOversizeFallsBackExactSizeGoes) {
  start(QuicMode::Fast, QuicMode::Fast);
  mutual_announce();
  std::uint64_t max = 0;
  {
    std::shared_lock g(a_->shared->legs_lock);
    max = a_->shared->legs.at(kB)->max_datagram;
  }
  ASSERT_GT(max, 1000u);
  EXPECT_FALSE(quic_send(*a_->shared, kB, packet(max + 1, 1), 0));
  EXPECT_EQ(a_->shared->fallback_oversize.load(), 1u);
  ASSERT_TRUE(quic_send(*a_->shared, kB, packet(max, 2), 0));
  auto got = drain(*b_->shared, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, packet(max, 2));
}

// While B drops what A sends, A's connection stops taking frames once its
// congestion window is spent, so the stream's queue fills on any machine
// however fast or slow; once the path is back, every frame taken arrives.
TEST_F(QuicLegTest, ReliableFullQueueFallsBackAndWhatWasTakenArrives) {
  start(QuicMode::Reliable, QuicMode::Reliable);
  mutual_announce();
  ASSERT_EQ(ns_b_->exec("nft add table inet qft"), 0);
  ASSERT_EQ(ns_b_->exec("nft 'add chain inet qft in { type filter hook input priority 0; }'"), 0);
  // B's QUIC socket (its port is not the mesh port kB.port).
  ASSERT_EQ(ns_b_->exec(fmt::format("nft add rule inet qft in udp dport {} drop", b_->port)), 0);
  const std::uint32_t limit = 100000;
  std::uint32_t sent = 0, taken = 0;
  while (a_->shared->fallback_full.load() == 0 && sent < limit) {
    taken += quic_send(*a_->shared, kB, packet(1200, sent), 0) ? 1 : 0;
    ++sent;
  }
  ASSERT_GT(a_->shared->fallback_full.load(), 0u) << "the queue never filled in " << limit << " sends";
  EXPECT_EQ(taken + a_->shared->fallback_full.load(), sent);
  EXPECT_LT(taken, kQuicRxQueueMax);  // the receiver keeps all of it
  ASSERT_EQ(ns_b_->exec("nft delete table inet qft"), 0);
  auto got = drain(*b_->shared, taken);
  ASSERT_EQ(got.size(), taken);
  for (std::uint32_t i = 0; i < taken; ++i) ASSERT_EQ(got[i].first, packet(1200, i)) << i;  // one stream, in order
}

TEST_F(QuicLegTest, UnannouncedCertificateIsRefusedAndCounted) {
  start(QuicMode::Fast, QuicMode::Fast);
  quic_on_announce(*a_, kB, info_of(*b_), true, std::chrono::steady_clock::now());  // B never heard of A
  EXPECT_TRUE(wait_for([&] { return b_->shared->fp_rejected.load() >= 1; }));
  EXPECT_TRUE(wait_for([&] {
    std::lock_guard g(a_->shared->dialing_lock);
    return a_->shared->dialing.empty();
  }));
  EXPECT_FALSE(quic_has_leg(*b_->shared, kA));
  EXPECT_FALSE(quic_has_leg(*a_->shared, kB));
  // once A has announced itself to B, the same certificate is accepted
  quic_on_announce(*b_, kA, info_of(*a_), false, std::chrono::steady_clock::now());
  quic_connect(*a_, kB, info_of(*b_));
  EXPECT_TRUE(wait_for([&] { return quic_has_leg(*a_->shared, kB) && quic_has_leg(*b_->shared, kA); }));
}

// A certificate announced by one peer does not let another address register
// a leg: the fingerprint is bound to the announcing address.
TEST_F(QuicLegTest, FingerprintOfAnotherPeerRegistersNoLeg) {
  start(QuicMode::Fast, QuicMode::Fast);
  const SockAddr elsewhere = SockAddr::v4({10, 77, 0, 9}, 51820);
  quic_on_announce(*b_, elsewhere, info_of(*a_), false, std::chrono::steady_clock::now());
  quic_on_announce(*a_, kB, info_of(*b_), true, std::chrono::steady_clock::now());
  EXPECT_TRUE(wait_for([&] { return b_->shared->fp_rejected.load() >= 1; }));
  EXPECT_TRUE(wait_for([&] {
    std::lock_guard g(a_->shared->dialing_lock);
    return a_->shared->dialing.empty() && !quic_has_leg(*a_->shared, kB);
  }));
  EXPECT_FALSE(quic_has_leg(*b_->shared, kA));
  EXPECT_EQ(b_->shared->legs_established.load(), 0u);
}

TEST_F(QuicLegTest, ServerFingerprintMismatchFailsTheDial) {
  start(QuicMode::Fast, QuicMode::Fast);
  quic_on_announce(*b_, kA, info_of(*a_), false, std::chrono::steady_clock::now());
  QuicPeerInfo wrong = info_of(*b_);
  wrong.fingerprint[0] ^= 0xff;
  quic_on_announce(*a_, kB, wrong, true, std::chrono::steady_clock::now());
  EXPECT_TRUE(wait_for([&] {
    std::lock_guard g(a_->shared->dialing_lock);
    return a_->shared->dialing.empty();
  }));
  EXPECT_FALSE(quic_has_leg(*a_->shared, kB));
  EXPECT_FALSE(quic_has_leg(*b_->shared, kA));
}

TEST_F(QuicLegTest, WrongAlpnIsRefused) {
  start(QuicMode::Fast, QuicMode::Fast);
  quic_on_announce(*b_, kA, info_of(*a_), false, std::chrono::steady_clock::now());
  quic_on_announce(*a_, kB, info_of(*b_), false, std::chrono::steady_clock::now());
  quic_connect_with_alpn_for_test(*a_, kB, info_of(*b_), "h3");
  EXPECT_TRUE(wait_for([&] {
    std::lock_guard g(a_->shared->dialing_lock);
    return a_->shared->dialing.empty();
  }));
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(quic_has_leg(*a_->shared, kB));
  EXPECT_FALSE(quic_has_leg(*b_->shared, kA));
  EXPECT_EQ(b_->shared->legs_established.load(), 0u);
}

// Every close is sent and the transport is idle: it waits for no answer from
// its peers. B hears A's close but can answer nothing, so a shutdown waiting
// for B would only end at its deadline.
TEST_F(QuicLegTest, ShutdownEndsThePeersLegAtOnce) {
  start(QuicMode::Reliable, QuicMode::Fast);
  mutual_announce();
  ASSERT_EQ(ns_b_->exec("nft add table inet qft"), 0);
  ASSERT_EQ(ns_b_->exec("nft 'add chain inet qft out { type filter hook output priority 0; }'"), 0);
  ASSERT_EQ(ns_b_->exec(fmt::format("nft add rule inet qft out udp sport {} drop", b_->port)), 0);
  a_->endpoint->close_all();
  EXPECT_TRUE(a_->endpoint->wait_idle(std::chrono::steady_clock::now() + 60s)) << "waited for the silent peer";
  a_.reset();
  EXPECT_TRUE(wait_for([&] { return !quic_has_leg(*b_->shared, kA); }));
  EXPECT_GE(b_->shared->legs_lost.load(), 1u);
}

TEST_F(QuicLegTest, ShutdownWithASilentPeerReturnsInAboutASecond) {
  start(QuicMode::Fast, QuicMode::Fast);
  mutual_announce();
  b_->endpoint->stop();  // B's threads are gone: nothing answers any more
  // and a dial to a port where nothing listens is still pending
  quic_on_announce(*a_, SockAddr::v4({10, 77, 0, 2}, 40000), {40004, info_of(*b_).fingerprint}, true,
                   std::chrono::steady_clock::now());
  // The close wait is about a second; the bounds here only catch a shutdown
  // that hangs on the silent peer or the pending dial.
  const auto t0 = std::chrono::steady_clock::now();
  a_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
  const auto t1 = std::chrono::steady_clock::now();
  b_.reset();  // its own shutdown cannot be answered either: bounded by the wait
  EXPECT_LT(std::chrono::steady_clock::now() - t1, 30s);
}

TEST_F(QuicLegTest, RedialSweepWaitsThirtySecondsPerAddress) {
  start(QuicMode::Fast, QuicMode::Fast);
  // an announcement makes the address due at once; the sweep dials it and
  // then leaves it alone until 30 s have passed
  quic_on_announce(*a_, SockAddr::v4({10, 77, 0, 2}, 40000), {40004, info_of(*b_).fingerprint}, false,
                   std::chrono::steady_clock::now());
  quic_redial_sweep(*a_, std::chrono::steady_clock::now());
  {
    std::lock_guard g(a_->shared->dialing_lock);
    EXPECT_EQ(a_->shared->dialing.size(), 1u);
  }
  const auto first = a_->shared->announced.begin()->second.last_dial;
  quic_redial_sweep(*a_, std::chrono::steady_clock::now());
  EXPECT_EQ(a_->shared->announced.begin()->second.last_dial, first);
  a_->shared->announced.begin()->second.last_dial -= 29s;
  quic_redial_sweep(*a_, std::chrono::steady_clock::now());
  EXPECT_EQ(a_->shared->announced.begin()->second.last_dial, first - 29s);
  a_->shared->announced.begin()->second.last_dial -= 1s;
  quic_redial_sweep(*a_, std::chrono::steady_clock::now());
  EXPECT_GT(a_->shared->announced.begin()->second.last_dial, first - 30s);
}

// A dial the acceptor dropped as half-open is dialled again a few seconds
// later, not only at the 30 s sweep.
TEST_F(QuicLegTest, DialDroppedAsHalfOpenRedialsSoon) {
  start(QuicMode::Fast, QuicMode::Fast);
  quic_on_announce(*b_, kA, info_of(*a_), false, std::chrono::steady_clock::now());
  const auto turns = b_->endpoint->stats().turns;
  b_->endpoint->set_half_open_limits(kQuicHalfOpenMax, 0ms);  // B drops every incoming connection at once
  ASSERT_TRUE(wait_for([&] { return b_->endpoint->stats().turns > turns; }));
  quic_on_announce(*a_, kB, info_of(*b_), false, std::chrono::steady_clock::now());
  const auto t0 = std::chrono::steady_clock::now();
  quic_redial_sweep(*a_, t0);
  auto last_dial = [&] {
    std::lock_guard g(a_->shared->announced_lock);
    return a_->shared->announced.at(kB).last_dial;
  };
  ASSERT_EQ(last_dial(), t0);
  ASSERT_TRUE(wait_for([&] {  // B dropped it
    std::lock_guard g(a_->shared->dialing_lock);
    return a_->shared->dialing.empty();
  }));
  EXPECT_FALSE(quic_has_leg(*a_->shared, kB));
  quic_redial_sweep(*a_, t0 + kQuicHalfOpenRedial - 1s);
  EXPECT_EQ(last_dial(), t0);
  quic_redial_sweep(*a_, t0 + kQuicHalfOpenRedial);
  EXPECT_EQ(last_dial(), t0 + kQuicHalfOpenRedial);
}

// The leg carries the connection's own smoothed round-trip estimate (on
// this veth link well below a millisecond, so the status shows it as 0 ms).
TEST_F(QuicLegTest, LegCarriesTheConnectionsRoundTripEstimate) {
  start(QuicMode::Fast, QuicMode::Fast);
  mutual_announce();
  carry(*a_, kB, *b_, kA, 500);
  const auto rtt_ns = [&] {
    std::shared_lock g(a_->shared->legs_lock);
    return a_->shared->legs.at(kB)->connection->rtt_ns();
  };
  // The status gives the estimate of the moment, in whole milliseconds.
  const std::uint64_t before = rtt_ns();
  const auto ms = quic_status(*a_->shared)["legs"][0]["rtt_ms"].get<std::uint64_t>();
  const std::uint64_t after = rtt_ns();
  EXPECT_GT(before, 0u);
  EXPECT_GE(ms, std::min(before, after) / 1'000'000);
  EXPECT_LE(ms, std::max(before, after) / 1'000'000);
}

// A datagram counted at hand-off that the connection can never send (here:
// larger than any packet of the path) ends the leg, as a refusal at
// hand-off would; the next sends count no leg.
TEST_F(QuicLegTest, DatagramTheLibraryRefusesEndsTheLeg) {
  start(QuicMode::Fast, QuicMode::Fast);
  mutual_announce();
  {
    std::unique_lock g(a_->shared->legs_lock);
    a_->shared->legs.at(kB)->max_datagram = 60000;  // as if the path had shrunk since registration
  }
  ASSERT_TRUE(quic_send(*a_->shared, kB, packet(5000, 1), 0));
  EXPECT_TRUE(wait_for([&] { return !quic_has_leg(*a_->shared, kB); }));
  EXPECT_GE(a_->shared->legs_lost.load(), 1u);
  EXPECT_FALSE(quic_send(*a_->shared, kB, packet(100, 2), 0));
  EXPECT_EQ(a_->shared->fallback_no_leg.load(), 1u);
}

// Initial packets cost the accepting side a connection each until too many
// come from unvalidated addresses (then a Retry answers, which a replay never
// follows): those that never register a leg are capped, and time out.
TEST_F(QuicLegTest, HalfOpenAcceptedConnectionsAreBounded) {
  start(QuicMode::Fast, QuicMode::Fast);
  // No half-open connection expires before the bound is seen, however slowly
  // this machine handles the handshakes; the expiry is shortened below.
  b_->endpoint->set_half_open_limits(kQuicHalfOpenMax, std::chrono::minutes(10));
  quic_on_announce(*b_, kA, info_of(*a_), false,
                   std::chrono::steady_clock::now());  // even an announced certificate: no self-report ever comes
  const SockAddr target = SockAddr::v4({10, 77, 0, 2}, b_->port);
  auto flights = initials(*a_, target, info_of(*b_), 100);
  ASSERT_EQ(flights.size(), 100u);
  std::size_t most = 0;
  std::thread([&] {
    if (!ns_a_->enter_this_thread()) return;
    auto sock = platform::QuicUdpSocket::bind_dual_stack(0);
    ASSERT_TRUE(sock) << sock.error();
    const auto to = platform::raw_sockaddr(platform::sockaddr_v4_mapped(target));
    for (const auto& f : flights) {
      (*sock)->send_to(f, to);
      most = std::max(most, b_->endpoint->stats().connections);
      std::this_thread::sleep_for(1ms);
    }
  }).join();
  // The bounds of these waits only keep a broken run from hanging. An
  // address that never answers a Retry gets at most kQuicUnvalidatedMax.
  EXPECT_TRUE(wait_for([&] { return b_->endpoint->stats().half_open == kQuicUnvalidatedMax; }, 60s))
      << b_->endpoint->stats().half_open;
  EXPECT_TRUE(wait_for([&] { return b_->endpoint->stats().retries > 0; }, 60s));
  EXPECT_LE(std::max(most, b_->endpoint->stats().connections), kQuicHalfOpenMax);
  b_->endpoint->set_half_open_limits(kQuicHalfOpenMax, 200ms);
  EXPECT_TRUE(wait_for([&] { return b_->endpoint->stats().connections == 0; }, 60s));
  // a real peer still gets its leg
  quic_on_announce(*a_, kB, info_of(*b_), true, std::chrono::steady_clock::now());
  EXPECT_TRUE(wait_for([&] { return quic_has_leg(*b_->shared, kA) && quic_has_leg(*a_->shared, kB); }));
}

// Streams the peer opened and that ended leave the stream table: the
// self-report stream and a data stream whose reader gave up on a bad frame.
TEST_F(QuicLegTest, EndedStreamsLeaveTheStreamTable) {
  start(QuicMode::Reliable, QuicMode::Fast);
  quic_on_announce(*b_, kA, info_of(*a_), false, std::chrono::steady_clock::now());
  quic_on_announce(*a_, kB, info_of(*b_), true,
                   std::chrono::steady_clock::now());  // one connection: A dials, B accepts
  ASSERT_TRUE(wait_for([&] { return quic_has_leg(*b_->shared, kA) && quic_has_leg(*a_->shared, kB); }));
  for (std::uint32_t i = 0; i < 2 * kQuicDataStreams; ++i) ASSERT_TRUE(quic_send(*a_->shared, kB, packet(300, i), i));
  ASSERT_EQ(drain(*b_->shared, 2 * kQuicDataStreams).size(), 2 * kQuicDataStreams);
  // A's 8 data streams are open at B; the finished self-report stream is not kept
  EXPECT_TRUE(wait_for([&] { return b_->endpoint->stats().recv_streams == kQuicDataStreams; }))
      << b_->endpoint->stats().recv_streams;
  {
    std::shared_lock g(a_->shared->legs_lock);
    auto& q = (*a_->shared->legs.at(kB)->streams)[3];
    ASSERT_EQ(q->try_push({0, 0}), FrameQueue::Push::Queued);  // L = 0: B's reader of that stream ends
  }
  a_->endpoint->wake();
  EXPECT_TRUE(wait_for([&] { return b_->endpoint->stats().recv_streams == kQuicDataStreams - 1; }))
      << b_->endpoint->stats().recv_streams;
}

// A peer whose address changes under a live connection (a NAT rebinding)
// keeps its leg: the accepting side answers on the new path.
TEST_F(QuicLegTest, RebindingPeerKeepsItsLeg) {
  start(QuicMode::Reliable, QuicMode::Reliable);
  quic_on_announce(*b_, kA, info_of(*a_), false, std::chrono::steady_clock::now());
  quic_on_announce(*a_, kB, info_of(*b_), true, std::chrono::steady_clock::now());
  ASSERT_TRUE(wait_for([&] { return quic_has_leg(*b_->shared, kA) && quic_has_leg(*a_->shared, kB); }));
  // A's address moves from 10.77.0.1 to 10.77.0.3; the old one is gone
  ASSERT_EQ(ns_a_->exec("sysctl -qw net.ipv4.conf.qa0.promote_secondaries=1"), 0);
  ASSERT_EQ(ns_a_->exec("ip addr add 10.77.0.3/24 dev qa0"), 0);
  ASSERT_EQ(ns_a_->exec("ip addr del 10.77.0.1/24 dev qa0"), 0);
  carry(*a_, kB, *b_, kA, 300);  // A speaks first: B sees the new path
  carry(*b_, kA, *a_, kB, 300);  // and B's packets follow it, under the same leg key
  EXPECT_TRUE(quic_has_leg(*b_->shared, kA));
}

// A dialler whose certificate a peer announced, but that never sends its
// self-report: whatever it sends on streams or as datagrams, in frames of any
// size, the accepting side holds no more for it than the connection's
// flow-control window, in bytes and in heap. The heap is the whole program's
// (the dialler lives here too), so its bound adds what the dialler may hold:
// its full frame queue and its packets in flight. The acceptor keeps the
// connection as long as the test needs (a slow machine must not see it
// dropped and redialled), and the bounds are checked at every step.
TEST_F(QuicLegTest, HalfOpenConnectionHoldsNoMoreThanItsWindow) {
  struct Case {
    const char* name;
    QuicMode mode;  // fast: datagrams; reliable: frames on data streams
    std::size_t size;
    std::size_t frame_bytes;  // most payload bytes per STREAM frame; 0: as many as fit
  };
  const Case cases[] = {{"datagrams", QuicMode::Fast, 1000, 0},
                        {"stream frames", QuicMode::Reliable, 1200, 0},
                        {"one-byte stream frames", QuicMode::Reliable, 64, 1}};
  const std::size_t limit = kQuicConnWindow + 1024 * 1024;
  constexpr std::size_t kDiallerSlack = 8 * 1024 * 1024;  // the dialler's packets in flight and its library
  start(QuicMode::Fast, QuicMode::Fast);
  b_->endpoint->set_half_open_limits(kQuicHalfOpenMax, std::chrono::hours(1));
  std::uint16_t port = 52100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = bind_in(*ns_a_, port, c.mode);
    ASSERT_TRUE(d);
    port += 10;
    quic_on_announce(*b_, SockAddr::v4({10, 77, 0, 1}, d->listen_port), info_of(*d), false,
                     std::chrono::steady_clock::now());
    const SockAddr target = platform::sockaddr_v4_mapped(SockAddr::v4({10, 77, 0, 2}, b_->port));
    QuicDialRequest req{kB, target, b_->fingerprint, d->cert_der, d->key_der, d->listen_port, "", true};
    req.stream_frame_bytes_for_test = c.frame_bytes;
    d->endpoint->dial(std::move(req));
    ASSERT_TRUE(wait_for([&] { return quic_has_leg(*d->shared, kB); }));
    const std::size_t heap_limit = limit + kQuicFramesPerStream * (c.size + 64) + kDiallerSlack;
    const std::size_t heap0 = qf::test::heap_in_use();
    std::size_t most = 0, most_heap = 0;
    std::uint32_t seq = 0;
    // Sends until the acceptor visibly takes no more or goes over a bound.
    // No more: datagrams are dropped; frames (all on one stream) fill the
    // whole window, which the acceptor does not hand back (a dialler slower
    // than this loop only refuses some sends meanwhile). The wait's limit
    // only keeps a broken run from hanging.
    const bool seen = wait_for(
        [&] {
          for (int i = 0; i < 64; ++i, ++seq) (void)quic_send(*d->shared, kB, packet(c.size, seq), 0);
          const auto st = b_->endpoint->stats();
          most = std::max(most, st.held_bytes);
          most_heap = std::max(most_heap, qf::test::heap_grown_since(heap0));
          const bool refused = c.mode == QuicMode::Fast ? st.held_dropped >= 2000 : st.held_bytes >= kQuicConnWindow;
          return refused || most > limit || most_heap > heap_limit;
        },
        600s);
    EXPECT_TRUE(seen) << b_->endpoint->stats().held_bytes;
    EXPECT_GT(most, 0u);  // what was sent did reach the acceptor
    EXPECT_LE(most, limit);
    EXPECT_LE(most_heap, heap_limit) << "held " << most;
    EXPECT_EQ(b_->endpoint->stats().half_open, 1u);  // the same connection all along
    EXPECT_FALSE(quic_has_leg(*b_->shared, SockAddr::v4({10, 77, 0, 1}, d->listen_port)));
    d.reset();  // its connection closes
    ASSERT_TRUE(wait_for([&] { return b_->endpoint->stats().connections == 0; }));
  }
}

// An outsider floods the acceptor with Initial packets that it never follows
// up, while a genuine dialler's handshake crawls through a relay that adds
// 40 ms each way: the dialler's leg registers all the same.
TEST_F(QuicLegTest, InitialFloodDoesNotKeepADiallerOut) {
  start(QuicMode::Fast, QuicMode::Fast);
  quic_on_announce(*b_, kA, info_of(*a_), false, std::chrono::steady_clock::now());
  const SockAddr b_quic = SockAddr::v4({10, 77, 0, 2}, b_->port);
  auto flights = initials(*a_, b_quic, info_of(*b_), 1000);
  ASSERT_EQ(flights.size(), 1000u);
  const std::uint16_t relay_port = 40100;
  DelayRelay relay(*ns_a_, relay_port, b_quic, 40ms);
  ASSERT_TRUE(relay.wait_ready());
  std::atomic<bool> stop{false};
  std::thread outsider([&] {  // about 1,000 Initials a second, each a connection of its own
    if (!ns_a_->enter_this_thread()) return;
    auto sock = platform::QuicUdpSocket::bind_dual_stack(0);
    if (!sock) return;
    const auto to = platform::raw_sockaddr(platform::sockaddr_v4_mapped(b_quic));
    for (std::size_t i = 0; !stop.load(); ++i) {
      (*sock)->send_to(flights[i % flights.size()], to);
      std::this_thread::sleep_for(1ms);
    }
  });
  // the flood holds every half-open connection it may before the dial starts
  EXPECT_TRUE(wait_for([&] { return b_->endpoint->stats().half_open >= kQuicUnvalidatedMax; }));
  const SockAddr via_relay = platform::sockaddr_v4_mapped(SockAddr::v4({10, 77, 0, 1}, relay_port));
  a_->endpoint->dial({kB, via_relay, b_->fingerprint, a_->cert_der, a_->key_der, a_->listen_port, "", false});
  // The relay's address and the self-reported port make the leg key kA.
  EXPECT_TRUE(wait_for([&] { return quic_has_leg(*b_->shared, kA) && quic_has_leg(*a_->shared, kB); }, 120s));
  stop.store(true);
  outsider.join();
  EXPECT_LE(b_->endpoint->stats().half_open, kQuicHalfOpenMax);
}

// An outsider holding one IPv6 /64 opens connections from 40 of its
// addresses, following the acceptor's Retry wherever one comes, while a
// genuine dialler's handshake waits in a relay: the /64 counts as one
// address, so it never takes the room the dialler's connection holds, and
// the dialler's leg registers.
TEST_F(QuicLegTest, OneSlash64CannotEvictAGenuineDialler) {
  start(QuicMode::Fast, QuicMode::Fast);
  b_->endpoint->set_half_open_limits(kQuicHalfOpenMax, std::chrono::hours(1));
  quic_on_announce(*b_, kA, info_of(*a_), false, std::chrono::steady_clock::now());
  ASSERT_EQ(ns_b_->exec("ip -6 addr add fd77::2/64 dev qb0 nodad"), 0);
  constexpr int kOutsiders = 40;
  for (int i = 1; i <= kOutsiders; ++i)
    ASSERT_EQ(ns_a_->exec(fmt::format("ip -6 addr add fd77::1:{:x}/64 dev qa0 nodad", i)), 0);
  const SockAddr b_quic = SockAddr::v4({10, 77, 0, 2}, b_->port);
  const std::uint16_t relay_port = 40200;
  DelayRelay relay(*ns_a_, relay_port, b_quic, 40ms);
  ASSERT_TRUE(relay.wait_ready());
  // The dialler's first Initial reaches the acceptor; the rest of its
  // handshake waits in the relay until the outsider is done.
  relay.set_budget(1);
  const SockAddr via_relay = platform::sockaddr_v4_mapped(SockAddr::v4({10, 77, 0, 1}, relay_port));
  a_->endpoint->dial({kB, via_relay, b_->fingerprint, a_->cert_der, a_->key_der, a_->listen_port, "", false});
  ASSERT_TRUE(wait_for([&] { return b_->endpoint->stats().half_open == 1; }));

  const SockAddr b_v6 = SockAddr::v6(*platform::ipv6_parse("fd77::2"), b_->port);
  std::size_t followed = 0;
  std::thread([&] {
    if (!ns_a_->enter_this_thread()) return;
    auto shared = std::make_shared<QuicShared>(QuicMode::Fast);
    std::vector<std::unique_ptr<CaptureHost>> hosts;
    std::vector<std::unique_ptr<QuicConnection>> conns;  // live until every Initial is out
    std::vector<std::uint8_t> buf(65536);
    for (int i = 1; i <= kOutsiders; ++i) {
      const SockAddr from = SockAddr::v6(*platform::ipv6_parse(fmt::format("fd77::1:{:x}", i)), 0);
      auto sock = platform::UdpSocket::create(SockAddr::Family::V6);
      ASSERT_TRUE(sock && sock->bind(from) && sock->set_nonblocking(true));
      CaptureHost& host = *hosts.emplace_back(std::make_unique<CaptureHost>(*sock->local_addr()));
      QuicDialRequest req{b_v6, b_v6, b_->fingerprint, a_->cert_der, a_->key_der, 51820, "", false};
      auto c = QuicConnection::dial(host, shared, req, quic_now());
      ASSERT_TRUE(c) << c.error();
      (*c)->write(quic_now());
      ASSERT_FALSE(host.sent.empty());
      ASSERT_TRUE(sock->send_to(host.sent.front(), b_v6));
      // The acceptor answers with a Retry (the long-header type 3) or, while
      // it still takes connections from unproven addresses, with its
      // handshake; only a Retry is followed.
      std::optional<platform::UdpSocket::Received> got;
      ASSERT_TRUE(wait_for([&] {
        auto r = sock->recv_from(buf);
        if (r) got = *r;
        return got.has_value();
      }));
      if ((buf[0] & 0xf0) == 0xf0) {
        host.sent.clear();
        (*c)->read({buf.data(), got->len}, platform::raw_sockaddr(b_v6), quic_now());
        (*c)->write(quic_now());
        ASSERT_FALSE(host.sent.empty());
        ASSERT_TRUE(sock->send_to(host.sent.front(), b_v6));
        ++followed;
      }
      conns.push_back(std::move(*c));
    }
  }).join();
  EXPECT_GT(followed, kQuicHalfOpenPerAddress);  // more than the /64's share came with a Retry
  EXPECT_TRUE(wait_for([&] { return b_->endpoint->stats().retries >= followed; }));
  relay.set_budget(INT64_MAX);
  // The dial ends with a leg, or with its connection (the dialler's only
  // one) dropped by the acceptor; the limit only keeps a broken run from
  // hanging.
  ASSERT_TRUE(wait_for([&] { return quic_has_leg(*b_->shared, kA) || a_->endpoint->stats().connections == 0; }, 300s));
  EXPECT_TRUE(quic_has_leg(*b_->shared, kA));
  EXPECT_TRUE(wait_for([&] { return quic_has_leg(*a_->shared, kB) || a_->endpoint->stats().connections == 0; }));
  EXPECT_TRUE(quic_has_leg(*a_->shared, kB));
  EXPECT_LE(b_->endpoint->stats().half_open, kQuicUnvalidatedMax + kQuicHalfOpenPerAddress);
}

// One peer that dials again and again: the acceptor keeps at most two of its
// registered connections (the newest), and the last leg carries. The dialler
// keeps its own connections to one key down the same way; one that keeps
// each under a key of its own is held down by the acceptor alone.
TEST_F(QuicLegTest, OnePeerKeepsAtMostTwoConnections) {
  struct Case {
    const char* name;
    bool key_per_dial;  // the dialler's key of each connection is its own
  };
  for (const Case c : {Case{"one key at the dialler", false}, Case{"a key per dial at the dialler", true}}) {
    SCOPED_TRACE(c.name);
    a_.reset();
    b_.reset();
    start(QuicMode::Fast, QuicMode::Fast);
    quic_on_announce(*b_, kA, info_of(*a_), false, std::chrono::steady_clock::now());
    const SockAddr target = platform::sockaddr_v4_mapped(SockAddr::v4({10, 77, 0, 2}, b_->port));
    auto key_at_a = [&](std::uint64_t i) {
      return c.key_per_dial ? SockAddr::v4({10, 77, 0, 2}, static_cast<std::uint16_t>(60000 + i)) : kB;
    };
    constexpr std::uint64_t kDials = 100;
    for (std::uint64_t i = 1; i <= kDials; ++i) {
      a_->endpoint->dial({key_at_a(i), target, b_->fingerprint, a_->cert_der, a_->key_der, a_->listen_port, "", false});
      ASSERT_TRUE(wait_for([&] { return b_->shared->legs_established.load() == i; })) << i;
    }
    // The limits of these waits only keep a broken run from hanging.
    EXPECT_TRUE(wait_for([&] { return b_->endpoint->stats().connections <= kQuicConnsPerKey; }))
        << b_->endpoint->stats().connections;
    EXPECT_TRUE(wait_for([&] { return a_->endpoint->stats().connections <= kQuicConnsPerKey; }))
        << a_->endpoint->stats().connections;
    ASSERT_TRUE(wait_for([&] { return quic_has_leg(*b_->shared, kA) && quic_has_leg(*a_->shared, key_at_a(kDials)); }));
    carry(*a_, key_at_a(kDials), *b_, kA, 300);
    carry(*b_, kA, *a_, key_at_a(kDials), 300);
  }
}

// Many registered legs that carry nothing: a turn of the connection thread
// writes the connections that have something to send, not every one.
TEST_F(QuicLegTest, IdleConnectionsAreNotWrittenEachTurn) {
  start(QuicMode::Fast, QuicMode::Fast);
  constexpr std::uint16_t kIdle = 40;
  const SockAddr target = platform::sockaddr_v4_mapped(SockAddr::v4({10, 77, 0, 2}, b_->port));
  // Each dial stands for a peer of its own: its own key at A, its own
  // self-reported port (so its own key) at B. They all come from one
  // address, which may keep only a few handshakes open at a time: one dial
  // after the other.
  auto key_at_a = [](std::uint16_t i) { return SockAddr::v4({10, 77, 0, 2}, static_cast<std::uint16_t>(60000 + i)); };
  auto key_at_b = [](std::uint16_t i) { return SockAddr::v4({10, 77, 0, 1}, static_cast<std::uint16_t>(52000 + i)); };
  for (std::uint16_t i = 0; i < kIdle; ++i) {
    quic_on_announce(*b_, key_at_b(i), info_of(*a_), false, std::chrono::steady_clock::now());
    a_->endpoint->dial({key_at_a(i), target, b_->fingerprint, a_->cert_der, a_->key_der, key_at_b(i).port, "", false});
    ASSERT_TRUE(wait_for([&] {
      return quic_has_leg(*a_->shared, key_at_a(i)) && quic_has_leg(*b_->shared, key_at_b(i));
    })) << i;
  }
  const auto a0 = a_->endpoint->stats(), b0 = b_->endpoint->stats();
  std::vector<std::uint8_t> buf(65536);
  for (std::uint32_t i = 0; i < 200; ++i) {  // one leg carries, one packet at a time
    ASSERT_TRUE(quic_send(*a_->shared, key_at_a(0), packet(300, i), 0));
    wait_for([&] { return quic_recv(*b_->shared, buf).has_value(); }, 5s);  // a lost datagram only ends this wait
  }
  const auto a1 = a_->endpoint->stats(), b1 = b_->endpoint->stats();
  // Every turn writes about one connection; the idle ones are written only
  // when a timer of theirs runs or a keep-alive arrives (a few times each
  // at most in this short run), never once per turn.
  for (const auto& [name, s0, s1] : {std::tuple{"dialler", a0, a1}, std::tuple{"acceptor", b0, b1}}) {
    SCOPED_TRACE(name);
    const std::uint64_t turns = s1.turns - s0.turns, writes = s1.writes - s0.writes;
    EXPECT_GE(turns, 10u);
    EXPECT_LE(writes, 2 * turns + 2 * kIdle) << turns;
  }
}

}  // namespace
}  // namespace qf::mesh0
