/*
 * Tests compression negotiation between mesh peers and the per-peer compression path. A node's
 * setup becomes a capability body through compress_capability_of and then encode. The receiver's
 * compress_negotiate turns that body and its own setup into a CompressState, which CompressPeer
 * keeps together with an announce budget and counters. While a peer is On, compress_peer_send
 * returns a padded compressed payload or nothing for plain Data, and compress_peer_receive opens
 * the payload after checking its tag. carry joins two Nodes to run both sides.
 */
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <zstd.h>

#include "comp_test_util.hpp"
#include "mesh0/codec/comp_capability.hpp"
#include "mesh0/codec/comp_peer.hpp"

namespace qf::mesh0 {
namespace {

using testing::Bytes;
using K = CompressSkip::Kind;

// No dictionary file is given, so compress_setup settles on plain zstd.
CompressSetup plain_on() {
  Compress c;
  c.enabled = true;
  return compress_setup(c);
}

// Builds a dictionary setup without a file: 1024 bytes of i × 7 truncated to 8 bits. A different
// version gives a different tag.
CompressSetup dict_on(std::uint32_t version) {
  CompressSetup s;
  Bytes dict(1024);
  for (std::size_t i = 0; i < dict.size(); ++i) dict[i] = std::uint8_t(i * 7);
  s.record = *dict_load(0, version, dict, 0, 9);
  s.mode = kCompressModeOn;
  s.tag = s.record->tag;
  s.dict_version = version;
  s.pad_bucket = 64;
  return s;
}

Bytes body_of(const CompressSetup& s) {
  auto b = compress_capability_encode(compress_capability_of(s));
  return Bytes(b.begin(), b.end());
}

// The body is 42 bytes. Byte 0 is 1 and byte 1 is the mode; bytes 2–5 hold the VNI and bytes 6–9
// the dictionary version, both big-endian. Bytes 10–41 hold the 32-byte tag, so b[41] is the tag's
// last byte.
TEST(CompressCapability, WireLayout) {
  CompressCapability cap;
  cap.mode = 1;
  cap.vni = 0x01020304;
  cap.dict_version = 0xA0B0C0D0;
  for (std::size_t i = 0; i < 32; ++i) cap.tag[i] = std::uint8_t(0x40 + i);
  auto b = compress_capability_encode(cap);
  const Bytes head = {1, 1, 1, 2, 3, 4, 0xA0, 0xB0, 0xC0, 0xD0, 0x40};
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 11), head);
  EXPECT_EQ(b[41], 0x40 + 31);
  auto back = compress_capability_parse(b);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->vni, cap.vni);
  EXPECT_EQ(back->dict_version, cap.dict_version);
  EXPECT_EQ(back->tag, cap.tag);
}

TEST(CompressNegotiate, Table) {
  const CompressSetup off;  // mode 2
  const CompressSetup on = plain_on();
  CompressSetup peer_off_setup;
  Bytes peer_on = body_of(on);
  Bytes peer_off = body_of(peer_off_setup);
  // Each variant alters one part of a valid plain body: byte 0, the mode byte, the VNI's low byte,
  // the tag's last bit, or the length by one byte either way.
  Bytes mode3 = peer_on;
  mode3[1] = 3;
  Bytes short41(peer_on.begin(), peer_on.end() - 1);
  Bytes long43 = peer_on;
  long43.push_back(0);
  Bytes version2 = peer_on;
  version2[0] = 2;
  Bytes other_version = body_of(dict_on(5));
  Bytes other_vni = peer_on;
  other_vni[5] = 9;
  Bytes other_tag = peer_on;
  other_tag[41] ^= 1;
  const CompressState on_state = CompressState::on_with(on.record->ident());
  // A node with compression off reports Disabled unless the peer is on, which is a Mismatch. An On
  // node reports Disabled for a peer that is off and accepts mode byte 3 as on. It reports
  // Mismatch for a wrong length, a different byte 0, or any difference in VNI, version or tag.
  struct Case {
    const char* name;
    const CompressSetup& local;
    const Bytes& body;
    CompressState want;
  } cases[] = {
      {"off, invalid", off, short41, CompressState::off(K::Disabled)},
      {"off, peer off", off, peer_off, CompressState::off(K::Disabled)},
      {"off, peer on", off, peer_on, CompressState::off(K::Mismatch)},
      {"on, 41 bytes", on, short41, CompressState::off(K::Mismatch)},
      {"on, 43 bytes", on, long43, CompressState::off(K::Mismatch)},
      {"on, version 2", on, version2, CompressState::off(K::Mismatch)},
      {"on, peer off", on, peer_off, CompressState::off(K::Disabled)},
      {"on, same identity", on, peer_on, on_state},
      {"on, mode byte 3 counts as on", on, mode3, on_state},
      {"on, other version", on, other_version, CompressState::off(K::Mismatch)},
      {"on, other vni", on, other_vni, CompressState::off(K::Mismatch)},
      {"on, other tag", on, other_tag, CompressState::off(K::Mismatch)},
  };
  for (const auto& c : cases) EXPECT_EQ(compress_negotiate(c.local, c.body), c.want) << c.name;
}

