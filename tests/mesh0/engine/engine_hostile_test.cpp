// What strangers can send: replayed handshakes, garbage, truncated packets.
#include "tests/mesh0/engine/engine_fixture.hpp"

#include "mesh0/engine/engine_status.hpp"
#include "mesh0/engine/handshake_guard.hpp"
#include "mesh0/log.hpp"
#include "tests/support/log_capture.hpp"

namespace qf::mesh0::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A socket of the attacker's own, on another address than the peer's.
struct Stranger {
  UdpTransport sock;
  Stranger() {
    auto s = udp_bind(0);
    EXPECT_TRUE(s);
    sock = std::move(*s);
    EXPECT_TRUE(udp_set_nonblocking(sock, true));
  }
  void send(std::span<const std::uint8_t> bytes, std::uint16_t port) {
    ASSERT_TRUE(udp_send_to(sock, bytes, *platform::sockaddr_parse(fmt::format("127.0.0.1:{}", port))));
  }
  // Datagrams that came back (answers to what it sent).
  int answers() {
    int n = 0;
    std::vector<std::uint8_t> buf(2048);
    while (auto r = udp_recv_from(sock, buf)) {
      if (!*r) break;
      ++n;
    }
    return n;
  }
  // The datagrams that came back, as they came.
  std::vector<std::vector<std::uint8_t>> received() {
    std::vector<std::vector<std::uint8_t>> out;
    std::vector<std::uint8_t> buf(2048);
    while (auto r = udp_recv_from(sock, buf)) {
      if (!*r) break;
      out.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>((*r)->len));
    }
    return out;
  }
};

using qf::test::LogCapture;

// A HandshakeInit made with `priv` for `to`.
std::vector<std::uint8_t> init_with(const Key32& priv, const Node& to, std::uint32_t index) {
  auto hs = handshake_initiator_new(priv, *key_from_base64(to.pub));
  auto msg = handshake_write(*hs);
  std::vector<std::uint8_t> pkt;
  header_append(pkt, Header{PacketType::HandshakeInit, 0, index, 0});
  pkt.insert(pkt.end(), msg->begin(), msg->end());
  return pkt;
}

TEST_F(EnginePair, ReplayedInitFromElsewhereKeepsSessionAndEndpoint) {
  connect();
  Engine& ea = *a.engine;
  const std::uint32_t live = ea.sessions.at(b.id).local_index;
  const auto endpoint = endpoint_get(ea.transport.endpoints, b.id);
  auto replay = init_from(b, a, 77);
  Stranger s;
  for (int i = 0; i < 5; ++i) {
    s.send(replay, a.port);
    step(a, t0);
  }
  EXPECT_EQ(ea.sessions.at(b.id).local_index, live);
  EXPECT_EQ(endpoint_get(ea.transport.endpoints, b.id), endpoint);
  EXPECT_LE(ea.handshakes.index_map.size(), 3u);  // live, previous at most, one unconfirmed answer
  // Traffic still flows both ways on the live session.
  a.tun->inbound.push_back(ipv4_packet(a.vtep, b.vtep));
  step(a, t0);
  step(b, t0);
  EXPECT_EQ(b.tun->written.size(), 1u);
  b.tun->inbound.push_back(ipv4_packet(b.vtep, a.vtep));
  step(b, t0);
  step(a, t0);
  EXPECT_EQ(a.tun->written.size(), 1u);
  EXPECT_EQ(ea.sessions.at(b.id).local_index, live);
}

