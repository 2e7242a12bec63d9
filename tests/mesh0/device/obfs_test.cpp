/*
 * Tests for the QUIC-shaped wrapper that puts each mesh0 packet behind a 19-byte long-header
 * prefix. `obfs_wrap` builds the prefix from an 8-byte id, a packet-number byte and the payload,
 * and `obfs_strip` undoes it only when every header field matches exactly. `obfs_dcid` derives the
 * id from a per-run random value and the destination's text, and `ObfsState` holds that value with
 * the socket. The send functions wrap when the state is on and report the payload length either
 * way, while `obfs_unwrap` strips on receive whatever the local setting is. The send tests use two
 * loopback sockets and poll the receiver until the datagram arrives.
 */
#include "mesh0/device/obfs.hpp"

#include "tests/mesh0/sockaddr_literal.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/mesh0/wire/wire_test_util.hpp"

namespace qf::mesh0 {
namespace {

using test::hex;
using test::unhex;

const Dcid kDcid = {1, 2, 3, 4, 5, 6, 7, 8};

TEST(Obfs, WrapLayout) {
  auto one = obfs_wrap(kDcid, 1, std::vector<std::uint8_t>{0xAA});
  ASSERT_TRUE(one);
  // The payload starts at offset 19, after the 6 leading bytes, the 8-byte id, 2 zero length
  // bytes, a two-byte length field and the packet-number byte.
  EXPECT_EQ(hex(*one),
            "c00000000108"
            "0102030405060708"
            "0000400201"
            "aa");

  std::vector<std::uint8_t> max(kObfsMaxPayload, 0x11);
  auto big = obfs_wrap(kDcid, static_cast<std::uint8_t>(max.size() & 0xFF), max);
  ASSERT_TRUE(big);
  // The largest accepted payload is 16382 bytes, which makes a datagram of 19 + 16382 bytes.
  EXPECT_EQ(big->size(), 19u + 16382u);
  // Offset 16 holds the length field followed by the packet-number byte, which here is the low
  // byte of the size.
  EXPECT_EQ(hex(std::span(*big).subspan(16, 3)), "7ffffe");

  // One byte over the largest payload is refused with an error before anything is built.
  auto too_big = obfs_wrap(kDcid, 0, std::vector<std::uint8_t>(16383));
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error(), "报文过大(16383 字节),QUIC 壳的 Length 字段装不下 —— 检查 MTU 设置");
  // An empty payload is accepted; only the length field and packet-number byte follow offset 16.
  auto empty = obfs_wrap(kDcid, 0, {});
  EXPECT_EQ(hex(std::span(*empty).subspan(16)), "400100");
}

TEST(Obfs, StripOnlyTheExactShape) {
  struct Case {
    std::string bytes;
    // The length `obfs_strip` returns: 1 when it strips the one-byte payload, 20 when it leaves
    // the input as it is.
    std::size_t after;  // remaining length
  };
  const std::string dcid = "0102030405060708";
  // Each case changes one header field of the valid 20-byte datagram. Any change, other than a
  // first byte still at or above 0xC0, makes strip leave the whole buffer in place.
  const Case cases[] = {
      {"c00000000108" + dcid +
           "0000400201"
           "aa",
       1},  // one payload byte
      {"ff0000000108" + dcid +
           "0000400201"
           "aa",
       1},  // first byte only needs >= 0xC0
      {"bf0000000108" + dcid +
           "0000400201"
           "aa",
       20},  // below 0xC0
      {"c00000000108" + dcid +
           "0000400301"
           "aa",
       20},  // Length says 2 payload bytes
      {"c00000000208" + dcid +
           "0000400201"
           "aa",
       20},  // version 2
      {"c00000000107" + dcid +
           "0000400201"
           "aa",
       20},  // DCID length 7
      {"c00000000108" + dcid +
           "0100400201"
           "aa",
       20},  // SCID length 1
      {"c00000000108" + dcid +
           "0001400201"
           "aa",
       20},  // token length 1
      {"c00000000108" + dcid +
           "0000800201"
           "aa",
       20},                                        // 8-byte varint form
      {"c00000000108" + dcid + "00004001ff", 19},  // 19 bytes: too short
      {"0104000000000001"
       "0000000000000000"
       "00000000",
       20},  // a plain mesh0 packet
  };
  for (const auto& c : cases) {
    auto buf = unhex(c.bytes);
    // The datagram length is passed apart from the buffer, because a receive buffer is usually
    // larger than what was read into it.
    std::size_t len = buf.size();
    EXPECT_EQ(obfs_strip(buf, len), c.after) << c.bytes;
  }
  std::vector<std::uint8_t> payload(1500);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i);
  auto w = *obfs_wrap(kDcid, 0x33, payload);  // the packet-number byte is not examined
  std::size_t len = w.size();
  w.resize(len + 100, 0xEE);  // the receive buffer is larger than the datagram
  // Only the first `len` bytes are read; the 0xEE tail past them is ignored and the payload is
  // moved to the buffer start.
  ASSERT_EQ(obfs_strip(w, len), payload.size());
  EXPECT_TRUE(std::equal(payload.begin(), payload.end(), w.begin()));
}