TEST(CompressPeer, CapabilityTwiceLogsAndAnswersOnce) {
  testing::LogCapture log;
  const CompressSetup on = plain_on();
  CompressPeer peer;
  // Opening a session returns true and sets the announce budget to 3.
  EXPECT_TRUE(compress_peer_session_up(on, peer));
  EXPECT_EQ(peer.announce_budget, 3);
  // The first capability moves the state to On, returns true and logs the agreement, without
  // touching the budget.
  EXPECT_TRUE(compress_peer_capability(on, peer, 7, body_of(on)));
  EXPECT_TRUE(peer.state.on);
  EXPECT_EQ(peer.announce_budget, 3);
  EXPECT_TRUE(log.has("mesh0 压缩协商完成 node_id=7 compress=\"已启用(VNI 0 字典 v0("));
  const std::size_t lines = log.lines.size();
  // The same capability again changes nothing: it returns false, zeroes the budget and logs
  // nothing.
  EXPECT_FALSE(compress_peer_capability(on, peer, 7, body_of(on)));
  EXPECT_EQ(peer.announce_budget, 0);
  EXPECT_EQ(log.lines.size(), lines);
}

TEST(CompressPeer, OffNodeNeverAnswers) {
  const CompressSetup off;
  CompressPeer peer;
  // An off node starts no announcements, and a capability from an on peer leaves it at Mismatch
  // with no budget.
  EXPECT_FALSE(compress_peer_session_up(off, peer));
  EXPECT_FALSE(compress_peer_capability(off, peer, 7, body_of(plain_on())));
  EXPECT_EQ(peer.state, CompressState::off(K::Mismatch));
  EXPECT_EQ(peer.announce_budget, 0);
}

// Two nodes' compression sides joined by a lossy "network" of capabilities.
struct Node {
  CompressSetup setup;
  CompressPeer peer;  // its view of the other node
  std::int64_t id;
};

// A compressed Data payload from `from` to `to`; true when it was delivered intact.
bool carry(Node& from, Node& to, const Bytes& pkt) {
  // Fresh codecs are built for every packet, each from its own node's setup.
  TurnCodec send_turn(from.setup), recv_turn(to.setup);
  auto payload = compress_peer_send(from.setup, send_turn, from.peer.state, pkt);
  compress_peer_count_sent(from.peer, pkt.size(), payload ? payload->size() : 0);
  // No payload means compress_peer_send chose plain Data; it is counted with a wire size of 0 and
  // taken as delivered.
  if (!payload) return true;  // plain Data: always delivered
  auto got = compress_peer_receive(to.setup, recv_turn, to.peer, from.id, *payload, 1500);
  return got.plaintext && *got.plaintext == pkt;
}

TEST(CompressPeer, LostCapabilityNeverBlackholesTheCompressingSide) {
  // A and B share the plain record. B's capability reaches A (A goes On),
  // every capability of A towards B is lost, so B's state for A stays Off.
  testing::LogCapture log;
  Node a{plain_on(), {}, 1}, b{plain_on(), {}, 2};
  compress_peer_session_up(a.setup, a.peer);
  compress_peer_session_up(b.setup, b.peer);
  compress_peer_capability(a.setup, a.peer, b.id, body_of(b.setup));  // B -> A arrives
  ASSERT_TRUE(a.peer.state.on);
  ASSERT_FALSE(b.peer.state.on);

  // B then re-announces (e.g. after a route change); A's state does not
  // change, so A stays silent: B will not hear from A until a new session.
  EXPECT_FALSE(compress_peer_capability(a.setup, a.peer, b.id, body_of(b.setup)));

  // Whatever B's state says, B opens A's compressed packets.
  for (unsigned seed = 1; seed <= 50; ++seed) ASSERT_TRUE(carry(a, b, testing::text_packet(1420, seed))) << seed;
  EXPECT_EQ(a.peer.counters.tx_compressed_packets, 50u);
  EXPECT_EQ(b.peer.counters.rx_decompressed, 50u);
  EXPECT_EQ(b.peer.counters.rx_no_codec, 0u);
  // B sends plain towards A until it hears A's capability.
  EXPECT_TRUE(carry(b, a, testing::text_packet(1420)));
  EXPECT_EQ(b.peer.counters.tx_compressed_packets, 0u);
  EXPECT_GT(a.peer.counters.saved_percent(), 50u);
}