TEST_F(EnginePair, GarbageAndTruncatedPacketsAreCountedNotFatal) {
  connect();
  Engine& ea = *a.engine;
  Stranger s;
  std::vector<std::uint8_t> sealed;  // a real Data packet from b, to cut short
  {
    auto& sess = b.engine->sessions.at(a.id);
    auto p = ipv4_packet(b.vtep, a.vtep);
    sealed = *session_seal_to_vec(sess, PacketType::Data, 0, p, t0);
  }
  std::vector<std::vector<std::uint8_t>> junk = {
      std::vector<std::uint8_t>(15, 1),                                // shorter than a header
      std::vector<std::uint8_t>(64, 0xFF),                             // bad version
      {1, 4, 2, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0},                // bad flags
      {1, 4, 0, 0, 0xDE, 0xAD, 0xBE, 0xEF, 0, 0, 0, 0, 0, 0, 0, 0},    // unknown index
      std::vector<std::uint8_t>(sealed.begin(), sealed.begin() + 40),  // truncated: fails to open
      std::vector<std::uint8_t>(sealed.begin(), sealed.begin() + 20),
  };
  std::vector<std::uint8_t> big_init(16 + 1025, 0);
  big_init[0] = 1;
  big_init[1] = 1;
  junk.push_back(big_init);
  for (const auto& j : junk) s.send(j, a.port);
  step(a, t0);
  auto st = status_snapshot(ea, t0);
  EXPECT_EQ(st["unknown_inbound"], 5);
  EXPECT_EQ(st["decrypt_failed"], 2);
  EXPECT_TRUE(a.tun->written.empty());
  EXPECT_TRUE(ea.sessions.contains(b.id));
}

// A datagram no mesh0 packet can be (empty, or longer than the receive
// buffer) is counted and the datagrams behind it are still read in the
// same turn.
TEST_F(EnginePair, EmptyAndOverlongDatagramsAreCountedAndReadingGoesOn) {
  connect();
  Engine& ea = *a.engine;
  Stranger s;
  const std::uint64_t before = ea.counters.unknown_inbound;
  s.send({}, a.port);
  s.send(std::vector<std::uint8_t>(ea.udp_buf.size() + 1, 4), a.port);
  s.send(std::vector<std::uint8_t>(15, 1), a.port);  // shorter than a header
  step(a, t0);
  EXPECT_EQ(ea.counters.unknown_inbound, before + 3);
  EXPECT_TRUE(ea.sessions.contains(b.id));
}

TEST_F(EnginePair, ReplayedDataIsRefusedAsDecryptFailure) {
  connect();
  auto& sess = b.engine->sessions.at(a.id);
  auto pkt = *session_seal_to_vec(sess, PacketType::Data, 0, ipv4_packet(b.vtep, a.vtep), t0);
  Stranger s;
  s.send(pkt, a.port);
  s.send(pkt, a.port);
  step(a, t0);
  EXPECT_EQ(a.tun->written.size(), 1u);
  EXPECT_EQ(a.engine->peers.at(b.id).counters.decrypt_failures, 1u);
}

// A captured HandshakeInit replayed costs no key work: no new answer, no
// change to the answered session, no count toward the repeated-init
// failover. While the answer is unconfirmed and young, a copy gets that same
// answer again (the copy may have raced ahead of the genuine init); once
// the answer is older than a handshake timeout, nothing. A fresh init of the
// real peer is still answered.
TEST_F(EnginePair, ReplayedInitIsDroppedBeforeAnyWork) {
  connect();
  Engine& ea = *a.engine;
  auto& pb = ea.peers.at(b.id);
  pb.relay.via = 99;  // so that three repeats would move b's traffic onto a relay
  Stranger s;
  auto init = init_from(b, a, 77);
  s.send(init, a.port);
  step(a, t0 + seconds(1));
  const auto first = s.received();  // the first copy is a fresh init: answered
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(ea.handshakes.answered.of(b.id).size(), 1u);
  const std::uint32_t answered = ea.handshakes.answered.of(b.id).front().local_index;
  const std::uint64_t rejected = ea.counters.rejected_handshakes;
  for (int i = 2; i <= 4; ++i) {
    s.send(init, a.port);
    step(a, t0 + seconds(i));
    EXPECT_EQ(s.received(), first) << i;  // the same answer, byte for byte
  }
  s.send(init, a.port);
  step(a, t0 + seconds(1) + milliseconds(kHandshakeTimeoutMs + 1));
  EXPECT_EQ(s.answers(), 0);  // expired: not sent again
  EXPECT_EQ(ea.counters.replayed_inits, 4u);
  EXPECT_EQ(ea.counters.init_answers_resent, 3u);
  EXPECT_EQ(ea.counters.rejected_handshakes, rejected);
  ASSERT_EQ(ea.handshakes.answered.of(b.id).size(), 1u);
  EXPECT_EQ(ea.handshakes.answered.of(b.id).front().local_index, answered);
  EXPECT_EQ(pb.handshake.init_repeats, 1u);
  EXPECT_EQ(pb.relay.direct_failures, 0u);
  // b's own second init (a new ephemeral key) is answered beside the first
  // answer, which b may still confirm
  s.send(init_from(b, a, 78), a.port);
  step(a, t0 + seconds(7));
  EXPECT_EQ(s.answers(), 1);
  ASSERT_EQ(ea.handshakes.answered.of(b.id).size(), 2u);
  EXPECT_EQ(ea.handshakes.answered.of(b.id).front().local_index, answered);
  EXPECT_NE(ea.handshakes.answered.of(b.id).back().local_index, answered);
  EXPECT_EQ(pb.handshake.init_repeats, 2u);
  EXPECT_EQ(status_snapshot(ea, t0)["init_answers_resent"], 3);
  // and the live session carries traffic all along
  b.tun->inbound.push_back(ipv4_packet(b.vtep, a.vtep));
  step(b, t0 + seconds(7));
  step(a, t0 + seconds(7));
  EXPECT_EQ(a.tun->written.size(), 1u);
}

