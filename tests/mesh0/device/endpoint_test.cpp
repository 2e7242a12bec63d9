/*
 * Tests for the per-node endpoint table and for the send paths that pick between a QUIC leg and
 * plain UDP. `FakeObfs` and `FakeQuic` record every send, and the free functions taking them are
 * found by `PeerTransportOf<FakeObfs, FakeQuic>`, so each test can count what went where. A test
 * first learns an address with `endpoint_learn`, then calls `peer_send`, `peer_send_batch` or
 * `peer_send_probe` and reads the counters in `tr.endpoints.entries`. Failed sends must leave
 * `tx_packets`, `tx_bytes` and `last_tx` as they were, while successful ones add each packet's
 * length once, whichever path carried it. The last test runs the same paths over real kernel
 * sockets.
 */
#include "mesh0/device/endpoint.hpp"

#include "tests/mesh0/sockaddr_literal.hpp"
#include "mesh0/device/peer_send.hpp"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace qf::mesh0 {
namespace {

// The camouflage senders, recorded; `fail_at` makes the n-th single send fail.
struct FakeObfs {
  struct Sent {
    std::string kind;
    std::size_t len;
    SockAddr to;
  };
  // Each entry records the path taken ("single", "mapped" or "gso"), the byte count and the
  // destination, in call order.
  std::vector<Sent> sent;
  // Compared with the count of single sends made before this call, so 0 fails the first one; -1
  // never matches because the count starts at 0.
  int fail_at = -1;
  bool too_large = false;
  // Counts every single-send attempt, failed ones included, which keeps `fail_at` indexing
  // attempts rather than successes.
  int singles = 0;
};

std::expected<std::size_t, std::string> obfs_send_to(FakeObfs& o, Bytes p, const SockAddr& to, SendStop* = nullptr) {
  // The post-increment compares the old count: with `fail_at = 1`, the second single send fails
  // and the first goes through.
  if (o.singles++ == o.fail_at) return std::unexpected(std::string("udp down"));
  o.sent.push_back({"single", p.size(), to});
  return p.size();
}
std::expected<std::size_t, UdpSendError> obfs_send_to_mapped(FakeObfs& o, Bytes p, const SockAddr& to) {
  // Only the mapped path can report a too-large message, which is what `peer_send_probe` is
  // expected to pass back unchanged.
  if (o.too_large) return std::unexpected(UdpSendError::msg_too_large());
  o.sent.push_back({"mapped", p.size(), to});
  return p.size();
}
// Ignores the segment size and records one entry with the summed length, so a batch that went out
// segmented shows up as a single "gso" record.
std::expected<std::size_t, std::string> obfs_send_gso(FakeObfs& o, std::span<const Bytes> segs, std::uint16_t,
                                                      const SockAddr& to, SendStop* = nullptr) {
  std::size_t total = 0;
  for (auto s : segs) total += s.size();
  o.sent.push_back({"gso", total, to});
  return total;
}

// A QUIC side with one leg keyed by `leg`; it declines the packets whose
// running number is in `decline`.
struct FakeQuic {
  SockAddr leg;
  // Offer indices to refuse, counted from 0 across every `quic_send` call on this object.
  std::set<int> decline;
  // Increments on every offer, including refused ones and offers to another address, so `decline`
  // indexes the offer order.
  int offered = 0;
  std::vector<std::size_t> taken;
  // The flow number passed with each offer, kept even when the offer is refused.
  std::vector<std::uint32_t> flows;
};

// Exact `SockAddr` equality; the table stores canonical addresses, so a mapped address learned for
// the peer still matches a plain IPv4 leg.
bool quic_has_leg(FakeQuic& q, const SockAddr& to) { return to == q.leg; }
// Returns false to make the caller fall back to UDP; only accepted packets are appended to
// `taken`.
bool quic_send(FakeQuic& q, const SockAddr& to, Bytes p, std::uint32_t flow) {
  int n = q.offered++;
  q.flows.push_back(flow);
  if (!(to == q.leg) || q.decline.count(n)) return false;
  q.taken.push_back(p.size());
  return true;
}

using Transport = PeerTransportOf<FakeObfs, FakeQuic>;

// Byte 0 is set to 1 and byte 1 to `type`; a one-byte packet has no type byte, which the tests use
// to check that it never goes to QUIC.
std::vector<std::uint8_t> packet(std::uint8_t type, std::size_t len) {
  std::vector<std::uint8_t> p(len, 0);
  p[0] = 1;
  if (len > 1) p[1] = type;
  return p;
}

TEST(EndpointTable, LearningFollowsUntilARoam) {
  EndpointTable t;
  // The learned address is IPv4-mapped but comes back in plain IPv4 form. Learning also sets both
  // `last_rx` and `last_tx` to the time given (100).
  auto& rec = endpoint_learn(t, 7, addr("[::ffff:198.51.100.7]:4000"), 100);
  EXPECT_EQ(platform::to_string(*rec.current), "198.51.100.7:4000");  // stored canonical
  EXPECT_EQ(rec.last_rx, 100u);
  EXPECT_EQ(rec.last_tx, 100u);

  // Before any roam a newly learned address moves `current` too.
  endpoint_learn(t, 7, addr("198.51.100.9:4000"), 200);
  EXPECT_EQ(endpoint_get(t, 7), addr("198.51.100.9:4000"));

  // Receiving from the mapped form of the current address counts as the same endpoint, so the
  // result is unchanged and only the counters move.
  auto out = endpoint_on_rx(t, 7, addr("[::ffff:198.51.100.9]:4000"), 60, 300);
  EXPECT_TRUE(std::holds_alternative<RxUnchanged>(out));
  out = endpoint_on_rx(t, 7, addr("198.51.100.8:4000"), 40, 400);
  ASSERT_TRUE(std::holds_alternative<RxRoamed>(out));
  EXPECT_EQ(std::get<RxRoamed>(out).old_addr, addr("198.51.100.9:4000"));
  EXPECT_EQ(std::get<RxRoamed>(out).new_addr, addr("198.51.100.8:4000"));
  const auto& r = t.entries.at(7);
  EXPECT_EQ(r.roams, 1u);
  // Both receives count: 2 packets and 60 + 40 = 100 bytes, with `last_rx` taken from the later
  // one (400).
  EXPECT_EQ(r.rx_packets, 2u);
  EXPECT_EQ(r.rx_bytes, 100u);
  EXPECT_EQ(r.last_rx, 400u);
  EXPECT_EQ(r.learned, addr("198.51.100.9:4000"));  // receiving never changes `learned`

  // After the roam a learned address (or its absence) is only remembered.
  endpoint_learn(t, 7, addr("198.51.100.10:4000"), 500);
  EXPECT_EQ(endpoint_get(t, 7), addr("198.51.100.8:4000"));
  EXPECT_EQ(t.entries.at(7).learned, addr("198.51.100.10:4000"));
  // Learning nothing clears `learned` but keeps `current`.
  endpoint_learn(t, 7, std::nullopt, 600);
  EXPECT_EQ(endpoint_get(t, 7), addr("198.51.100.8:4000"));
  EXPECT_FALSE(t.entries.at(7).learned.has_value());
  // Record with `current` but no `learned`: learning fills `learned` only.
  endpoint_learn(t, 7, addr("198.51.100.11:4000"), 700);
  EXPECT_EQ(endpoint_get(t, 7), addr("198.51.100.8:4000"));
  EXPECT_EQ(t.entries.at(7).learned, addr("198.51.100.11:4000"));
}

TEST(EndpointTable, ForgettingClearsAndAPacketLearnsAgain) {
  Transport tr;
  // No roam has happened yet, so learning `std::nullopt` next clears `current` as well.
  endpoint_learn(tr.endpoints, 5, addr("10.0.0.5:51820"), 0);
  endpoint_learn(tr.endpoints, 5, std::nullopt, 0);
  EXPECT_FALSE(endpoint_get(tr.endpoints, 5).has_value());
  auto pkt = packet(4, 100);
  // With no current endpoint the send fails with a message naming node 5, and nothing is offered
  // anywhere.
  auto r = peer_send(tr, 5, pkt, 10);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "对端节点 5 当前没有可用端点(它在 NAT 后且尚未连入,或端点已过期回落失败),本包丢弃");
  // A packet from the node fills the empty record and reports `RxLearned` with the link-local
  // scope id 3 removed.
  auto out = endpoint_on_rx(tr.endpoints, 5, addr("[2001:db8::5%3]:9"), 10, 20);
  ASSERT_TRUE(std::holds_alternative<RxLearned>(out));
  EXPECT_EQ(std::get<RxLearned>(out).addr, addr("[2001:db8::5]:9"));  // scope dropped
  // After that the same packet goes out, so receiving alone is enough to make the node reachable
  // again.
  EXPECT_TRUE(peer_send(tr, 5, pkt, 30).has_value());
}

