/*
 * Tests the mesh0 wire formats byte by byte. The formats are packet type codes, the 16-byte packet
 * header, handshake packets, the relay header, ARQ data and acknowledgement subheaders, lane and
 * QUIC announcements, and MTU probe bodies. Each builder's output is compared as hex, and each
 * parser is fed hand-made hex that breaks one rule at a time. Rejections are matched by exact text
 * or by debug form, which also fixes the order in which the checks run.
 */
#include "mesh0/wire/wire.hpp"

#include <gtest/gtest.h>

#include "mesh0/wire/announce.hpp"
#include "mesh0/wire/arq_frame.hpp"
#include "mesh0/wire/relay_header.hpp"
#include "tests/mesh0/wire/wire_test_util.hpp"

namespace qf::mesh0 {
namespace {

using test::hex;
using test::unhex;

TEST(Wire, PacketCodesAndNames) {
  const std::pair<int, std::string_view> table[] = {
      {1, "HandshakeInit"}, {2, "HandshakeResponse"}, {3, "Relay"},         {4, "Data"},
      {5, "Keepalive"},     {6, "Capability"},        {7, "MtuProbe"},      {8, "MtuProbeAck"},
      {9, "RelayArqData"},  {10, "RelayArqAck"},      {11, "LaneAnnounce"}, {12, "QuicAnnounce"}};
  // Codes 1 to 12 must survive a round trip through name, fmt formatting and code. Codes 0 and 13
  // have no type.
  for (auto [code, name] : table) {
    auto t = packet_type_from_code(static_cast<std::uint8_t>(code));
    ASSERT_TRUE(t) << code;
    EXPECT_EQ(packet_type_name(*t), name);
    EXPECT_EQ(fmt::format("{}", *t), name);
    EXPECT_EQ(packet_type_code(*t), code);
  }
  EXPECT_FALSE(packet_type_from_code(0));
  EXPECT_FALSE(packet_type_from_code(13));
}

TEST(Wire, HeaderLayoutIsBigEndianWithReservedZero) {
  std::vector<std::uint8_t> out;
  // The layout is: byte 0 version 1, byte 1 type, byte 2 flags, byte 3 reserved zero, bytes 4 to 7
  // receiver index and bytes 8 to 15 counter, both big-endian.
  header_append(out, Header{PacketType::Data, kFlagCompressed, 0x01020304, 0x1122334455667788});
  EXPECT_EQ(hex(out),
            "0104010001020304"
            "1122334455667788");
  auto back = header_parse(out);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->type, PacketType::Data);
  EXPECT_EQ(back->flags, 1);
  EXPECT_EQ(back->receiver_index, 0x01020304u);
  EXPECT_EQ(back->counter, 0x1122334455667788u);
}

TEST(Wire, HeaderErrorsInOrderWithTexts) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const std::string tail = "000000000000000000000000";
  // The first case is 15 bytes. Each later case breaks one header byte and keeps 12 zero bytes
  // after the first four.
  const Case cases[] = {
      {"01040000"
       "0000000000000000000000",
       "报文长度不足一个 mesh0 头"},
      {"02040000" + tail, "mesh0 版本 2 不受支持"},
      {"020d0300" + tail, "mesh0 版本 2 不受支持"},  // version is checked first
      {"010d0000" + tail, "mesh0 报文类型 13 未知"},
      {"01000000" + tail, "mesh0 报文类型 0 未知"},
      {"01040200" + tail, "mesh0 报文标志位 0x02 含本版本不认识的位(已知 0x01),已丢弃 —— 对端可能是更新的版本"},
      {"01040001" + tail, "mesh0 报文标志位 0x00 含本版本不认识的位(已知 0x01),已丢弃 —— 对端可能是更新的版本"},
  };
  for (const auto& c : cases) {
    auto bytes = unhex(c.bytes);
    auto r = header_parse(bytes);
    ASSERT_FALSE(r) << c.bytes;
    EXPECT_EQ(header_error_text(r.error()), c.text) << c.bytes;
    // header_peek refuses the same inputs as header_parse.
    EXPECT_FALSE(header_peek(bytes)) << c.bytes;
  }
  auto r = header_parse(unhex("02040000" + tail));
  EXPECT_EQ(header_parse_failure_text(r.error()), "mesh0 报文解析失败:mesh0 版本 2 不受支持");
  // Type 5 (Keepalive) carries flag 0x01 and still passes, so the known flag is not tied to Data.
  EXPECT_TRUE(header_peek(unhex("01050100" + tail)));  // flag 0x01 on any type passes
}