// An on-path observer copies a's init and gets the copy to b first, from an
// address of its own: b answers it there. When a's own packet arrives, b
// sends that answer again to a (no key work, no second answer), and the
// session comes up on a's first init. Once confirmed, the answer goes to no
// copy again.
TEST_F(EnginePair, InitCopyThatRacesAheadLeavesTheInitiatorItsSession) {
  start_both();
  Stranger eve;
  a.engine->peers.at(b.id).endpoint.dial.current = loopback(udp_local_port(eve.sock));
  ASSERT_EQ(step(a, t0).handshakes, 1u);
  const auto caught = eve.received();  // a's init, on its way to b through eve
  ASSERT_EQ(caught.size(), 1u);
  const auto& init = caught.front();
  eve.send(init, b.port);  // the copy first
  step(b, t0);
  EXPECT_EQ(eve.answers(), 1);
  ASSERT_TRUE(udp_send_to(a.engine->transport.obfs.socket, init, loopback(b.port)));  // then a's own
  step(b, t0 + milliseconds(1));
  EXPECT_EQ(b.engine->counters.init_answers_resent, 1u);
  EXPECT_EQ(b.engine->handshakes.answered.of(a.id).size(), 1u);
  settle(t0 + milliseconds(2));
  ASSERT_TRUE(a.engine->sessions.contains(b.id));
  ASSERT_TRUE(b.engine->sessions.contains(a.id));
  EXPECT_EQ(a.engine->peers.at(b.id).counters.sessions_made, 1u);
  EXPECT_EQ(b.engine->peers.at(a.id).counters.sessions_made, 1u);
  EXPECT_EQ(b.engine->counters.handshake_answers_tx, 1u);
  a.tun->inbound.push_back(ipv4_packet(a.vtep, b.vtep));
  settle(t0 + milliseconds(3));
  EXPECT_EQ(b.tun->written.size(), 1u);
  eve.send(init, b.port);  // confirmed now: not sent again
  step(b, t0 + milliseconds(4));
  EXPECT_EQ(eve.answers(), 0);
  EXPECT_EQ(b.engine->counters.init_answers_resent, 1u);
}

// Replays of a captured init from the peer's own address are known before
// the address's handshake budget is charged: however many arrive, the
// peer's fresh init in the same turn is still answered.
TEST_F(EnginePair, ReplayedInitsSpendNoneOfTheAddressBudget) {
  connect();
  Engine& ea = *a.engine;
  Stranger s;  // on the loopback address, as b is
  const auto captured = init_from(b, a, 77);
  s.send(captured, a.port);
  step(a, t0 + seconds(1));
  ASSERT_EQ(s.answers(), 1);
  for (int i = 0; i < 40; ++i) s.send(captured, a.port);
  s.send(init_from(b, a, 78), a.port);
  step(a, t0 + seconds(1));
  EXPECT_EQ(ea.counters.replayed_inits, 40u);
  EXPECT_EQ(ea.counters.handshake_rate_drops, 0u);
  // the fresh one, and the unconfirmed answer sent again to as many copies
  // as the turn allows
  EXPECT_EQ(s.answers(), 1 + static_cast<int>(kAnswerResendsPerTurn));
  EXPECT_EQ(ea.counters.init_answers_resent, kAnswerResendsPerTurn);
  EXPECT_EQ(ea.handshakes.answered.of(b.id).size(), 2u);
}