TEST(EndpointTable, UnknownNodesCountAsUnmatched) {
  EndpointTable t;
  endpoint_learn(t, 1, addr("10.0.0.1:1"), 0);
  // Node 2 has no record, so the receive is reported as `RxNoRecord` and no record is created for
  // it.
  auto out = endpoint_on_rx(t, 2, addr("10.0.0.2:1"), 10, 5);
  ASSERT_TRUE(std::holds_alternative<RxNoRecord>(out));
  EXPECT_EQ(std::get<RxNoRecord>(out).node_id, 2);
  // Drops for an unknown id, for no id and for a known id all add to `unmatched_drops` (3 in all);
  // only the known one also adds to its record's `rejected`.
  endpoint_note_drop(t, 3);
  endpoint_note_drop(t, std::nullopt);
  endpoint_note_drop(t, 1);
  EXPECT_EQ(t.unmatched_drops, 3u);
  EXPECT_EQ(t.entries.at(1).rejected, 1u);
  // Removing an id a second time, after it is already gone, is allowed.
  endpoint_remove(t, 1);
  endpoint_remove(t, 1);
  EXPECT_FALSE(endpoint_get(t, 1).has_value());
}

TEST(EndpointTable, SnapshotIsOrderedByNodeId) {
  EndpointTable t;
  // Learning `std::nullopt` for a new id still creates a record, which is why the snapshot holds
  // three entries.
  for (std::int64_t id : {7, -1, 3}) endpoint_learn(t, id, std::nullopt, 0);
  std::vector<std::int64_t> ids;
  for (const auto* rec : endpoint_snapshot(t)) ids.push_back(rec->node_id);
  // Sorted by signed id, so -1 comes first whatever the insertion order.
  EXPECT_EQ(ids, (std::vector<std::int64_t>{-1, 3, 7}));
}

