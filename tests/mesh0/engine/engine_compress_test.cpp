// Payload compression between two engines, turn by turn: negotiation, the
// receive path's faults and the capabilities one turn may send.
#include "tests/mesh0/engine/engine_fixture.hpp"

#include "tests/mesh0/codec/comp_test_util.hpp"

#include <zstd.h>

namespace qf::mesh0::test {
namespace {

using mesh0::testing::LogCapture;

constexpr std::string_view kNegotiated = "mesh0 压缩协商完成";

class EngineCompress : public EnginePair {
 protected:
  void SetUp() override {
    EnginePair::SetUp();
    a.compress.enabled = true;
    b.compress.enabled = true;
  }

  static CompressPeer& comp(Node& n, const Node& other) { return n.engine->peers.at(other.id).compress; }
  static std::uint64_t received(Node& n, const Node& from) { return n.engine->peers.at(from.id).rx_total; }

  // Makes `n` believe the other side agreed on its own dictionary.
  static void force_on(Node& n, const Node& other) {
    comp(n, other).state = CompressState::on_with(n.engine->compress.setup.record->ident());
  }

  // A compressed Data payload (flags 0x01) sealed by `from` and sent to `to`.
  void send_compressed(Node& from, const Node& to, const std::vector<std::uint8_t>& payload, Instant t) {
    auto pkt = session_seal_to_vec(from.engine->sessions.at(to.id), PacketType::Data, kDataFlagCompressed, payload, t);
    ASSERT_TRUE(pkt) << pkt.error();
    ASSERT_TRUE(peer_send(from.engine->transport, to.id, *pkt, clock_ms(t)));
  }

  // `from` sends our capability again, outside its turns.
  void announce_again(Node& from, const Node& to, Instant t) {
    TurnBetween between(*from.engine, t);
    ASSERT_TRUE(capability_announce(*from.engine, to.id, between.turn));
  }