// Replays of captured HandshakeInits, played against the pair over
// simulated minutes by an eavesdropper with a socket of its own.
class ReplayedInits : public EnginePair {
 protected:
  Stranger eve;
  Instant t = t0;

  // A restart of `n` (its engine built again on the same port): it forgets
  // everything, the inits it saw included.
  void restart(Node& n, const Node& peer, bool dial) {
    const std::uint16_t port = n.port;
    n.engine.reset();
    start(n, peer, port, dial);
  }

  // `n` sees every capture once (answering it to eve), as it did when they
  // were genuine.
  void seen_before(Node& n, const std::vector<std::vector<std::uint8_t>>& captures) {
    for (const auto& c : captures) {
      eve.send(c, n.port);
      t += milliseconds(300);
      step(n, t);
    }
    eve.answers();
  }

  // a dials b; whenever b answers a's init, eve replays the next of its old
  // captures of a's inits to b before a's confirmation can arrive. a sends a
  // packet a second while it holds a session. Returns (sent, delivered).
  std::pair<std::size_t, std::size_t> race_genuine_answers(const std::vector<std::vector<std::uint8_t>>& captures) {
    std::size_t next = 0, sent = 0;
    for (int tick = 1; tick <= 600; ++tick) {  // 60 s
      t += milliseconds(100);
      step(a, t);
      const std::uint64_t answers = b.engine->counters.handshake_answers_tx;
      step(b, t);
      if (b.engine->counters.handshake_answers_tx > answers) {
        eve.send(captures[next++ % captures.size()], b.port);
        step(b, t);
      }
      if (tick % 10 == 0 && a.engine->sessions.contains(b.id)) {
        a.tun->inbound.push_back(ipv4_packet(a.vtep, b.vtep));
        ++sent;
      }
    }
    settle(t);
    return {sent, b.tun->written.size()};
  }

  // b restarts, so that a's session to it goes silent; eve replays one old
  // capture of b's inits to a every 4 s for 600 s. Returns how long a took
  // from giving the silent session up to dialling b again.
  std::optional<std::chrono::nanoseconds> trickle_while_a_redials(
      const std::vector<std::vector<std::uint8_t>>& captures) {
    restart(b, a, false);
    std::optional<Instant> discarded, redialled;
    std::size_t next = 0;
    for (int tick = 1; tick <= 1200; ++tick) {  // 600 s
      t += milliseconds(500);
      if (tick % 8 == 0) eve.send(captures[next++ % captures.size()], a.port);
      const StepCounts c = step(a, t);
      if (!discarded && !a.engine->sessions.contains(b.id)) discarded = t;
      if (discarded && !redialled && c.handshakes > 0) redialled = t;
      step(b, t);
      eve.answers();
    }
    if (!discarded || !redialled) return std::nullopt;
    return *redialled - *discarded;
  }
};

// Captured inits of one peer, made with its key for the other.
std::vector<std::vector<std::uint8_t>> captures_of(const Node& from, const Node& to, std::size_t n) {
  std::vector<std::vector<std::uint8_t>> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(init_from(from, to, static_cast<std::uint32_t>(100 + i)));
  return out;
}

// Eve replays an old capture whenever b answers a genuine init of a. Old
// captures are refused however many b saw; after a restart of b they are new
// to it and answered, but no answer pushes out the one a confirms: a's data
// all gets through, on the one session a's first handshake made.
TEST_F(ReplayedInits, ReplayRacingEachGenuineAnswerCostsThePeerNothing) {
  for (bool b_restarted : {false, true}) {
    SCOPED_TRACE(b_restarted ? "b restarted since the captures" : "b saw the captures");
    t = t0 + (b_restarted ? std::chrono::hours(1) : std::chrono::hours(0));
    start_both();  // a dials b; b has no address of a's
    const auto captures = captures_of(a, b, 9);
    seen_before(b, captures);
    if (b_restarted) restart(b, a, false);
    auto [sent, delivered] = race_genuine_answers(captures);
    EXPECT_GE(sent, 50u);
    EXPECT_EQ(delivered, sent);
    EXPECT_TRUE(b.engine->sessions.contains(a.id));
    EXPECT_EQ(a.engine->peers.at(b.id).counters.sessions_made, 1u);
    EXPECT_EQ(b.engine->counters.replayed_inits, b_restarted ? 0u : 1u);
  }
}