TEST(Obfs, DcidPerDestinationAndRun) {
  std::array<std::uint8_t, 32> run1{}, run2{};
  run2[0] = 1;
  auto v4 = addr("10.0.0.1:5000");
  auto mapped = addr("[::ffff:10.0.0.1]:5000");
  // The id hashes the address text as given: the mapped and plain forms of one IPv4 address give
  // different ids, and so does a different scope id.
  EXPECT_NE(obfs_dcid(run1, v4), obfs_dcid(run1, mapped));
  EXPECT_EQ(obfs_dcid(run1, v4), obfs_dcid(run1, addr("10.0.0.1:5000")));
  EXPECT_NE(obfs_dcid(run1, v4), obfs_dcid(run2, v4));
  EXPECT_NE(obfs_dcid(run1, addr("[fe80::1%2]:5000")), obfs_dcid(run1, addr("[fe80::1]:5000")));

  // The id is the hash of the random value followed by the address text.
  Blake3 h;
  h.update(run1);
  h.update(std::string_view("[::ffff:10.0.0.1]:5000"));
  auto d = h.finalize();
  // The id is the first 8 bytes of the 32-byte hash, which `blake3_value_and_text` also returns in
  // full.
  EXPECT_TRUE(std::equal(d.begin(), d.begin() + 8, obfs_dcid(run1, mapped).begin()));
  EXPECT_EQ(blake3_value_and_text(run1, "[::ffff:10.0.0.1]:5000"), d);
}

// Two sockets on loopback: `state` sends, `rx` receives.
struct Loop {
  ObfsState state;
  UdpTransport rx;
  SockAddr to;

  explicit Loop(bool on) {
    // The sending socket is moved into the state together with the on/off choice; `rx` stays a
    // bare socket, so `receive_raw` sees the wrapped bytes.
    state = obfs_state_new(*udp_bind(0), on);
    rx = *udp_bind(0);
    // Non-blocking, so `receive_raw` can poll instead of waiting forever in a receive call.
    EXPECT_TRUE(udp_set_nonblocking(rx, true));
    // Sent to the IPv4 loopback on the receiver's ephemeral port.
    to = SockAddr::v4({127, 0, 0, 1}, rx.socket.local_addr()->port);
  }

