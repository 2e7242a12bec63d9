// Hot reload in a running engine: peers added, changed and removed in place,
// structural changes that end the engine, and files that do not load.
#include "mesh0/engine/engine_reload.hpp"
#include "tests/mesh0/engine/engine_fixture.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace qf::mesh0::test {
namespace {

// Reload tests over a connected pair; reload_apply returns true only when a change is structural
// and the engine must end.
class EngineReload : public EnginePair {
 protected:
  // The configuration `a` was started with, with `peers` as its peer list.
  NodeConfig config_of_a(std::vector<UnderlayPeer> peers) {
    // Holds just the fields node `a` was started with, so any field left out stays at its default
    // and is no change.
    NodeConfig cfg;
    cfg.node_id = a.id;
    cfg.underlay.kind = "mesh0";
    cfg.underlay.interface = "fake0";
    cfg.underlay.listen_port = a.port;
    cfg.underlay.vtep_ip = ipv4_text(a.vtep);
    cfg.underlay.private_key_file = (dir / fmt::format("node{}.key", a.id)).string();
    cfg.underlay.peers = std::move(peers);
    return cfg;
  }
  UnderlayPeer peer_b() {
    UnderlayPeer p;
    p.node_id = b.id;
    p.public_key = b.pub;
    p.endpoint = fmt::format("127.0.0.1:{}", b.port);
    p.vtep_ip = ipv4_text(b.vtep);
    return p;
  }
  UnderlayPeer peer_c() {
    // A fresh key pair on each call, so every use gives a key unlike `b`'s and unlike the last
    // one.
    auto kp = keypair_generate();
    UnderlayPeer p;
    p.node_id = 3;
    p.public_key = kp->first;
    p.endpoint = "127.0.0.1:9";
    p.vtep_ip = "10.9.0.3";
    return p;
  }
  Engine& ea() { return *a.engine; }
};

TEST_F(EngineReload, UnchangedFileChangesNothing) {
  connect();
  // An unchanged handshake index shows the peer's state was left alone rather than rebuilt.
  auto before_index = ea().peers.at(b.id).handshake.local_index;
  EXPECT_FALSE(reload_apply(ea(), config_of_a({peer_b()}), t0));
  EXPECT_TRUE(ea().sessions.contains(b.id));
  EXPECT_EQ(ea().peers.at(b.id).handshake.local_index, before_index);
  EXPECT_EQ(ea().routes.at(b.vtep), b.id);
}

TEST_F(EngineReload, AddedPeerGetsRoutesEndpointAndNextIndex) {
  connect();
  std::uint32_t highest = ea().handshakes.next_index;
  auto c = peer_c();
  c.map_ips = {"10.9.0.33"};
  EXPECT_FALSE(reload_apply(ea(), config_of_a({peer_b(), c}), t0));
  ASSERT_TRUE(ea().peers.contains(3));
  // The new peer takes the index after the counter's value at reload; both its VTEP address and
  // its extra mapped address route to it.
  EXPECT_EQ(ea().peers.at(3).handshake.local_index, highest + 1);
  EXPECT_EQ(ea().routes.at(*ipv4_parse("10.9.0.3")), 3);
  EXPECT_EQ(ea().routes.at(*ipv4_parse("10.9.0.33")), 3);
  EXPECT_TRUE(endpoint_get(ea().transport.endpoints, 3));
  EXPECT_TRUE(ea().sessions.contains(b.id));  // the other session is untouched
}

TEST_F(EngineReload, ChangedVtepMovesTheRouteAndKeepsTheSession) {
  connect();
  auto p = peer_b();
  p.vtep_ip = "10.9.0.20";
  EXPECT_FALSE(reload_apply(ea(), config_of_a({p}), t0));
  EXPECT_FALSE(ea().routes.contains(b.vtep));
  EXPECT_EQ(ea().routes.at(*ipv4_parse("10.9.0.20")), b.id);
  EXPECT_TRUE(ea().sessions.contains(b.id));
}

TEST_F(EngineReload, ChangedKeyDropsSessionsButKeepsThePeer) {
  connect();
  auto p = peer_b();
  p.public_key = peer_c().public_key;
  EXPECT_FALSE(reload_apply(ea(), config_of_a({p}), t0));
  EXPECT_TRUE(ea().peers.contains(b.id));
  EXPECT_FALSE(ea().sessions.contains(b.id));
  // Dropping the sessions also clears every handshake index that pointed at `b`.
  for (const auto& [idx, node] : ea().handshakes.index_map) EXPECT_NE(node, b.id);
}

TEST_F(EngineReload, RemovedPeerLosesRoutesSessionsEndpointAndRelayMemory) {
  connect();
  // `b` is recorded both as a relay key and as a relay value; removal must clear both.
  ea().last_relay[b.id] = 9;
  ea().last_relay[9] = b.id;
  EXPECT_FALSE(reload_apply(ea(), config_of_a({peer_c()}), t0));
  EXPECT_FALSE(ea().peers.contains(b.id));
  EXPECT_FALSE(ea().routes.contains(b.vtep));
  EXPECT_FALSE(ea().sessions.contains(b.id));
  EXPECT_FALSE(endpoint_get(ea().transport.endpoints, b.id));
  EXPECT_TRUE(ea().last_relay.empty());
  for (const auto& [idx, node] : ea().handshakes.index_map) EXPECT_NE(node, b.id);
  // Traffic for the removed peer's address now has no route.
  a.tun->inbound.push_back(ipv4_packet(a.vtep, b.vtep));
  // The drop count rises by one for the single packet sent to `b`'s old address.
  auto drops = ea().counters.no_route_drops;
  step(a, t0);
  EXPECT_EQ(ea().counters.no_route_drops, drops + 1);
}

// The inits seen from a key stay known when its peer leaves the table and
// comes back with the same key: an old capture is refused unread, while a
// fresh init of the peer is answered as ever.
TEST_F(EngineReload, PeerReaddedWithTheSameKeyStillRefusesItsOldInits) {
  connect();
  auto sock = udp_bind(0);
  ASSERT_TRUE(sock);
  // The same captured init bytes are sent before and after the peer leaves and comes back.
  const auto capture = init_from(b, a, 77);
  ASSERT_TRUE(udp_send_to(*sock, capture, loopback(a.port)));
  step(a, t0 + std::chrono::seconds(1));
  const std::uint64_t answers = ea().counters.handshake_answers_tx;
  EXPECT_FALSE(reload_apply(ea(), config_of_a({peer_c()}), t0 + std::chrono::seconds(2)));
  ASSERT_FALSE(ea().peers.contains(b.id));
  EXPECT_FALSE(reload_apply(ea(), config_of_a({peer_b()}), t0 + std::chrono::seconds(3)));
  ASSERT_TRUE(ea().peers.contains(b.id));
  ASSERT_TRUE(udp_send_to(*sock, capture, loopback(a.port)));
  step(a, t0 + std::chrono::seconds(4));
  EXPECT_EQ(ea().counters.handshake_answers_tx, answers);
  EXPECT_EQ(ea().counters.replayed_inits, 1u);
  // The replayed init is counted and gets no answer; a fresh init with another value is still
  // answered.
  EXPECT_FALSE(ea().handshakes.answered.contains(b.id));
  ASSERT_TRUE(udp_send_to(*sock, init_from(b, a, 78), loopback(a.port)));
  step(a, t0 + std::chrono::seconds(5));
  EXPECT_EQ(ea().counters.handshake_answers_tx, answers + 1);
}

// A QUIC leg registered for the peer's address goes with the peer's sessions,
// whether the peer leaves the table or only its key changes.
TEST_F(EngineReload, RemovedPeerOrChangedKeyDropsTheQuicLeg) {
  // Each pass connects again and clears the QUIC handle at the end, so the two cases do not share
  // a leg.
  for (bool removed : {true, false}) {
    SCOPED_TRACE(removed ? "removed" : "key changed");
    connect();
    ea().quic = std::make_unique<QuicHandle>();
    ea().quic->shared = std::make_shared<QuicShared>(QuicMode::Fast);
    // The leg is keyed by the canonical form of the dial address `b` is reached on.
    auto key = sockaddr_canonical(*ea().peers.at(b.id).endpoint.dial.current);
    quic_leg_insert(*ea().quic->shared, key, std::make_shared<QuicLeg>());
    auto p = peer_b();
    if (!removed) p.public_key = peer_c().public_key;
    EXPECT_FALSE(reload_apply(ea(), config_of_a({removed ? peer_c() : p}), t0));
    EXPECT_FALSE(quic_has_leg(*ea().quic->shared, key));
    ea().quic.reset();
  }
}

TEST_F(EngineReload, RemovedPeerLeavesARouteAnotherPeerTookOver) {
  connect();
  auto c = peer_c();
  c.vtep_ip = ipv4_text(b.vtep);  // c takes over b's overlay address
  EXPECT_FALSE(reload_apply(ea(), config_of_a({c}), t0));
  // Removing `b` must not take a route that the new table gives to node 3.
  EXPECT_EQ(ea().routes.at(b.vtep), 3);
}

TEST_F(EngineReload, StructuralChangeEndsAndAppliesNothing) {
  connect();
  auto cfg = config_of_a({peer_b(), peer_c()});
  cfg.underlay.listen_port = static_cast<std::uint16_t>(a.port + 1);
  cfg.underlay.mtu = 1300;
  // Listen port and MTU both change; the engine must end and peer 3 is not added on the way.
  EXPECT_TRUE(reload_apply(ea(), cfg, t0));
  EXPECT_FALSE(ea().peers.contains(3));
  // The expected message names only the listen port change, from a.port to a.port + 1, though the
  // MTU changed too.
  EXPECT_EQ(reload_exit_message(*config_structural_diff(ea().running, config_snapshot(cfg))),
            fmt::format("配置有结构性变更(监听端口:{} → {}),就地改不了 —— 引擎退出,由 systemd 立即拉起(只影响本机)",
                        a.port, a.port + 1));
}

TEST_F(EngineReload, BadPeerEntryKeepsTheRunningTable) {
  connect();
  auto c = peer_c();
  c.public_key = "not a key";
  auto p = peer_b();
  p.vtep_ip = "10.9.0.20";
  // One bad key rejects the whole new table, so `b`'s new VTEP address is not applied either.
  EXPECT_FALSE(reload_apply(ea(), config_of_a({p, c}), t0));
  EXPECT_FALSE(ea().peers.contains(3));
  EXPECT_EQ(ea().routes.at(b.vtep), b.id);
}

TEST_F(EngineReload, CompressionReloadTurnsItOnAndAnnounces) {
  connect();
  ASSERT_FALSE(ea().compress.on());
  auto cfg = config_of_a({peer_b()});
  cfg.compress.enabled = true;
  EXPECT_FALSE(reload_apply(ea(), cfg, t0));
  EXPECT_TRUE(ea().compress.on());
  EXPECT_EQ(ea().compress.cfg, cfg.compress);
  // Compression is on locally but stays off per peer until the announcement, which has budget to
  // send.
  EXPECT_FALSE(ea().peers.at(b.id).compress.state.on);
  EXPECT_GT(ea().peers.at(b.id).compress.announce_budget, 0);
  EXPECT_TRUE(ea().sessions.contains(b.id));
}

TEST_F(EngineReload, FailedCompressionSetUpKeepsTheOldOne) {
  connect();
  auto cfg = config_of_a({peer_b()});
  cfg.compress.enabled = true;
  cfg.compress.dict_enabled = true;
  cfg.compress.dict_file = (dir / "big.dict").string();
  cfg.compress.dict_max_bytes = kDictMinBytes;
  // A dictionary one byte over its allowed maximum makes the set-up fail.
  std::ofstream(cfg.compress.dict_file) << std::string(kDictMinBytes + 1, 'x');  // too large: the set-up fails
  EXPECT_FALSE(reload_apply(ea(), cfg, t0));
  EXPECT_FALSE(ea().compress.on());
  // The stored settings go back to defaults, so the same file no longer matches and the next check
  // tries again.
  EXPECT_EQ(ea().compress.cfg, Compress{});  // the next edit tries again
  EXPECT_EQ(ea().peers.at(b.id).compress.announce_budget, 0);
}

// The periodic check against a real file.
TEST_F(EngineReload, CheckRecordsFirstThenReloadsAndSkipsFilesThatDoNotLoad) {
  // The first check only records the file's stamp; a file that does not parse keeps the old stamp
  // and table.
  connect();
  auto path = dir / "node.toml";
  auto write = [&](const std::string& extra) {
    std::ofstream(path) << fmt::format(
        "node_id = 1\nrole = \"client\"\n[underlay]\nkind = \"mesh0\"\ninterface = \"fake0\"\nlisten_port = "
        "{}\nvtep_ip = \"{}\"\n"
        "private_key_file = \"{}\"\n[[underlay.peers]]\nnode_id = 2\npublic_key = \"{}\"\nendpoint = "
        "\"127.0.0.1:{}\"\nvtep_ip = \"{}\"\n{}",
        a.port, ipv4_text(a.vtep), (dir / "node1.key").string(), b.pub, b.port, ipv4_text(b.vtep), extra);
  };
  write("");
  ea().config_path = path;
  EXPECT_FALSE(reload_check(ea(), t0));  // records only
  ASSERT_TRUE(ea().config_stamp);
  std::string c = fmt::format(
      "[[underlay.peers]]\nnode_id = 3\npublic_key = \"{}\"\nendpoint = \"127.0.0.1:9\"\nvtep_ip = \"10.9.0.3\"\n",
      peer_c().public_key);
  write(c + "this is not toml = = \n");
  auto kept = ea().config_stamp;
  EXPECT_FALSE(reload_check(ea(), t0));
  EXPECT_FALSE(ea().peers.contains(3));
  EXPECT_EQ(ea().config_stamp, kept);  // read again on the next look
  write(c);
  // Once the file parses, the new peer is applied and the stamp moves on.
  EXPECT_FALSE(reload_check(ea(), t0));
  EXPECT_TRUE(ea().peers.contains(3));
  EXPECT_NE(ea().config_stamp, kept);
  // No file: nothing happens.
  std::filesystem::remove(path);
  // A missing file changes neither the table nor the result.
  EXPECT_FALSE(reload_check(ea(), t0));
  EXPECT_TRUE(ea().peers.contains(3));
}

}  // namespace
}  // namespace qf::mesh0::test