TEST(PeerSend, QuicOnlyForItsPacketTypesAndCountsOnce) {
  Transport tr;
  tr.quic = std::make_shared<FakeQuic>();
  tr.quic->leg = addr("10.0.0.2:51820");
  // Offer index 2 is refused, and only type-4 packets are offered, so the third type-4 packet, not
  // the third send, falls back.
  tr.quic->decline = {2};
  endpoint_learn(tr.endpoints, 2, addr("10.0.0.2:51820"), 0);

  auto data = packet(4, 200), keepalive = packet(5, 30), one = packet(0, 1);
  // Offers run 0 and 1 for the first two type-4 sends, which are taken. Type 5 and the one-byte
  // packet are never offered, and offer 2 is refused, giving 2 QUIC and 3 UDP sends.
  EXPECT_EQ(peer_send(tr, 2, data, 10).value_or(0), 200u);      // QUIC
  EXPECT_EQ(peer_send(tr, 2, keepalive, 11).value_or(0), 30u);  // UDP
  EXPECT_EQ(peer_send(tr, 2, one, 12).value_or(0), 1u);         // UDP
  EXPECT_EQ(peer_send(tr, 2, data, 13).value_or(0), 200u);      // QUIC again (offer 1)
  EXPECT_EQ(peer_send(tr, 2, data, 14).value_or(0), 200u);      // declined -> UDP
  EXPECT_EQ(tr.quic->taken.size(), 2u);
  EXPECT_EQ(tr.obfs.sent.size(), 3u);
  const auto& rec = tr.endpoints.entries.at(2);
  EXPECT_EQ(rec.tx_packets, 5u);
  // Every send counts once whatever its path: 200 + 30 + 1 + 200 + 200 = 631.
  EXPECT_EQ(rec.tx_bytes, 631u);
  EXPECT_EQ(rec.last_tx, 14u);
}