TEST(Wire, HandshakePacketsCarryIndexesAndMessage) {
  std::vector<std::uint8_t> msg(80, 0xAB);
  // Handshake packets put the first index in bytes 4 to 7 and the second in bytes 12 to 15, with
  // bytes 8 to 11 zero. The size is 16 + 80 = 96.
  auto p = handshake_response_build(PacketType::HandshakeResponse, 0x0A0B0C0D, 0xDEADBEEF, msg);
  ASSERT_EQ(p.size(), 96u);
  EXPECT_EQ(hex(std::span(p).first(16)), "010200000a0b0c0d00000000deadbeef");
  EXPECT_EQ(std::vector(p.begin() + 16, p.end()), msg);
  // A second index of 0 leaves bytes 8 to 15 zero. The size is 16 + 128 = 144.
  auto init = handshake_response_build(PacketType::HandshakeInit, 7, 0, std::vector<std::uint8_t>(128));
  EXPECT_EQ(init.size(), 144u);
  EXPECT_EQ(hex(std::span(init).first(16)),
            "0101000000000007"
            "0000000000000000");
}

TEST(Wire, RelayHeaderBuildAndParse) {
  std::vector<std::uint8_t> inner(32, 0x5A);
  auto p = relay_header_build(0xFFFFFF, 0x11223344, 0x55667788, inner);
  ASSERT_TRUE(p);
  // The relay header holds version 1, kind 1 (Data), hops 1, a reserved byte, then a 32-bit VNI,
  // source and destination.
  EXPECT_EQ(hex(std::span(*p).first(16)), "0101010000ffffff1122334455667788");
  auto h = relay_header_parse(*p);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->kind, RelayKind::Data);
  EXPECT_EQ(h->hops, 1);
  EXPECT_EQ(h->source, 0x11223344u);
  EXPECT_EQ(h->destination, 0x55667788u);

  struct Build {
    std::uint32_t vni;
    std::size_t inner;
    std::string debug;
  };
  const Build refused[] = {{0, 32, "VniOutOfRange(0)"},
                           {16777216, 32, "VniOutOfRange(16777216)"},
                           {1, 31, "PayloadTooShort { got: 31, min: 32 }"},
                           {1, 9217, "PayloadTooLarge { got: 9217, max: 9216 }"}};
  for (const auto& c : refused) {
    auto r = relay_header_build(c.vni, 1, 2, std::vector<std::uint8_t>(c.inner));
    ASSERT_FALSE(r);
    EXPECT_EQ(relay_error_debug(r.error()), c.debug);
  }
  EXPECT_TRUE(relay_header_build(1, 1, 2, std::vector<std::uint8_t>(9216)));

  struct Parse {
    std::string bytes;
    std::string debug;
  };
  // The bad inputs are: 14 bytes, version 2, kinds 5 and 0, VNI 0, and VNI 0x01000000 (16777216),
  // which is one past the 24-bit limit.
  const Parse bad[] = {{"0101010000000001000000010000", "TooShort(14)"},
                       {"0201010000000001"
                        "0000000100000002",
                        "BadVersion(2)"},
                       {"0105010000000001"
                        "0000000100000002",
                        "BadKind(5)"},
                       {"0100010000000001"
                        "0000000100000002",
                        "BadKind(0)"},
                       {"0104010000000000"
                        "0000000100000002",
                        "VniOutOfRange(0)"},
                       {"0101010001000000"
                        "0000000100000002",
                        "VniOutOfRange(16777216)"}};
  for (const auto& c : bad) {
    auto r = relay_header_parse(unhex(c.bytes));
    ASSERT_FALSE(r) << c.bytes;
    EXPECT_EQ(relay_error_debug(r.error()), c.debug);
  }
  // Kind 4 parses as Pong, and 0xff in the reserved byte does not cause a refusal.
  auto ok =
      relay_header_parse(unhex("010400ff00000001"
                               "0000000100000002"));  // reserved ignored
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->kind, RelayKind::Pong);
  EXPECT_EQ(ok->hops, 0);
}