// Eve replays one old capture of b's inits to a every 4 s, cycling through
// them. a still dials b again as soon as it gives its silent session up:
// captures a saw are refused, and after a restart of a, when each is new to
// it and answered, answers that b never confirms hold a's dialling off once
// at most, for one handshake timeout.
TEST_F(ReplayedInits, ReplayEveryFewSecondsDoesNotHoldOwnDiallingOff) {
  for (bool a_restarted : {false, true}) {
    SCOPED_TRACE(a_restarted ? "a restarted since the captures" : "a saw the captures");
    t = t0;
    connect();
    const auto captures = captures_of(b, a, a_restarted ? 160 : 9);  // enough to replay a new one each time
    seen_before(a, captures);
    if (a_restarted) {
      // b reads what the old a left in its socket first; the new a dials
      // until its own handshake gets through (a hang guard, not a measure)
      restart(a, b, true);
      for (int i = 0; i < 120 && !(a.engine->sessions.contains(b.id) && b.engine->sessions.contains(a.id)); ++i) {
        t += milliseconds(500);
        settle(t);
      }
      ASSERT_TRUE(a.engine->sessions.contains(b.id) && b.engine->sessions.contains(a.id));
    }
    auto delay = trickle_while_a_redials(captures);
    ASSERT_TRUE(delay) << "a never dialled b again";
    EXPECT_LE(*delay, milliseconds(kHandshakeTimeoutMs + 500));
    ASSERT_TRUE(b.engine->sessions.contains(a.id));
    EXPECT_GE(a.engine->peers.at(b.id).counters.sessions_made, 2u);
    b.tun->written.clear();
    a.tun->inbound.push_back(ipv4_packet(a.vtep, b.vtep));
    settle(t);
    EXPECT_EQ(b.tun->written.size(), 1u);
  }
}

// Answers to a peer's init go back through the neighbour that last relayed
// for it, unless that neighbour is a client (a reload may have made it one):
// clients never relay.
TEST_F(EnginePair, AnswersAreNeverRelayedThroughAClient) {
  Stranger s, client_sock;
  const std::uint16_t client_port = udp_local_port(client_sock.sock);
  tweak = [&](NodeConfig& cfg) {
    if (cfg.node_id != a.id) return;
    UnderlayPeer c;
    c.node_id = 3;
    c.public_key = keypair_generate()->first;
    c.endpoint = fmt::format("127.0.0.1:{}", client_port);
    c.vtep_ip = "10.9.0.3";
    c.client = true;
    cfg.underlay.peers.push_back(c);
  };
  connect();
  Engine& ea = *a.engine;
  const Key32 k{};
  ea.sessions.emplace(3, session_new(900, 901, k, k, t0));  // as if node 3 had connected
  ea.last_relay[b.id] = 3;
  s.send(init_from(b, a, 77), a.port);
  step(a, t0 + seconds(1));
  EXPECT_EQ(s.answers(), 1);  // answered directly
  // and not through the client (which got a's own messages for it: inits, announcements)
  int relayed = 0;
  std::vector<std::uint8_t> buf(2048);
  while (auto r = udp_recv_from(client_sock.sock, buf)) {
    if (!*r) break;
    relayed += (*r)->len >= 2 && buf[1] == static_cast<std::uint8_t>(PacketType::Relay) ? 1 : 0;
  }
  EXPECT_EQ(relayed, 0);
}

