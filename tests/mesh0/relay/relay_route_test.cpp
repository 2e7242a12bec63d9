#include "mesh0/engine/relay.hpp"

#include <gtest/gtest.h>

#include <set>

namespace qf::mesh0 {
namespace {

// Peers with a session are the relay candidates; a peer added without one can only be a target.
struct Fixture {
  std::unordered_map<std::int64_t, PeerState> peers;
  std::unordered_map<std::int64_t, std::int64_t> last_relay;
  std::set<std::int64_t> endpoints;
  std::vector<std::int64_t> sessions;
  PeerState& add(std::int64_t id, bool session = true) {
    peers[id].node_id = id;
    endpoints.insert(id);
    if (session) sessions.push_back(id);
    return peers[id];
  }
  RelayView view() {
    // The view's own node id is 1; the lambda captures this, so the Fixture must outlive each
    // view.
    return RelayView{1, &peers, &last_relay, sessions, [this](std::int64_t n) { return endpoints.contains(n); }};
  }
};

TEST(RelayPick, CandidatesRotateWithFailures) {
  Fixture f;
  f.add(20, false);
  for (std::int64_t id : {7, 3, 9}) f.add(id);
  struct {
    std::uint32_t failures;
    // The picks fit candidates sorted by id (3, 7, 9), indexed by (failures - 1) / 8 mod 3: 17
    // failures give index 2, so 9; 25 give 3 mod 3 = 0, so 3.
    std::int64_t pick;
  } cases[] = {{8, 3}, {9, 7}, {16, 7}, {17, 9}, {24, 9}, {25, 3}};
  for (auto c : cases) {
    f.peers[20].direct_failures = c.failures;
    EXPECT_EQ(relay_pick(f.view(), 20), c.pick) << c.failures;
    EXPECT_EQ(relay_route(f.view(), 20), c.pick) << c.failures;
  }
  f.peers[20].direct_failures = 0;
  f.peers[20].hs_send_failures = 21;  // (21 - 1) / 10 = 2
  EXPECT_EQ(relay_pick(f.view(), 20), 9);
}

TEST(RelayPick, RttRanksFirstAndUnfitCandidatesDropOut) {
  Fixture f;
  f.add(20, false).direct_failures = 8;
  for (std::int64_t id : {7, 3, 9}) f.add(id);
  // Candidates with a measured RTT win over the rotation, lowest first: 12 at 40 ms beats 11 at 90
  // ms.
  f.add(11).rtt_ms = 90;
  f.add(12).rtt_ms = 40;
  EXPECT_EQ(relay_pick(f.view(), 20), 12);
  f.peers[12].client = true;
  EXPECT_EQ(relay_pick(f.view(), 20), 11);
  // Handshake send failures drop 11, and being forced onto a relay drops 3, so the pick falls to
  // 7.
  f.peers[11].hs_send_failures = 5;
  f.peers[3].relay_force = true;
  f.peers[7].rx_direct_packets = 10;
  EXPECT_EQ(relay_pick(f.view(), 20), 7);
  // A candidate whose own direct path fails, or that itself goes through another relay, is unfit;
  // none remain.
  f.peers[7].direct_failures = 8;
  f.peers[9].relay_via = 3;
  EXPECT_FALSE(relay_pick(f.view(), 20));
}

// A client does not relay for others: named as hint, as last relay or in the
// configuration, it is passed over like any unusable relay.
TEST(RelayPick, AClientIsNeverChosen) {
  Fixture f;
  f.add(20, false).direct_failures = 8;
  f.add(5).client = true;
  f.add(6);
  // A client is passed over whether it is the hint, the last relay or the configured relay_via; 6
  // is picked each time.
  f.peers[20].relay_hint = 5;
  EXPECT_EQ(relay_pick(f.view(), 20), 6);
  f.peers[20].relay_hint.reset();
  f.last_relay[20] = 5;
  EXPECT_EQ(relay_pick(f.view(), 20), 6);
  f.peers[20].relay_via = 5;
  EXPECT_EQ(relay_pick(f.view(), 20), 6);
  f.peers[6].client = true;
  EXPECT_FALSE(relay_pick(f.view(), 20));
}

TEST(RelayPick, ConfiguredHintAndLastRelay) {
  Fixture f;
  f.add(20, false);
  f.add(5);
  f.add(6);
  f.peers[20].relay_via = 6;
  // A configured relay_via is picked even with zero direct failures, yet relay_route stays empty
  // because the direct path counts as working.
  EXPECT_EQ(relay_pick(f.view(), 20), 6);   // whatever the direct path does
  EXPECT_FALSE(relay_route(f.view(), 20));  // but the direct path works
  f.peers[20].relay_via = 20;               // points at itself: ignored
  EXPECT_FALSE(relay_pick(f.view(), 20));
  f.peers[20].relay_via.reset();
  f.peers[20].direct_failures = 8;
  f.peers[20].relay_hint = 6;
  EXPECT_EQ(relay_pick(f.view(), 20), 6);
  f.peers[20].relay_hint = 99;  // no session with the hint
  f.last_relay[20] = 6;
  EXPECT_EQ(relay_pick(f.view(), 20), 6);
  f.last_relay[20] = 1;  // this node
  // A recorded last relay equal to the own node is rejected, and the rotation at 8 failures takes
  // the first candidate, 5.
  EXPECT_EQ(relay_pick(f.view(), 20), 5);
}

TEST(RelayRoute, DirectUnlessFailingForcedOrWithoutEndpoint) {
  Fixture f;
  f.add(20, false);
  f.add(5);
  f.peers[20].relay_via = 5;
  // A configured relay alone does not divert traffic; forcing, losing the endpoint, or an eighth
  // direct failure each does.
  EXPECT_FALSE(relay_route(f.view(), 20));
  f.peers[20].relay_force = true;
  EXPECT_EQ(relay_route(f.view(), 20), 5);
  f.peers[20].relay_force = false;
  f.endpoints.erase(20);
  EXPECT_EQ(relay_route(f.view(), 20), 5);
  f.endpoints.insert(20);
  f.peers[20].direct_failures = 7;
  EXPECT_FALSE(relay_route(f.view(), 20));
  f.peers[20].direct_failures = 8;
  EXPECT_EQ(relay_route(f.view(), 20), 5);
  EXPECT_FALSE(relay_route(f.view(), 77));  // unknown node: none to pick
}

TEST(RelayFailover, EighthFailureAnnouncesSwitchOnce) {
  PeerState p;
  p.relay_via = 4;
  int announced = 0;
  // direct_failure_count reports true only once, at the eighth failure, while the counter keeps
  // climbing to 20.
  for (int i = 0; i < 20; ++i) announced += direct_failure_count(p);
  EXPECT_EQ(announced, 1);
  EXPECT_EQ(p.direct_failures, 20u);
}

TEST(RelayLeg, ModeFollowsCapabilityTypeAndPathMtu) {
  PeerState r;
  // Byte 17 is read as the packet type: type 4 can take the ARQ leg, type 5 cannot.
  std::vector<std::uint8_t> data(1332, 0), keepalive(100, 0);
  data[17] = 4;
  keepalive[17] = 5;
  EXPECT_EQ(relay_leg_mode(true, data, &r, 60), LegMode::Plain);  // not capable yet
  r.arq_capable = true;
  EXPECT_EQ(relay_leg_mode(true, data, &r, 60), LegMode::Arq);
  EXPECT_EQ(relay_leg_mode(false, data, &r, 60), LegMode::Plain);
  EXPECT_EQ(relay_leg_mode(true, keepalive, &r, 60), LegMode::Plain);
  // A packet too short to hold byte 17 goes plain.
  EXPECT_EQ(relay_leg_mode(true, std::span(data).first(17), &r, 60), LegMode::Plain);
  r.path_mtu = 1400;
  r.pmtu_cycle_acked = true;
  r.pmtu_acks_total = 1;
  EXPECT_EQ(relay_leg_mode(true, data, &r, 60), LegMode::Arq);  // 1332 + 60 + 8 = 1400
  data.push_back(0);
  // One byte over a trusted path MTU bypasses ARQ; with no overhead known, or with an untrusted
  // MTU (no acks), no size limit applies.
  EXPECT_EQ(relay_leg_mode(true, data, &r, 60), LegMode::BypassMtu);
  EXPECT_EQ(relay_leg_mode(true, data, &r, std::nullopt), LegMode::Arq);
  r.pmtu_acks_total = 0;  // untrusted
  EXPECT_EQ(relay_leg_mode(true, data, &r, 60), LegMode::Arq);
}

TEST(RelayLeg, ObfsText) {
  // Surrounding spaces are trimmed before comparing, and empty text is not QUIC.
  EXPECT_TRUE(obfs_is_quic(" quic "));
  EXPECT_FALSE(obfs_is_quic("none"));
  EXPECT_FALSE(obfs_is_quic(""));
}

}  // namespace
}  // namespace qf::mesh0