TEST(PeerSend, FailuresCountNothing) {
  Transport tr;
  endpoint_learn(tr.endpoints, 2, addr("10.0.0.2:51820"), 0);
  // The first single send fails with "udp down", which `peer_send` passes back as its error.
  tr.obfs.fail_at = 0;
  auto pkt = packet(4, 50);
  auto r = peer_send(tr, 2, pkt, 10);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "udp down");
  auto missing = peer_send(tr, 99, pkt, 10);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "对端节点 99 当前没有可用端点(它在 NAT 后且尚未连入,或端点已过期回落失败),本包丢弃");
  tr.obfs.too_large = true;
  // The probe goes through the mapped sender, which reports too-large as a typed error that the
  // caller can test with `is_msg_too_large()`.
  auto probe = peer_send_probe(tr, 2, pkt, 11);
  ASSERT_FALSE(probe.has_value());
  EXPECT_TRUE(probe.error().is_msg_too_large());
  const auto& rec = tr.endpoints.entries.at(2);
  EXPECT_EQ(rec.tx_packets, 0u);
  EXPECT_EQ(rec.tx_bytes, 0u);
  // `last_tx` is still 0, the time of the `endpoint_learn` call, because none of the three sends
  // succeeded.
  EXPECT_EQ(rec.last_tx, 0u);
}

TEST(PeerSendBatch, SplitsBetweenLegAndUdp) {
  Transport tr;
  tr.quic = std::make_shared<FakeQuic>();
  tr.quic->leg = addr("10.0.0.2:51820");
  // Each of the five packets is offered in order, so offer index 2 is the third packet.
  tr.quic->decline = {2};  // the third packet
  // Learned through an IPv4-mapped address: the leg key still matches.
  endpoint_learn(tr.endpoints, 2, addr("[::ffff:10.0.0.2]:51820"), 0);
  // Four 1000-byte packets and one of 300, all of type 4: 4 × 1000 + 300 = 4300 bytes.
  std::vector<std::vector<std::uint8_t>> bufs(5, packet(4, 1000));
  bufs.back().resize(300);
  std::vector<Bytes> run(bufs.begin(), bufs.end());
  // `peer_send_batch` tags each QUIC offer with the flow read from this slot. The slot is set back
  // to 0 after the call so later tests see the default.
  flow_index_slot() = 6;
  auto r = peer_send_batch(tr, 2, run, 1000, 50);
  flow_index_slot() = 0;
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, 4300u);
  EXPECT_EQ(tr.quic->taken.size(), 4u);
  // The one refused packet goes out by itself as a single send, not as a one-segment GSO send.
  ASSERT_EQ(tr.obfs.sent.size(), 1u);
  EXPECT_EQ(tr.obfs.sent[0].kind, "single");
  // All five offers carry flow 6, the refused one included.
  EXPECT_EQ(tr.quic->flows, (std::vector<std::uint32_t>(5, 6)));
  EXPECT_EQ(tr.endpoints.entries.at(2).tx_packets, 5u);
  EXPECT_EQ(tr.endpoints.entries.at(2).tx_bytes, 4300u);
}

TEST(PeerSendBatch, WithoutALegForTheExactAddressUsesOneSegmentedSend) {
  Transport tr;
  tr.quic = std::make_shared<FakeQuic>();
  // The leg key differs from the learned address only in the port, and that is enough for no leg
  // to match.
  tr.quic->leg = addr("10.0.0.2:51821");  // another port
  endpoint_learn(tr.endpoints, 2, addr("10.0.0.2:51820"), 0);
  std::vector<std::vector<std::uint8_t>> bufs(3, packet(4, 800));
  std::vector<Bytes> run(bufs.begin(), bufs.end());
  auto r = peer_send_batch(tr, 2, run, 800, 5);
  ASSERT_TRUE(r.has_value());
  // With no leg for the address nothing is offered, and the whole run goes out in one segmented
  // send.
  EXPECT_EQ(tr.quic->offered, 0);
  ASSERT_EQ(tr.obfs.sent.size(), 1u);
  EXPECT_EQ(tr.obfs.sent[0].kind, "gso");
  EXPECT_EQ(tr.endpoints.entries.at(2).tx_packets, 3u);

  // For an unknown node the whole batch is dropped, and the error includes the run length (3).
  auto none = peer_send_batch(tr, 8, run, 800, 5);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), "对端节点 8 当前没有可用端点(它在 NAT 后且尚未连入,或端点已过期回落失败),本批 3 包丢弃");
}