// Data from an authenticated peer that is no IP packet never reaches the
// adapter (which refuses it with a warning per write): it is dropped and
// counted, its line a warning for the first and every 512th only.
TEST_F(EnginePair, NonIpDataIsDroppedWithARateLimitedLine) {
  connect();
  Engine& ea = *a.engine;
  LogCapture cap;
  const std::vector<std::uint8_t> not_ip(80, 0x21);  // version nibble 2
  for (int i = 0; i < 520; ++i) {
    auto sealed = session_seal_to_vec(b.engine->sessions.at(a.id), PacketType::Data, 0, not_ip, t0);
    ASSERT_TRUE(sealed);
    ASSERT_TRUE(obfs_send_to(b.engine->transport.obfs, *sealed, loopback(a.port)));
    if (i % 40 == 39) step(a, t0);
  }
  step(a, t0);
  EXPECT_TRUE(a.tun->written.empty());
  EXPECT_EQ(ea.counters.non_ip_data_drops, 520u);
  EXPECT_EQ(cap.count("WARN qf_mesh0::mesh0::engine: 对端发来的 Data 不是 IP 包,已丢弃"), 2u);
  EXPECT_EQ(cap.count("DEBUG qf_mesh0::mesh0::engine: 对端发来的 Data 不是 IP 包,已丢弃"), 518u);
  // an IP packet right after still goes through
  b.tun->inbound.push_back(ipv4_packet(b.vtep, a.vtep));
  step(b, t0);
  step(a, t0);
  EXPECT_EQ(a.tun->written.size(), 1u);
}

// Handshake messages from one address beyond its budget are dropped and
// counted without any work; the budget refills with time.
TEST_F(EnginePair, HandshakeFloodFromOneAddressIsBudgeted) {
  connect();
  Engine& ea = *a.engine;
  Stranger s;
  auto stranger_key = key_from_base64(keypair_generate()->second);
  auto flood = init_with(*stranger_key, a, 5);
  for (int i = 0; i < 40; ++i) s.send(flood, a.port);
  const std::uint64_t rejected = ea.counters.rejected_handshakes;
  step(a, t0 + seconds(1));
  EXPECT_EQ(ea.counters.rejected_handshakes - rejected, kHandshakeBurst);
  EXPECT_EQ(ea.counters.handshake_rate_drops, 40u - kHandshakeBurst);
  for (int i = 0; i < 40; ++i) s.send(flood, a.port);
  step(a, t0 + seconds(1) + milliseconds(100));  // 100 ms earn two messages
  EXPECT_EQ(ea.counters.rejected_handshakes - rejected, kHandshakeBurst + 2);
  EXPECT_EQ(status_snapshot(ea, t0)["handshake_rate_drops"], 35 + 38);
}

// Lines that a packet without authentication can cause are written for the
// first such packet and every 64th; the others go to debug level.
TEST_F(EnginePair, RefusalsOfUnauthenticatedHandshakesAreRateLimited) {
  connect();
  Stranger s;
  auto stranger_key = key_from_base64(keypair_generate()->second);
  auto unknown_key_init = init_with(*stranger_key, a, 5);
  std::vector<std::uint8_t> stray_response(16 + 48, 0);
  header_write(stray_response.data(), Header{PacketType::HandshakeResponse, 0, 9, 9});
  // the counters behind the two lines already moved while the pair connected
  auto loud_in = [](std::uint64_t from, std::uint64_t n) {
    std::size_t k = 0;
    for (std::uint64_t v = from + 1; v <= from + n; ++v) k += v % 64 == 1 ? 1 : 0;
    return k;
  };
  const std::size_t refusals_loud = loud_in(a.engine->counters.rejected_handshakes, 130);
  const std::size_t responses_loud = loud_in(a.engine->counters.handshake_responses_rx, 130);
  ASSERT_GE(std::min(refusals_loud, responses_loud), 2u);  // 2 or 3 each: the rule shows either way
  LogCapture cap;
  for (int i = 0; i < 130; ++i) {
    s.send(unknown_key_init, a.port);
    s.send(stray_response, a.port);
    step(a, t0 + seconds(1) + milliseconds(200 * i));  // within the budget
  }
  EXPECT_EQ(cap.count("WARN qf_mesh0::mesh0::engine: 拒绝握手:"), refusals_loud);
  EXPECT_EQ(cap.count("DEBUG qf_mesh0::mesh0::engine: 拒绝握手:"), 130u - refusals_loud);
  EXPECT_EQ(cap.count("INFO qf_mesh0::mesh0::engine: 收到握手应答"), responses_loud);
  EXPECT_EQ(cap.count("DEBUG qf_mesh0::mesh0::engine: 收到握手应答"), 130u - responses_loud);
}

}  // namespace
}  // namespace qf::mesh0::test