TEST(Wire, RelayErrorDebugOfUnusedVariants) {
  using K = RelayError::Kind;
  // These variants come from neither build nor parse above, so only their debug texts are checked.
  EXPECT_EQ(relay_error_debug({K::HopsExhausted}), "HopsExhausted");
  EXPECT_EQ(relay_error_debug({K::QuotaExceeded, 1, 2, 3}), "QuotaExceeded { vni: 1, used: 2, limit: 3 }");
  EXPECT_EQ(relay_error_debug({K::IdentityMismatch, 4, 5}), "IdentityMismatch { claimed: 4, authenticated: 5 }");
}

TEST(Wire, RelayInnerPacketNeedsSealedSizeAndValidHeader) {
  // The smallest valid inner packet is a 16-byte header (version 1, Keepalive) followed by 16
  // bytes, 32 in all.
  auto inner = unhex(
      "0105000000000001"
      "0000000000000000"
      "00000000000000000000000000000000");
  EXPECT_TRUE(relay_inner_valid(inner));
  EXPECT_FALSE(relay_inner_valid(std::span(inner).first(31)));
  // An unknown flag 0x02 makes the inner packet invalid even at full size.
  inner[2] = 2;
  EXPECT_FALSE(relay_inner_valid(inner));
}

TEST(Wire, ArqDataFrameChecks) {
  std::vector<std::uint8_t> relay(48, 0x77);
  auto body = arq_data_body_build({3, 0xA1B2C3D4}, relay);
  ASSERT_EQ(body.size(), 56u);
  // The ARQ subheader is version 1, reserved byte 1, generation in byte 2, reserved byte 3, then a
  // 32-bit big-endian sequence. With 48 relay bytes the body is 8 + 48 = 56.
  EXPECT_EQ(hex(std::span(body).first(8)), "01000300a1b2c3d4");
  auto h = arq_data_parse(body);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->generation, 3);
  EXPECT_EQ(h->sequence, 0xA1B2C3D4u);

  struct Case {
    std::size_t len;
    std::array<std::uint8_t, 4> head;
    std::string text;
  };
  // Accepted lengths run from 56 to 9240, which equals 8 + 16 + 32 and 8 + 16 + 9216. The version
  // is checked before the reserved bytes, and the reserved bytes 1 and 3 are reported together:
  // 0x10 | 0x01 = 0x11.
  const Case cases[] = {
      {55, {1, 0, 1, 0}, "ARQ 帧长度 55 字节出界,整帧已丢弃"},
      {9241, {1, 0, 1, 0}, "ARQ 帧长度 9241 字节出界,整帧已丢弃"},
      {56, {2, 0x10, 0, 0}, "ARQ 子头版本 2 不受支持(本端只认 1),整帧已丢弃"},
      {56, {1, 0x10, 0, 0x01}, "ARQ 子头保留位非零(0x11),对端可能是更新的版本,整帧已丢弃"},
      {56, {1, 0, 0, 0}, "ARQ 数据帧的 gen 为 0(非法值),整帧已丢弃"},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> b(c.len, 0);
    std::copy(c.head.begin(), c.head.end(), b.begin());
    auto r = arq_data_parse(b);
    ASSERT_FALSE(r) << c.len;
    EXPECT_EQ(arq_frame_error_text(r.error()), c.text);
  }
  // A 9240-byte frame at generation 255 is accepted.
  std::vector<std::uint8_t> max(9240, 0);
  max[0] = 1;
  max[2] = 255;
  EXPECT_TRUE(arq_data_parse(max));
}