  // The next raw datagram (waits up to a minute, a hang guard).
  std::vector<std::uint8_t> receive_raw() {
    // Larger than any UDP datagram, so no read can be cut short.
    std::vector<std::uint8_t> buf(70000);
    // 6000 polls 10 ms apart is the one-minute limit; an empty result then makes the size checks
    // fail instead of hanging the test.
    for (int i = 0; i < 6000; ++i) {
      auto r = udp_recv_from(rx, buf);
      // The outer check is for a socket error, the inner one for whether a datagram was waiting.
      if (r && *r) {
        buf.resize((*r)->len);
        return buf;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
  }
};

TEST(ObfsSend, SingleSendsWrapWhenOnAndReportThePayloadLength) {
  Loop on(true);
  std::vector<std::uint8_t> pkt(300, 0x42);
  // The reported length is the payload's (300), not the 319 bytes put on the wire.
  EXPECT_EQ(obfs_send_to(on.state, pkt, on.to), 300u);
  auto got = on.receive_raw();
  ASSERT_EQ(got.size(), 319u);
  Dcid dcid = obfs_dcid(on.state.random, on.to);
  EXPECT_TRUE(std::equal(dcid.begin(), dcid.end(), got.begin() + 6));
  // The packet-number byte is the low byte of the payload length: 300 & 0xFF = 44.
  EXPECT_EQ(got[18], 300 & 0xFF);
  EXPECT_EQ(std::vector(got.begin() + 19, got.end()), pkt);

  auto mapped = obfs_send_to_mapped(on.state, pkt, on.to);
  ASSERT_TRUE(mapped);
  EXPECT_EQ(*mapped, 300u);
  EXPECT_EQ(on.receive_raw().size(), 319u);

  auto too_big = obfs_send_to(on.state, std::vector<std::uint8_t>(16383), on.to);
  EXPECT_EQ(too_big.error(), "报文过大(16383 字节),QUIC 壳的 Length 字段装不下 —— 检查 MTU 设置");
  auto too_big_mapped = obfs_send_to_mapped(on.state, std::vector<std::uint8_t>(16383), on.to);
  // The wrap limit is hit before any socket call, so the mapped send reports an ordinary error,
  // not too-large.
  EXPECT_FALSE(too_big_mapped.error().is_msg_too_large());

  Loop off(false);
  EXPECT_EQ(obfs_send_to(off.state, pkt, off.to), 300u);
  // With the wrapper off the datagram is exactly the payload.
  EXPECT_EQ(off.receive_raw(), pkt);
}

TEST(ObfsSend, TooLargeDatagramStaysDistinctOnTheMappedSend) {
  Loop off(false);
  // With the wrapper off, 65535 bytes reach the kernel, which refuses them as too large; this
  // stays a typed too-large error.
  auto r = obfs_send_to_mapped(off.state, std::vector<std::uint8_t>(65535), off.to);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_msg_too_large());
}

TEST(ObfsSend, BatchWrapsEverySegment) {
  Loop on(true);
  std::vector<std::vector<std::uint8_t>> segs(3, std::vector<std::uint8_t>(1200));
  for (int i = 0; i < 3; ++i) segs[i].assign(1200, static_cast<std::uint8_t>(i));
  std::vector<Bytes> spans(segs.begin(), segs.end());
  // Three 1200-byte segments with segment size 1200, reported as 3 × 1200 = 3600 payload bytes.
  auto sent = obfs_send_gso(on.state, spans, 1200, on.to);
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(*sent, 3600u);
  Dcid dcid = obfs_dcid(on.state.random, on.to);
  for (int i = 0; i < 3; ++i) {
    auto got = on.receive_raw();
    ASSERT_EQ(got.size(), 1219u);
    EXPECT_TRUE(std::equal(dcid.begin(), dcid.end(), got.begin() + 6));
    // Offset 19 is the first payload byte, which was filled with the segment index, so this checks
    // that each segment is wrapped separately and the order holds.
    EXPECT_EQ(got[19], i);
    EXPECT_EQ(obfs_strip(got, got.size()), 1200u);
  }

  std::vector<std::uint8_t> small(100);
  std::vector<Bytes> one = {small};
  // 65517 + 19 = 65536 does not fit in 16 bits, so the wrapped segment size is refused before
  // sending.
  EXPECT_EQ(obfs_send_gso(on.state, one, 65517, on.to).error(), "段长 65517 加 QUIC 壳(19)后超出 u16,无法批量发送");
  std::vector<std::uint8_t> huge(16383);
  std::vector<Bytes> big = {huge};
  // An oversized payload in a batch gets the same error as in a single send.
  EXPECT_EQ(obfs_send_gso(on.state, big, 16383, on.to).error(),
            "报文过大(16383 字节),QUIC 壳的 Length 字段装不下 —— 检查 MTU 设置");

  Loop off(false);
  EXPECT_EQ(obfs_send_gso(off.state, spans, 1200, off.to), 3600u);
  // With the wrapper off the first datagram is a raw 1200-byte segment.
  EXPECT_EQ(off.receive_raw().size(), 1200u);
}

TEST(ObfsSend, UnwrapStripsWhateverTheLocalSetting) {
  Loop on(true);
  // The receiving socket is moved into a state whose wrapper is off, to show that unwrapping does
  // not depend on that setting.
  ObfsState receiver = obfs_state_new(std::move(on.rx), false);
  ASSERT_TRUE(udp_set_nonblocking(receiver.socket, true));
  std::vector<std::uint8_t> buf(2000);
  // An empty socket gives success with no datagram, not an error.
  auto nothing = obfs_unwrap(receiver, buf);
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing);

  std::vector<std::uint8_t> pkt = {1, 5, 0, 0, 9, 9};
  ASSERT_TRUE(obfs_send_to(on.state, pkt, on.to));
  std::optional<UdpRecv> got;
  // Polls like `receive_raw`, up to a minute, stopping at the first datagram.
  for (int i = 0; i < 6000 && !got; ++i) {
    auto r = obfs_unwrap(receiver, buf);
    ASSERT_TRUE(r);
    got = *r;
    if (!got) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(got);
  // The reported length is the payload's (6), and the payload sits at the start of `buf` with the
  // prefix removed.
  EXPECT_EQ(got->len, pkt.size());
  EXPECT_TRUE(std::equal(pkt.begin(), pkt.end(), buf.begin()));
}

}  // namespace
}  // namespace qf::mesh0