TEST(CompressPeer, MismatchedDictionariesFallBackToPlain) {
  testing::LogCapture log;
  Node a{dict_on(1), {}, 1}, b{dict_on(2), {}, 2};
  compress_peer_session_up(a.setup, a.peer);
  compress_peer_session_up(b.setup, b.peer);
  // Versions 1 and 2 give different tags, so A drops to Mismatch, and because its state changed it
  // returns true.
  EXPECT_TRUE(compress_peer_capability(a.setup, a.peer, b.id, body_of(b.setup)));
  EXPECT_EQ(a.peer.state, CompressState::off(K::Mismatch));
  EXPECT_TRUE(log.has("compress=两端压缩档位/字典版本不一致,本次会话降级为不压缩"));
  EXPECT_TRUE(carry(a, b, testing::text_packet(1420)));
  EXPECT_EQ(a.peer.counters.tx_compressed_packets, 0u);
}

TEST(CompressPeer, ForeignTagIsRefusedCountedAndReannounced) {
  testing::LogCapture log;
  Node a{dict_on(1), {}, 1}, b{dict_on(2), {}, 2};
  a.peer.state = CompressState::on_with(a.setup.record->ident());  // A believes in a stale agreement
  b.peer.state = CompressState::on_with(b.setup.record->ident());
  EXPECT_FALSE(carry(a, b, testing::text_packet(1420)));
  EXPECT_EQ(b.peer.counters.rx_tag_mismatch, 1u);
  EXPECT_EQ(b.peer.state, CompressState::off(K::Mismatch));
  // The mismatch resets B's budget to 3 so that its new capability reaches A.
  EXPECT_EQ(b.peer.announce_budget, 3);
  EXPECT_TRUE(log.has("对端使用的压缩字典与本端不是同一份,本会话已停用压缩并已把新能力通告过去 node_id=1"));
}

TEST(CompressPeer, ReceiveErrorsAreCountedAndKeepTheState) {
  testing::LogCapture log;
  Node b{plain_on(), {}, 2};
  b.peer.state = CompressState::on_with(b.setup.record->ident());
  TurnCodec turn(b.setup);
  // A payload starts with a 2-byte big-endian segment length. In the second case 0x0010 claims 16
  // bytes while only 5 arrive.
  struct Case {
    Bytes payload;
    const char* log;
  } cases[] = {
      {{0x05}, "压缩报文格式错误:压缩包载荷只有 1 字节,连 2 字节长度前缀都装不下,已丢弃"},
      {{0x00, 0x10, 1, 2, 3}, "压缩报文格式错误:压缩段声称 16 字节,但载荷只有 5 字节(含 2 字节前缀),已丢弃"},
  };
  for (const auto& c : cases) {
    auto r = compress_peer_receive(b.setup, turn, b.peer, 1, c.payload, 1500);
    EXPECT_FALSE(r.plaintext);
    EXPECT_TRUE(log.has(c.log)) << c.log;
  }
  // A bomb carrying our own tag: a frame of 1 MB of zeros.
  Bytes zeros(1'000'000, 0);
  Bytes frame(ZSTD_compressBound(zeros.size()));
  frame.resize(ZSTD_compress(frame.data(), frame.size(), zeros.data(), zeros.size(), 3));
  // The segment holds the 4-byte short tag plus the zstd frame, and its length goes big-endian
  // into the 2-byte prefix.
  const std::size_t len = 4 + frame.size();
  Bytes payload = {std::uint8_t(len >> 8), std::uint8_t(len)};
  const std::uint32_t tag = turn.get()->short_tag;
  payload.insert(payload.end(), reinterpret_cast<const std::uint8_t*>(&tag),
                 reinterpret_cast<const std::uint8_t*>(&tag) + 4);
  payload.insert(payload.end(), frame.begin(), frame.end());
  // The frame carries B's own tag but would expand to a million bytes, past the 1500-byte limit,
  // so decompression fails.
  EXPECT_FALSE(compress_peer_receive(b.setup, turn, b.peer, 1, payload, 1500).plaintext);
  Bytes room(1500);
  const std::string zstd_says =
      ZSTD_getErrorName(ZSTD_decompress(room.data(), room.size(), frame.data(), frame.size()));
  EXPECT_TRUE(
      log.has(fmt::format("解压失败,丢弃该包:zstd 解压失败({}):本端字典 {},报文可能已损坏,或明文超出 1500 "
                          "字节上限 node_id=1",
                          zstd_says, b.setup.record->text())))
      << ::testing::PrintToString(log.lines);
  // The two malformed payloads and the bomb make three errors, and none of them turns compression
  // off.
  EXPECT_EQ(b.peer.counters.rx_decompress_errors, 3u);
  EXPECT_TRUE(b.peer.state.on);
  // Segment of exactly 4 bytes takes the tag-mismatch path.
  auto r = compress_peer_receive(b.setup, turn, b.peer, 1, Bytes{0, 4, 1, 2, 3, 4}, 1500);
  EXPECT_FALSE(r.plaintext);
  EXPECT_TRUE(r.announce_now);
  EXPECT_EQ(b.peer.counters.rx_tag_mismatch, 1u);
}