  // A packet that compresses well, from a's address to b's.
  std::vector<std::uint8_t> text_packet() const { return ipv4_packet(a.vtep, b.vtep, 1000, 'q'); }
};

TEST_F(EngineCompress, PeersAgreeAndCompressedPacketsArrive) {
  connect();
  settle(t0);
  ASSERT_TRUE(comp(a, b).state.on);
  ASSERT_TRUE(comp(b, a).state.on);
  a.tun->inbound.push_back(text_packet());
  step(a, t0);
  step(b, t0);
  ASSERT_EQ(b.tun->written.size(), 1u);
  EXPECT_EQ(b.tun->written[0], text_packet());
  EXPECT_EQ(comp(a, b).counters.tx_compressed_packets, 1u);
  EXPECT_EQ(comp(b, a).counters.rx_decompressed, 1u);
}

TEST_F(EngineCompress, NoCodecTurnsCompressionOffWithoutAnnouncing) {
  b.compress.enabled = false;
  connect();
  settle(t0);
  force_on(a, b);
  LogCapture log;
  const std::uint64_t before = received(a, b);
  a.tun->inbound.push_back(text_packet());
  step(a, t0);
  step(b, t0);
  EXPECT_TRUE(b.tun->written.empty());
  EXPECT_EQ(comp(b, a).state, CompressState::off(CompressSkip::Kind::Mismatch));
  EXPECT_EQ(comp(b, a).announce_budget, 0);
  EXPECT_EQ(comp(b, a).counters.rx_no_codec, 1u);
  EXPECT_TRUE(log.has(fmt::format("{} node_id=1", kNoCodecText))) << ::testing::PrintToString(log.lines);
  step(a, t0);
  EXPECT_EQ(received(a, b), before);  // a node with compression off never announces
}

TEST_F(EngineCompress, ForeignDictionaryTurnsOffAndAnnouncesAtOnce) {
  b.compress.dict_enabled = true;
  b.compress.dict_file = (dir / "dict.bin").string();
  b.compress.dict_version = "5";
  std::ofstream(b.compress.dict_file) << std::string(4096, 'd');
  connect();
  settle(t0);
  ASSERT_EQ(comp(a, b).state, CompressState::off(CompressSkip::Kind::Mismatch));
  force_on(a, b);  // a compresses with its own dictionary regardless
  LogCapture log;
  a.tun->inbound.push_back(text_packet());
  step(a, t0);
  step(b, t0);
  EXPECT_TRUE(b.tun->written.empty());
  EXPECT_EQ(comp(b, a).counters.rx_tag_mismatch, 1u);
  EXPECT_EQ(comp(b, a).state, CompressState::off(CompressSkip::Kind::Mismatch));
  EXPECT_EQ(comp(b, a).announce_budget, 2);  // three owed, one sent at once (and only one in the turn)
  EXPECT_TRUE(log.has(fmt::format("{} node_id=1", kTagMismatchText))) << ::testing::PrintToString(log.lines);
  step(a, t0);  // b's capability tells a that the dictionaries differ
  EXPECT_EQ(comp(a, b).state, CompressState::off(CompressSkip::Kind::Mismatch));
}

TEST_F(EngineCompress, SameCapabilityTwiceClearsTheBudgetSilently) {
  connect();
  settle(t0);
  ASSERT_TRUE(comp(a, b).state.on);
  const CompressState agreed = comp(a, b).state;
  comp(a, b).announce_budget = 2;
  const std::uint64_t before = received(b, a);
  LogCapture log;
  announce_again(b, a, t0);
  step(a, t0);
  step(b, t0);
  EXPECT_EQ(comp(a, b).state, agreed);
  EXPECT_EQ(comp(a, b).announce_budget, 0);
  EXPECT_FALSE(log.has(std::string(kNegotiated))) << ::testing::PrintToString(log.lines);
  EXPECT_EQ(received(b, a), before);  // no answer
}

TEST_F(EngineCompress, RelayRouteChangeOwesThreeAnnouncementsUnlessOn) {
  struct Case {
    bool b_on;
    std::uint8_t budget_after_turn;
  } cases[] = {{false, 2}, {true, 0}};  // three owed and one sent; On owes nothing
  for (const auto& c : cases) {
    b.compress.enabled = c.b_on;
    connect();
    settle(t0);
    ASSERT_EQ(comp(a, b).announce_budget, 0) << c.b_on;
    ASSERT_EQ(comp(a, b).state.on, c.b_on);
    a.engine->peers.at(b.id).last_route = LastRoute{true, 99};  // it went through node 99 until now
    step(a, t0);
    EXPECT_EQ(comp(a, b).announce_budget, c.budget_after_turn) << c.b_on;
    a.engine.reset();
    b.engine.reset();
  }
}

TEST_F(EngineCompress, FormatAndDecompressionErrorsKeepTheState) {
  connect();
  settle(t0);
  ASSERT_TRUE(comp(b, a).state.on);
  const CompressState agreed = comp(b, a).state;
  const std::uint32_t tag = b.engine->compress.setup.record->short_tag;
  std::vector<std::uint8_t> garbage_frame = {0, 12};
  garbage_frame.insert(garbage_frame.end(), reinterpret_cast<const std::uint8_t*>(&tag),
                       reinterpret_cast<const std::uint8_t*>(&tag) + 4);
  garbage_frame.insert(garbage_frame.end(), {1, 2, 3, 4, 5, 6, 7, 8});
  LogCapture log;
  for (const auto& payload :
       {std::vector<std::uint8_t>{0x05}, std::vector<std::uint8_t>{0x00, 0x10, 1, 2, 3}, garbage_frame}) {
    send_compressed(a, b, payload, t0);
    step(b, t0);
  }
  EXPECT_TRUE(b.tun->written.empty());
  EXPECT_EQ(comp(b, a).state, agreed);
  EXPECT_EQ(comp(b, a).announce_budget, 0);
  EXPECT_EQ(comp(b, a).counters.rx_decompress_errors, 3u);
  EXPECT_TRUE(log.has("压缩报文格式错误:压缩包载荷只有 1 字节,连 2 字节长度前缀都装不下,已丢弃 node_id=1"));
  EXPECT_TRUE(log.has("压缩报文格式错误:压缩段声称 16 字节,但载荷只有 5 字节(含 2 字节前缀),已丢弃 node_id=1"));
  EXPECT_TRUE(log.has("解压失败,丢弃该包:zstd 解压失败(")) << ::testing::PrintToString(log.lines);
}

// A well-formed frame that opens to an empty plaintext is dropped, never
// written to the adapter as an empty packet, and the peer stays On.
TEST_F(EngineCompress, PayloadThatOpensToNothingIsDroppedAndCounted) {
  connect();
  settle(t0);
  ASSERT_TRUE(comp(b, a).state.on);
  const CompressState agreed = comp(b, a).state;
  const std::uint32_t tag = b.engine->compress.setup.record->short_tag;
  std::vector<std::uint8_t> frame(ZSTD_compressBound(0));
  const std::size_t f = ZSTD_compress(frame.data(), frame.size(), nullptr, 0, 1);
  ASSERT_FALSE(ZSTD_isError(f));
  std::vector<std::uint8_t> payload = {0, static_cast<std::uint8_t>(4 + f)};
  payload.insert(payload.end(), reinterpret_cast<const std::uint8_t*>(&tag),
                 reinterpret_cast<const std::uint8_t*>(&tag) + 4);
  payload.insert(payload.end(), frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(f));
  send_compressed(a, b, payload, t0);
  step(b, t0);
  EXPECT_TRUE(b.tun->written.empty());
  EXPECT_TRUE(b.tun->held.empty());
  EXPECT_EQ(comp(b, a).counters.rx_decompress_errors, 1u);
  EXPECT_EQ(comp(b, a).counters.rx_decompressed, 0u);
  EXPECT_EQ(comp(b, a).state, agreed);
  a.tun->inbound.push_back(text_packet());  // the next packet still arrives
  step(a, t0);
  step(b, t0);
  ASSERT_EQ(b.tun->written.size(), 1u);
  EXPECT_EQ(b.tun->written[0], text_packet());
}

TEST_F(EngineCompress, AtMostOneCapabilityPerTurn) {
  connect();
  settle(t0);
  ASSERT_TRUE(comp(a, b).state.on);
  comp(a, b).state = CompressState::off();  // as if b's capability had been lost
  const std::uint64_t before = received(b, a);
  announce_again(b, a, t0);
  step(a, t0);  // a's state changes: it answers at once, and its round must not add a second
  EXPECT_TRUE(comp(a, b).state.on);
  EXPECT_EQ(comp(a, b).announce_budget, 2);
  step(b, t0);
  EXPECT_EQ(received(b, a), before + 1);
}

}  // namespace
}  // namespace qf::mesh0::test