TEST(Wire, ArqAckLayoutAndChecks) {
  auto a = arq_ack_encode({7, 0x01020304, 0x8000000000000001});
  // The acknowledgement is 16 bytes: the same 4-byte subheader with generation 7, a 32-bit
  // cumulative sequence and a 64-bit bitmap.
  EXPECT_EQ(hex(a),
            "0100070001020304"
            "8000000000000001");
  auto back = arq_ack_parse(a);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->generation, 7);
  EXPECT_EQ(back->cumulative, 0x01020304u);
  EXPECT_EQ(back->bitmap, 0x8000000000000001u);
  // Unlike a data frame, an acknowledgement with generation 0 is accepted.
  EXPECT_TRUE(arq_ack_parse(arq_ack_encode({0, 0, 0})));  // a hello is a valid frame
  auto bad = unhex(
      "0110000100000000"
      "0000000000000000");
  EXPECT_EQ(arq_frame_error_text(arq_ack_parse(bad).error()),
            "ARQ 子头保留位非零(0x11),对端可能是更新的版本,整帧已丢弃");
  EXPECT_EQ(arq_frame_error_text(arq_ack_parse(std::span(a).first(15)).error()), "ARQ 帧长度 15 字节出界,整帧已丢弃");
}

TEST(Wire, LaneAnnounce) {
  // The announcement is version 1, lane count 2, port 51820 big-endian (0xca6c) and four zero
  // bytes, exactly 8 bytes.
  EXPECT_EQ(hex(lane_announce_encode({2, 51820})), "0102ca6c00000000");
  struct Case {
    std::string bytes;
    int lanes;  // -1: ignored
  };
  // A lane count of 9 is read back as 4. Lane count 0, version 2, 7 bytes and 9 bytes are all
  // refused.
  const Case cases[] = {{"0102ca6c00000000", 2},  {"0109ca6c00000000", 4}, {"0100ca6c00000000", -1},
                        {"0202ca6c00000000", -1}, {"0102ca6c000000", -1},  {"0101ca6c00000000ff", -1}};
  for (const auto& c : cases) {
    auto a = lane_announce_parse(unhex(c.bytes));
    EXPECT_EQ(a ? a->lanes : -1, c.lanes) << c.bytes;
    if (a) {
      EXPECT_EQ(a->port, 51820);
    }
  }
}

TEST(Wire, QuicAnnounce) {
  QuicAnnounce a{51824, kQuicModeReliable, {}};
  a.fingerprint.fill(0xEE);
  auto b = quic_announce_encode(a);
  // The body starts with version 1, port 51824 (0xca70) big-endian and the mode byte, 2 for
  // reliable, followed by the fingerprint.
  EXPECT_EQ(hex(std::span(b).first(4)), "01ca7002");
  auto back = quic_announce_parse(b);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->port, 51824);
  EXPECT_EQ(back->fingerprint, a.fingerprint);
  auto mutate = [&](std::size_t at, std::uint8_t v) {
    auto c = b;
    c[at] = v;
    return quic_announce_parse(c).has_value();
  };
  EXPECT_FALSE(mutate(0, 2));  // version
  EXPECT_FALSE(mutate(3, 0));  // mode 0
  EXPECT_FALSE(mutate(3, 3));  // mode 3
  EXPECT_TRUE(mutate(3, 1));   // fast
  // A body that ends after five bytes has no room for the fingerprint.
  EXPECT_FALSE(quic_announce_parse(unhex("0100000100")));
  auto zero_port = b;
  zero_port[1] = zero_port[2] = 0;
  EXPECT_FALSE(quic_announce_parse(zero_port));
}

TEST(Wire, MtuProbeBodyFillsTheProbedSize) {
  // The overhead is 60 bytes with both options off and 99 with both on.
  EXPECT_EQ(mtu_probe_overhead(false, false), 60u);
  EXPECT_EQ(mtu_probe_overhead(true, true), 99u);
  auto body = mtu_probe_body(1400, mtu_probe_overhead(false, false));
  // The body fills the probe minus the overhead: 1400 - 60 = 1340 bytes. It begins with 1400 as a
  // 32-bit big-endian number (0x578).
  EXPECT_EQ(body.size(), 1340u);
  EXPECT_EQ(hex(std::span(body).first(6)), "000005780000");
  EXPECT_EQ(mtu_probe_size(body), 1400u);
  // A probe of 50 bytes is below the 60-byte overhead, yet the body keeps its 4-byte size field.
  EXPECT_EQ(mtu_probe_body(50, 60).size(), 4u);
  // Three bytes cannot hold the 4-byte size, so no size is read.
  EXPECT_FALSE(mtu_probe_size(unhex("000578")));
}

}  // namespace
}  // namespace qf::mesh0
