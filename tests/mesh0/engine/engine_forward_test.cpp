// The relay node's forward path in batches: a burst of relay packets that
// one neighbour sends through this node comes out to the next hop intact
// and in order, at most a turn's worth at a time, each counted; datagrams
// that cannot go are dropped and counted without holding up the others.
#include "tests/mesh0/engine/engine_fixture.hpp"

#include "mesh0/wire/relay_header.hpp"

#include <ostream>

namespace qf::mesh0::test {
namespace {

constexpr std::int64_t kOther = 3;  // a second neighbour of the relay, added by the test

// Relay packet `i` of a burst from node 9 for `dest`: an inner Keepalive
// header, then the index and bytes of a length of its own.
std::vector<std::uint8_t> burst_packet(std::size_t i, std::int64_t dest) {
  std::vector<std::uint8_t> inner;
  header_append(inner, Header{PacketType::Keepalive, 0, 12345, 0});
  inner.resize(32 + i * 53 % 1100, static_cast<std::uint8_t>(i * 7));
  inner[16] = static_cast<std::uint8_t>(i);
  inner[17] = static_cast<std::uint8_t>(i >> 8);
  return *relay_header_build(1, 9, static_cast<std::uint32_t>(dest), inner);
}

// What arrives on `n`'s socket, each datagram opened with its session to
// `from`: the relay frames in arrival order.
std::vector<std::vector<std::uint8_t>> drain(Node& n, const Node& from, Instant t) {
  std::vector<std::vector<std::uint8_t>> got;
  std::vector<std::uint8_t> buf(70000);
  for (;;) {
    auto r = udp_recv_from(n.engine->transport.obfs.socket, buf);
    if (!r || !*r) break;
    const std::size_t len = obfs_strip(buf, (*r)->len);
    auto opened = session_open_to_vec(n.engine->sessions.at(from.id), std::span(buf).first(len), t);
    EXPECT_TRUE(opened) << opened.error();
    if (!opened) continue;
    EXPECT_EQ(opened->first.type, PacketType::Relay);
    got.push_back(std::move(opened->second));
  }
  return got;
}

enum class Other { Reachable, NoEndpoint, Refused };
struct ForwardCase {
  const char* name;
  bool rx_mmsg, camouflage;
  Other other;
};

// The relay's second neighbour is reachable, has no endpoint, or has one the
// system refuses (port 0); with the relay's receive batched or not, and with
// camouflage (each datagram sent on its own, in the same order).
const ForwardCase kCases[] = {
    {"OneDatagramPerReceive", false, false, Other::Reachable},
    {"BatchedReceive", true, false, Other::Reachable},
    {"Camouflage", false, true, Other::Reachable},
    {"SecondNeighbourWithoutEndpoint", true, false, Other::NoEndpoint},
    {"SecondNeighbourRefusedByTheSystem", false, false, Other::Refused},
};

void PrintTo(const ForwardCase& c, std::ostream* os) { *os << c.name; }

class EngineForward : public EnginePair, public ::testing::WithParamInterface<ForwardCase> {
 protected:
  // b sends a burst of relay packets to a: those for b come back through a
  // (a relays for b), those for kOther go to a's second neighbour.
  void send_burst(std::size_t n, std::vector<std::vector<std::uint8_t>>& to_b, std::size_t& to_other) {
    for (std::size_t i = 0; i < n; ++i) {
      const bool other = i % 5 == 2;
      auto pkt = burst_packet(i, other ? kOther : b.id);
      auto sealed = session_seal_to_vec(b.engine->sessions.at(a.id), PacketType::Relay, 0, pkt, t0);
      ASSERT_TRUE(sealed);
      ASSERT_TRUE(obfs_send_to(b.engine->transport.obfs, *sealed, loopback(a.port)));
      if (other) {
        ++to_other;
      } else {
        pkt[2] -= 1;  // one hop spent at a
        to_b.push_back(std::move(pkt));
      }
    }
  }
};

TEST_P(EngineForward, BurstComesOutIntactAndInOrder) {
  const ForwardCase& c = GetParam();
  camouflage = c.camouflage;
  auto sink = udp_bind(0);  // the second neighbour's socket
  ASSERT_TRUE(sink && udp_set_nonblocking(*sink, true));
  const std::uint16_t sink_port = sink->socket.local_addr()->port;
  connect();
  Engine& ea = *a.engine;
  ea.rx_mmsg = c.rx_mmsg;
  Key32 k1{}, k2{};
  k1.fill(1);
  k2.fill(2);
  ea.sessions.insert_or_assign(kOther, session_new(700, 800, k1, k2, t0));
  if (c.other != Other::NoEndpoint)
    endpoint_learn(ea.transport.endpoints, kOther, loopback(c.other == Other::Refused ? 0 : sink_port), 0);
  const auto before = ea.counters;

  std::vector<std::vector<std::uint8_t>> want;
  std::size_t to_other = 0;
  send_burst(100, want, to_other);
  step(a, t0);  // a turn takes at most 64
  auto got = drain(b, a, t0);
  const std::size_t others_in_first = (64 + 2) / 5;  // indexes 2, 7, ..., 62
  EXPECT_EQ(got.size(), 64 - others_in_first);
  step(a, t0);
  auto rest = drain(b, a, t0);
  got.insert(got.end(), rest.begin(), rest.end());
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << "packet " << i;

  const bool other_goes = c.other == Other::Reachable;
  std::size_t at_sink = 0;
  std::vector<std::uint8_t> buf(70000);
  for (auto r = udp_recv_from(*sink, buf); r && *r; r = udp_recv_from(*sink, buf)) ++at_sink;
  EXPECT_EQ(at_sink, other_goes ? to_other : 0);
  EXPECT_EQ(ea.counters.relay_tx - before.relay_tx, want.size() + at_sink);
  EXPECT_EQ(ea.counters.relay_dropped - before.relay_dropped, other_goes ? 0 : to_other);
  EXPECT_TRUE(ea.forward_queue.entries.empty());
}

// With batched I/O, a run of relay packets of one length for one neighbour
// leaves as a segmented send where the socket segments sends; the neighbour
// still receives every datagram on its own, intact and in order, a shorter
// one in the middle included.
using EngineForwardSegmented = EnginePair;

TEST_F(EngineForwardSegmented, SameSizeRunLeavesSegmentedAndArrivesWhole) {
  batch_io = true;
  auto sink = udp_bind(0);  // the second neighbour's socket, one datagram per receive
  ASSERT_TRUE(sink && udp_set_nonblocking(*sink, true));
  connect();
  Engine& ea = *a.engine;
  Key32 k1{}, k2{};
  k1.fill(1);
  k2.fill(2);
  ea.sessions.insert_or_assign(kOther, session_new(700, 800, k1, k2, t0));
  endpoint_learn(ea.transport.endpoints, kOther, loopback(sink->socket.local_addr()->port), 0);
  Session at_sink_session = session_new(800, 700, k2, k1, t0);

  std::vector<std::vector<std::uint8_t>> want;
  for (std::size_t i = 0; i < 40; ++i) {
    std::vector<std::uint8_t> inner;
    header_append(inner, Header{PacketType::Keepalive, 0, 12345, 0});
    inner.resize(i == 20 ? 300 : 1200, static_cast<std::uint8_t>(i));
    auto pkt = *relay_header_build(1, 9, static_cast<std::uint32_t>(kOther), inner);
    auto sealed = session_seal_to_vec(b.engine->sessions.at(a.id), PacketType::Relay, 0, pkt, t0);
    ASSERT_TRUE(sealed && obfs_send_to(b.engine->transport.obfs, *sealed, loopback(a.port)));
    pkt[2] -= 1;
    want.push_back(std::move(pkt));
  }
  const auto before = ea.counters;
  step(a, t0);

  std::vector<std::vector<std::uint8_t>> got;
  std::vector<std::uint8_t> buf(70000);
  for (auto r = udp_recv_from(*sink, buf); r && *r; r = udp_recv_from(*sink, buf)) {
    auto opened = session_open_to_vec(at_sink_session, std::span(buf).first((*r)->len), t0);
    ASSERT_TRUE(opened) << opened.error();
    if (opened->first.type == PacketType::Relay) got.push_back(std::move(opened->second));  // not a's own probes
  }
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << "packet " << i;
  EXPECT_EQ(ea.counters.relay_tx - before.relay_tx, want.size());
  if (ea.udp_gso && ea.transport.obfs.socket.segmented_send_ok) {
    EXPECT_GE(ea.counters.relay_segmented_sends - before.relay_segmented_sends, 2u);
    EXPECT_GE(ea.counters.relay_segmented_datagrams - before.relay_segmented_datagrams, 38u);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, EngineForward, ::testing::ValuesIn(kCases),
                         [](const auto& c) { return std::string(c.param.name); });

}  // namespace
}  // namespace qf::mesh0::test