TEST(PeerSendBatch, UdpFailureMidRunCountsNothing) {
  Transport tr;
  tr.quic = std::make_shared<FakeQuic>();
  tr.quic->leg = addr("10.0.0.2:51820");
  // Offers 1 and 3 are refused, so packets 1 and 3 fall back to UDP.
  tr.quic->decline = {1, 3};
  // Single sends are counted from 0, so packet 1 is single 0 and succeeds, while packet 3 is
  // single 1 and fails.
  tr.obfs.fail_at = 1;  // the second packet that falls back to UDP
  endpoint_learn(tr.endpoints, 2, addr("10.0.0.2:51820"), 0);
  std::vector<std::vector<std::uint8_t>> bufs(5, packet(4, 100));
  std::vector<Bytes> run(bufs.begin(), bufs.end());
  SendStop stop;
  auto r = peer_send_batch(tr, 2, run, 100, 5, &stop);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "udp down");
  // The run stops at the failure: packets 0 to 3 were offered and packet 4 never was.
  EXPECT_EQ(tr.quic->offered, 4);  // the fifth packet was never offered
  // `stop.sent` counts packets 0 and 2 (over the leg) plus packet 1 (over UDP). The record still
  // shows zero because a failed batch adds nothing to the counters.
  EXPECT_EQ(stop.sent, 3u);        // the first three went out (two over the leg, one over UDP)
  EXPECT_EQ(tr.endpoints.entries.at(2).tx_packets, 0u);
}

TEST(PeerSendProbe, AlwaysUdpEvenWithALeg) {
  Transport tr;
  tr.quic = std::make_shared<FakeQuic>();
  tr.quic->leg = addr("10.0.0.2:51820");
  endpoint_learn(tr.endpoints, 2, addr("10.0.0.2:51820"), 0);
  auto probe = packet(7, 1400);
  // Even though a leg matches the address, a probe never goes to QUIC and always goes through the
  // mapped UDP sender.
  auto r = peer_send_probe(tr, 2, probe, 9);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 1400u);
  EXPECT_EQ(tr.quic->offered, 0);
  EXPECT_EQ(tr.obfs.sent.at(0).kind, "mapped");
  EXPECT_EQ(tr.endpoints.entries.at(2).tx_packets, 1u);
  auto none = peer_send_probe(tr, 3, probe, 9);
  ASSERT_FALSE(none.has_value());
  EXPECT_FALSE(none.error().is_msg_too_large());
  // A probe to an unknown node fails with an error that is not too-large and whose text differs
  // from the one `peer_send` gives.
  EXPECT_EQ(none.error().text(), "对端节点 3 当前没有可用端点,MTU 探测本包丢弃");
}

TEST(PeerSend, PlainUdpOverTheKernel) {
  using Real = PeerTransportOf<PlainUdp, NoQuic>;
  auto sock = udp_bind(0);
  ASSERT_TRUE(sock.has_value());
  auto peer = platform::UdpSocket::create(SockAddr::Family::V4);
  ASSERT_TRUE(peer->bind(SockAddr::v4({127, 0, 0, 1}, 0)).has_value());
  // Real sockets with no QUIC side: `PlainUdp` owns the bound dual-stack socket that sends to the
  // IPv4 loopback peer.
  Real tr{kPeerKeepaliveMs, nullptr, PlainUdp{std::move(*sock)}, {}};
  endpoint_learn(tr.endpoints, 4, *peer->local_addr(), 0);
  std::vector<std::vector<std::uint8_t>> bufs(4, packet(4, 1200));
  bufs.back().resize(10);
  std::vector<Bytes> run(bufs.begin(), bufs.end());
  // Three 1200-byte packets and one of 10 bytes, with segment size 1200: 3 × 1200 + 10 = 3610.
  auto r = peer_send_batch(tr, 4, run, 1200, 1);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, 3610u);
  std::uint8_t buf[2000];
  // The datagrams arrive separately and in order, with the short one last.
  for (int i = 0; i < 4; ++i) {
    auto rx = peer->recv_from(buf);
    ASSERT_TRUE(rx.has_value());
    EXPECT_EQ(rx->len, i == 3 ? 10u : 1200u);
  }
  std::vector<std::uint8_t> big(65535, 0);
  // 65535 bytes cannot fit in one UDP datagram, so the kernel refuses it and the error is marked
  // too-large.
  auto p = peer_send_probe(tr, 4, big, 2);
  ASSERT_FALSE(p.has_value());
  EXPECT_TRUE(p.error().is_msg_too_large());
  // Still 4: the batch counted its four packets and the failed probe counted nothing.
  EXPECT_EQ(tr.endpoints.entries.at(4).tx_packets, 4u);
}

}  // namespace
}  // namespace qf::mesh0