TEST(CompressPeer, NoCodecWhenCompressionIsOffHere) {
  testing::LogCapture log;
  Node a{plain_on(), {}, 1}, b{CompressSetup{}, {}, 2};
  a.peer.state = CompressState::on_with(a.setup.record->ident());
  // B has compression off and no codec, so it cannot open A's packet. It counts rx_no_codec,
  // settles at Mismatch and, being off, keeps a budget of 0.
  EXPECT_FALSE(carry(a, b, testing::text_packet(1420)));
  EXPECT_EQ(b.peer.counters.rx_no_codec, 1u);
  EXPECT_EQ(b.peer.state, CompressState::off(K::Mismatch));
  EXPECT_EQ(b.peer.announce_budget, 0);
  EXPECT_TRUE(log.has("收到压缩报文但本端没有可用字典,本会话已停用压缩(退回明文转发,不影响连通) node_id=1"));
}

TEST(CompressPeer, PaddingAndCounters) {
  Node a{plain_on(), {}, 1}, b{plain_on(), {}, 2};
  a.peer.state = CompressState::on_with(a.setup.record->ident());
  TurnCodec turn(a.setup);
  auto payload = compress_peer_send(a.setup, turn, a.peer.state, testing::text_packet(1420));
  ASSERT_TRUE(payload);
  // The payload is padded to a multiple of the 64-byte bucket.
  EXPECT_EQ(payload->size() % 64, 0u);
  // Random bytes and a 100-byte packet both come back without a payload, so they go out plain.
  EXPECT_FALSE(compress_peer_send(a.setup, turn, a.peer.state, testing::random_bytes(1420)));
  EXPECT_FALSE(compress_peer_send(a.setup, turn, a.peer.state, testing::text_packet(100)));
  // One compressed and one plain 1420-byte send: tx_plain_bytes counts both, while
  // tx_compressed_bytes counts only the compressed one. saved_bytes is that 1420 minus the padded
  // wire size.
  compress_peer_count_sent(a.peer, 1420, payload ? payload->size() : 0);
  compress_peer_count_sent(a.peer, 1420, 0);
  EXPECT_EQ(a.peer.counters.tx_packets, 2u);
  EXPECT_EQ(a.peer.counters.tx_plain_bytes, 2840u);
  EXPECT_EQ(a.peer.counters.tx_compressed_bytes, 1420u);
  EXPECT_EQ(a.peer.counters.saved_bytes(), 1420u - payload->size());
}

}  // namespace
}  // namespace qf::mesh0

namespace qf::mesh0 {
namespace {

TEST(CompressPeer, ReloadAndStatus) {
  const CompressSetup on = plain_on();
  CompressPeer peer;
  peer.state = CompressState::on_with(on.record->ident());
  peer.counters.tx_compressed_packets = 2;
  peer.counters.tx_compressed_bytes = 1000;
  peer.counters.tx_compressed_wire_bytes = 300;
  peer.counters.rx_decompressed = 5;
  nlohmann::json entry;
  compress_peer_status(peer, entry);
  EXPECT_EQ(entry["compress_on"], true);
  EXPECT_EQ(entry["compress_state"], compress_state_text(peer.state));
  EXPECT_EQ(entry["tx_compressed"], 2);
  EXPECT_EQ(entry["rx_compressed"], 5);
  // Saved bytes are compressed input minus wire bytes, 1000 − 300 = 700, and the percentage is 700
  // / 1000 = 70.
  EXPECT_EQ(entry["tx_saved_bytes"], 700);
  EXPECT_EQ(entry["tx_saved_pct"], 70);

  // Starting a reload turns the state off and clears the budget.
  compress_peer_reload_begin(peer);
  EXPECT_EQ(peer.state, CompressState::off());
  EXPECT_EQ(peer.announce_budget, 0);
  // Ending a reload with an On setup and true restores the budget of 3 and returns true. With
  // false it returns false and leaves the budget as it is; with an off setup it returns false and
  // zeroes the budget.
  EXPECT_TRUE(compress_peer_reload_end(on, peer, true));
  EXPECT_EQ(peer.announce_budget, 3);
  EXPECT_FALSE(compress_peer_reload_end(on, peer, false));
  EXPECT_EQ(peer.announce_budget, 3);
  EXPECT_FALSE(compress_peer_reload_end(CompressSetup{}, peer, true));
  EXPECT_EQ(peer.announce_budget, 0);
  // Recording an announcement when the budget is already 0 keeps it at 0.
  compress_peer_announced(peer);
  EXPECT_EQ(peer.announce_budget, 0);
}

}  // namespace
}  // namespace qf::mesh0
