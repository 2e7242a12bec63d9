/*
 * Tests the mesh0 session layer: the AEAD primitive against published vectors, then sealing and
 * opening between two matched sessions. Sessions are plain structs, so tests set fields such as
 * state, next_send_counter, has_sent and window directly to reach edge cases that normal traffic
 * cannot. session_seal appends one packet to a caller's buffer and returns its offset and length,
 * while the _to_vec variants return a new vector. Opening writes the plaintext to an output vector
 * and returns the header details. Each refusal is checked by its exact text, by the statistic it
 * raises, and by the state it must leave unchanged.
 */
#include "mesh0/session/session.hpp"

#include <gtest/gtest.h>

#include "mesh0/crypto/aead.hpp"
#include "tests/mesh0/wire/wire_test_util.hpp"

namespace qf::mesh0 {
namespace {

using test::hex;
using test::unhex;

// t1 is one second after t0, so a check of last_activity can tell whether an operation updated it
// or left the creation time.
const Instant t0{};
const Instant t1 = t0 + std::chrono::seconds(1);

// Each key is one repeated byte, so key_of(1) and key_of(2) are distinct keys for the two
// directions.
Key32 key_of(std::uint8_t b) {
  Key32 k;
  k.fill(b);
  return k;
}

// Two ends of one session: a sends with key 1 to index 20, b receives on 20.
struct Pair {
  // a's first key is b's second key and the reverse, so each side's sending key is the other
  // side's receiving key. Both ends start at t0.
  Session a = session_new(10, 20, key_of(1), key_of(2), t0);
  Session b = session_new(20, 10, key_of(2), key_of(1), t0);
};

// Copies the characters without a terminating zero, so "hello mesh" yields 10 bytes.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Aead, Rfc8439SealVector) {
  // RFC 8439 section 2.8.2.
  Key32 key;
  // The key bytes run from 0x80 to 0x9f.
  for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(0x80 + i);
  auto nonce = unhex("070000004041424344454647");
  auto ad = unhex("50515253c0c1c2c3c4c5c6c7");
  auto text = bytes(
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.");
  // Encryption works in place: after the call, text holds the ciphertext, which is why its first
  // 16 bytes are compared below.
  std::uint8_t tag[16];
  ASSERT_TRUE(chacha20poly1305_encrypt(key.data(), nonce.data(), ad, text, tag));
  EXPECT_EQ(hex(std::span(text).first(16)), "d31a8d34648e60db7b86afbc53ef7ec2");
  EXPECT_EQ(hex(tag), "1ae10b594f09e26a7e902ecbd0600691");
}

TEST(Aead, Rfc8439OpenVectorUsesTheCounterNonce) {
  // RFC 8439 appendix A.5: its nonce is 4 zero bytes and counter 0x0102030405060708.
  Key32 key;
  auto k = unhex("1c9240a5eb55d38af333888604f6b5f0473917c1402b80099dca5cbc207075c0");
  std::copy(k.begin(), k.end(), key.begin());
  // aead_nonce writes the 64-bit counter big-endian after 4 zero bytes, giving a 12-byte nonce.
  EXPECT_EQ(hex(aead_nonce(0x0102030405060708)), "000000000102030405060708");
  auto sealed = unhex(
      "64a0861575861af460f062c79be643bd5e805cfd345cf389f108670ac76c8cb24c6cfc18755d43eea09ee94e382d26b0"
      "bdb7b73c321b0100d4f03b7f355894cf332f830e710b97ce98c8a84abd0b948114ad176e008d33bd60f982b1ff37c855"
      "9797a06ef4f0ef61c186324e2b3506383606907b6a7c02b0f9f6157b53c867e4b9166c767b804d46a59b5216cde7a4e9"
      "9040c5a40433225ee282a1b0a06c523eaf4534d7f83fa1155b0047718cbc546a0d072b04b3564eea1b422273f548271a"
      "0bb2316053fa76991955ebd63159434ecebb4e466dae5a1073a6727627097a1049e617d91d361094fa68f0ff77987130"
      "305beaba2eda04df997b714d6c6f2c29a6ad5cb4022b02709b"
      "eead9d67890cbb22392336fea1851f38");
  auto ad = unhex("f33388860000000000004e91");
  std::vector<std::uint8_t> out;
  ASSERT_TRUE(aead_open(key, 0x0102030405060708, ad, sealed, out));
  std::string text(out.begin(), out.end());
  EXPECT_TRUE(text.starts_with("Internet-Drafts are draft documents valid for a maximum of six"));
  // The sealed input is 281 bytes. Removing the 16-byte tag leaves 265 bytes of plaintext.
  EXPECT_EQ(out.size(), 265u);
  // Flipping one ciphertext bit must fail with an Integrity error. The output was preset to {9, 9}
  // to show that a failed open clears it.
  sealed[5] ^= 1;
  out = {9, 9};
  auto bad = aead_open(key, 0x0102030405060708, ad, sealed, out);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, SessionError::Kind::Integrity);
  EXPECT_TRUE(out.empty());
}

TEST(Session, SealLayoutAndRoundTrip) {
  Pair p;
  auto payload = bytes("hello mesh");
  auto pkt = session_seal_to_vec(p.a, PacketType::Data, 0, payload, t1);
  ASSERT_TRUE(pkt);
  // A packet is a 16-byte header, then the payload, then a 16-byte tag: 16 + 10 + 16 = 42 bytes
  // here.
  ASSERT_EQ(pkt->size(), 16 + payload.size() + 16);
  // The header holds version 1, type 4 (Data), flags 0, a reserved 0, receiver index 20 (0x14, b's
  // local index) and counter 0.
  EXPECT_EQ(hex(std::span(*pkt).first(16)),
            "0104000000000014"
            "0000000000000000");
  // One seal moves the counter from 0 to 1. tx_bytes counts the whole packet, header and tag
  // included.
  EXPECT_EQ(p.a.next_send_counter, 1u);
  EXPECT_EQ(p.a.tx_packets, 1u);
  EXPECT_EQ(p.a.tx_bytes, pkt->size());
  EXPECT_EQ(p.a.last_activity, t1);

  auto opened = session_open_to_vec(p.b, *pkt, t1);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->first.type, PacketType::Data);
  // The packet does not report itself as confirmed, because b was made by session_new rather than
  // session_new_responder.
  EXPECT_FALSE(opened->first.confirmed);
  EXPECT_EQ(opened->second, payload);
  EXPECT_EQ(p.b.rx_packets, 1u);
  EXPECT_EQ(p.b.rx_bytes, pkt->size());
  // highest_received alone cannot tell "counter 0 received" from "nothing received". none_received
  // carries that difference.
  EXPECT_EQ(p.b.highest_received, 0u);
  EXPECT_FALSE(p.b.none_received);

  // The same packet opened a second time is a replay. It is refused and counted in
  // replay_duplicates.
  auto again = session_open_to_vec(p.b, *pkt, t1);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "检测到重放报文(序号 0 已经收过),已丢弃");
  EXPECT_EQ(p.b.replay_duplicates, 1u);
}

TEST(Session, SealAppendsAfterExistingBytesAndReportsTheSpan) {
  Pair p;
  // Three filler bytes make the returned offsets start at 3, not 0.
  std::vector<std::uint8_t> arena = {0xEE, 0xEE, 0xEE};
  auto first = session_seal(p.a, PacketType::Keepalive, 0, {}, t0, arena);
  auto second = session_seal(p.a, PacketType::Data, 0, bytes("xyz"), t0, arena);
  ASSERT_TRUE(first && second);
  // The Keepalive has an empty payload, so it takes 16 + 0 + 16 = 32 bytes at offset 3. The Data
  // packet takes 16 + 3 + 16 = 35 bytes at offset 3 + 32 = 35.
  EXPECT_EQ(*first, (std::pair<std::size_t, std::size_t>{3, 32}));
  EXPECT_EQ(*second, (std::pair<std::size_t, std::size_t>{35, 35}));
  std::vector<std::uint8_t> out;
  // Each packet opens from its own subspan of the shared buffer, without the bytes around it.
  auto k = session_open(p.b, std::span(arena).subspan(3, 32), t0, out);
  ASSERT_TRUE(k);
  EXPECT_EQ(k->type, PacketType::Keepalive);
  EXPECT_TRUE(out.empty());
  ASSERT_TRUE(session_open(p.b, std::span(arena).subspan(35), t0, out));
  EXPECT_EQ(out, bytes("xyz"));
}

TEST(Session, SealRefusals) {
  Pair p;
  std::vector<std::uint8_t> out = {1, 2};
  struct Case {
    SessionState state;
    std::string text;
  };
  // Every state shown here refuses to seal, and the refusal text includes that state's debug form.
  const Case states[] = {
      {{SessionState::Kind::Idle}, "会话尚未建立(当前状态 Idle),无法发送数据 —— 请先完成握手"},
      {{SessionState::Kind::InitSent, 3},
       "会话尚未建立(当前状态 InitSent { retries: 3 }),无法发送数据 —— 请先完成握手"},
      {{SessionState::Kind::ResponseSent}, "会话尚未建立(当前状态 ResponseSent),无法发送数据 —— 请先完成握手"},
      {{SessionState::Kind::Dead}, "会话尚未建立(当前状态 Dead),无法发送数据 —— 请先完成握手"},
  };
  for (const auto& c : states) {
    p.a.state = c.state;
    auto r = session_seal(p.a, PacketType::Data, 0, bytes("x"), t0, out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.text);
  }
  // Rekeying can still seal. This Keepalive uses counter 0 and raises tx_packets to 1.
  p.a.state = {SessionState::Kind::Rekeying, 2};
  EXPECT_TRUE(session_seal_to_vec(p.a, PacketType::Keepalive, 0, {}, t0));

  // Handshake types are refused by seal even in a state that allows sealing.
  auto hs = session_seal(p.a, PacketType::HandshakeResponse, 0, {}, t0, out);
  EXPECT_EQ(hs.error(), "报文类型 HandshakeResponse 不是数据面报文,握手报文请走握手流程发送");

  // kCounterExhausted (2^64-1, by the error text) is never used as a counter.
  p.a.next_send_counter = kCounterExhausted;
  auto ex = session_seal(p.a, PacketType::Data, 0, bytes("x"), t0, out);
  EXPECT_EQ(ex.error(),
            "发送计数器已耗尽(2^64-1),继续发送会复用 AEAD nonce(可直接解出明文并伪造报文),已硬拒绝发送 "
            "—— 必须重新握手换一把新密钥才能继续");

  // A counter at or below one already sent is refused. The refusal raises tx_counter_regressions
  // and leaves the session unable to reuse a nonce.
  p.a.next_send_counter = 0;  // behind the counter already sent (0)
  auto back = session_seal(p.a, PacketType::Data, 0, bytes("x"), t0, out);
  EXPECT_EQ(back.error(),
            "发送序号回退(0 ≤ 已发出的 0),已拒绝封包 —— 这是 nonce 即将重用的硬信号,"
            "说明会话状态被并发/逻辑错误破坏,必须重新握手");
  EXPECT_EQ(p.a.tx_counter_regressions, 1u);
  EXPECT_EQ(out, (std::vector<std::uint8_t>{1, 2}));  // refusals never touch the buffer
  // tx_packets is still 1, from the Rekeying Keepalive only, so no refused seal was counted.
  EXPECT_EQ(p.a.tx_packets, 1u);
}

TEST(Session, LargestCounterSentIsOneBelowExhaustion) {
  Pair p;
  p.a.next_send_counter = kCounterExhausted - 1;
  p.b.window.empty = true;
  auto pkt = session_seal_to_vec(p.a, PacketType::Keepalive, 0, {}, t0);
  ASSERT_TRUE(pkt);
  // Header bytes 8 to 15 hold the counter big-endian, so kCounterExhausted - 1 is sent as
  // fffffffffffffffe.
  EXPECT_EQ(hex(std::span(*pkt).subspan(8, 8)), "fffffffffffffffe");
  EXPECT_TRUE(session_open_to_vec(p.b, *pkt, t0));
  // After that send the next counter equals kCounterExhausted, so any further seal is refused.
  EXPECT_FALSE(session_seal_to_vec(p.a, PacketType::Keepalive, 0, {}, t0));
}

std::vector<std::uint8_t> sealed_at(Session& s, std::uint64_t counter, PacketType t = PacketType::Data,
                                    std::uint8_t flags = 0) {
  // Clearing has_sent stops the regression check from refusing a counter lower than one already
  // sent. Tests can then seal packets in any counter order. Each result is 16 + 3 + 16 = 35 bytes.
  s.next_send_counter = counter;
  s.has_sent = false;
  return *session_seal_to_vec(s, t, flags, std::vector<std::uint8_t>{1, 2, 3}, t0);
}

TEST(Session, OpenRefusalsInOrderWithCounters) {
  Pair p;
  std::vector<std::uint8_t> out;
  auto good = sealed_at(p.a, 0);

  // Fifteen bytes is shorter than the 16-byte header.
  auto short_hdr = session_open(p.b, std::span(good).first(15), t1, out);
  EXPECT_EQ(short_hdr.error(), "mesh0 报文解析失败:报文长度不足一个 mesh0 头");
  auto bad_flags = good;
  // Byte 2 is the flags byte. 0x02 is a bit this version does not know.
  bad_flags[2] = 0x02;
  EXPECT_EQ(session_open(p.b, bad_flags, t1, out).error(),
            "mesh0 报文解析失败:mesh0 报文标志位 0x02 含本版本不认识的位(已知 0x01),已丢弃 —— "
            "对端可能是更新的版本");
  auto hs = good;
  // Byte 1 is the type byte. Code 1 is HandshakeInit, which a session refuses to open.
  hs[1] = 1;
  EXPECT_EQ(session_open(p.b, hs, t1, out).error(), "收到 HandshakeInit 报文,它属于握手流程而不是会话数据面,已丢弃");
  // All three failures above occur while the header is parsed, so all three are counted in
  // header_errors.
  EXPECT_EQ(p.b.header_errors, 3u);

  auto other = good;
  // Byte 7 is the low byte of the big-endian receiver index, so the packet now names 21 instead of
  // 20.
  other[7] = 21;
  EXPECT_EQ(session_open(p.b, other, t1, out).error(),
            "报文的 receiver_index=21 与本会话 local_index=20 不符,已丢弃(可能是发给同机另一条会话的包)");
  EXPECT_EQ(p.b.index_mismatches, 1u);

  const std::string integrity = "报文未通过完整性校验,已丢弃(可能被篡改、密钥不匹配,或不属于本会话)";
  // With 31 bytes the header still parses, but only 15 bytes remain, fewer than a tag. This counts
  // as an integrity failure, not a header error.
  EXPECT_EQ(session_open(p.b, std::span(good).first(31), t1, out).error(), integrity);
  auto tampered = good;
  tampered.back() ^= 0x80;
  out = {7};
  // A flipped tag bit fails authentication, and the output preset to {7} comes back empty.
  EXPECT_EQ(session_open(p.b, tampered, t1, out).error(), integrity);
  EXPECT_TRUE(out.empty());
  auto ad_changed = good;
  ad_changed[2] = 0x01;  // a flag bit the sender did not set: the header is authenticated
  EXPECT_EQ(session_open(p.b, ad_changed, t1, out).error(), integrity);
  // The short packet, the bad tag and the changed header add up to three integrity failures.
  EXPECT_EQ(p.b.integrity_failures, 3u);

  // None of the failures moved the receive state.
  EXPECT_TRUE(p.b.none_received);
  EXPECT_TRUE(p.b.window.empty);
  EXPECT_EQ(p.b.rx_packets, 0u);
  EXPECT_EQ(p.b.last_activity, t0);
  // The untouched packet still opens after every refusal, which shows that none of them consumed
  // its counter.
  EXPECT_TRUE(session_open(p.b, good, t1, out));
}

TEST(Session, OldPacketsRefusedBeforeOrAfterDecryption) {
  Pair p;
  std::vector<std::uint8_t> out;
  auto old = sealed_at(p.a, 6000);
  // Nothing received yet: the old packet is decrypted and accepted.
  Session fresh = session_new(20, 10, key_of(2), key_of(1), t0);
  // A session that has received nothing has no window edge yet, so even counter 6000 is accepted.
  EXPECT_TRUE(session_open(fresh, old, t0, out));

  ASSERT_TRUE(session_open(p.b, sealed_at(p.a, 9000), t0, out));
  auto r = session_open(p.b, old, t0, out);
  // After 9000 is accepted, 6000 lies 3000 below the edge, beyond the 2048-bit window. It is
  // refused before any decryption is attempted.
  EXPECT_EQ(r.error(), "报文序号 6000 过旧(已认证右沿 9000,防重放窗口 2048 位),已在解密前丢弃");
  // A forged packet with an old counter is refused without touching the AEAD
  // counters, and a forged new one cannot move the window.
  auto forged = sealed_at(p.a, 100000);
  forged.back() ^= 1;
  EXPECT_FALSE(session_open(p.b, forged, t0, out));
  // The forged counter 100000 failed authentication, so neither highest_received nor the window
  // moved from 9000.
  EXPECT_EQ(p.b.highest_received, 9000u);
  EXPECT_EQ(p.b.window.highest, 9000u);
  // Only the 6000 refusal counts as too old. The forged packet failed authentication.
  EXPECT_EQ(p.b.replay_too_old, 1u);
}

TEST(Session, TooOldAfterDecryptionWhenAgeCheckCannotSeeIt) {
  // The window and highest_received move together, so the cheap age check
  // normally catches these first; push the window ahead on its own to reach
  // the window's own verdict.
  Pair p;
  std::vector<std::uint8_t> out;
  ASSERT_TRUE(session_open(p.b, sealed_at(p.a, 3000), t0, out));
  // Calling replay_check directly moves the window edge to 9000 while highest_received stays at
  // 3000.
  replay_check(p.b.window, 9000);
  // 5000 is above 3000, so it passes the cheap age check and is decrypted. The window then refuses
  // it, since 9000 - 5000 = 4000 is more than 2048.
  auto r = session_open(p.b, sealed_at(p.a, 5000), t0, out);
  EXPECT_EQ(r.error(), "报文序号 5000 过旧(防重放窗口 2048 位),已丢弃");
  EXPECT_TRUE(out.empty());
}

TEST(Session, CompressedFlagOnAnyTypeOpens) {
  Pair p;
  // The compressed flag is accepted on a Keepalive, and the opened header reports the flag
  // unchanged.
  auto ka = sealed_at(p.a, 0, PacketType::Keepalive, kFlagCompressed);
  auto r = session_open_to_vec(p.b, ka, t0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first.type, PacketType::Keepalive);
  EXPECT_EQ(r->first.flags, kFlagCompressed);
}

TEST(Session, ResponderSessionWaitsForTheInitiatorsFirstPacket) {
  Session initiator = session_new(10, 20, key_of(1), key_of(2), t0);
  Session responder = session_new_responder(20, 10, key_of(2), key_of(1), t0);
  EXPECT_EQ(session_state_debug(responder.state), "ResponseSent");
  // A responder cannot seal until the initiator's first packet arrives, and the refused seal
  // leaves its counter at 0.
  EXPECT_FALSE(session_can_seal(responder));
  EXPECT_FALSE(session_seal_to_vec(responder, PacketType::Keepalive, 0, {}, t0));
  EXPECT_EQ(responder.next_send_counter, 0u);

  // A packet that fails to open does not confirm it.
  auto pkt = *session_seal_to_vec(initiator, PacketType::Capability, 0, bytes("cap"), t0);
  auto forged = pkt;
  // Byte 20 lies in the tag: the header takes bytes 0 to 15, the 3-byte payload bytes 16 to 18,
  // and the tag bytes 19 to 34.
  forged[20] ^= 1;
  EXPECT_FALSE(session_open_to_vec(responder, forged, t1));
  // A packet that fails authentication does not move the responder out of ResponseSent.
  EXPECT_EQ(responder.state.kind, SessionState::Kind::ResponseSent);

  auto opened = session_open_to_vec(responder, pkt, t1);
  ASSERT_TRUE(opened);
  // The first authenticated packet moves the responder to Established and is reported as
  // confirmed. From then on the responder can seal.
  EXPECT_TRUE(opened->first.confirmed);
  EXPECT_EQ(responder.state.kind, SessionState::Kind::Established);
  EXPECT_TRUE(session_seal_to_vec(responder, PacketType::Keepalive, 0, {}, t1));

  auto next = *session_seal_to_vec(initiator, PacketType::Keepalive, 0, {}, t1);
  // Only the packet that made the transition is reported as confirmed. Later ones are not.
  EXPECT_FALSE(session_open_to_vec(responder, next, t1)->first.confirmed);
}

TEST(Session, StateDebugTexts) {
  using K = SessionState::Kind;
  EXPECT_EQ(session_state_debug({K::Established}), "Established");
  // States that carry a retry count show it in braces, as in the InitSent refusal text above.
  EXPECT_EQ(session_state_debug({K::Rekeying, 2}), "Rekeying { retries: 2 }");
}

TEST(Session, ErrorTexts) {
  EXPECT_EQ(session_error_text(SessionError::noise_params("X")),
            "Noise 参数串非法(X),这是编译期常量,请检查 mesh0 协议定义");
  EXPECT_EQ(session_error_text(SessionError::not_finished()), "握手尚未完成,现在还取不到会话密钥");
  // session_error_text adds a fixed prefix to the message passed to SessionError::seal.
  EXPECT_EQ(session_error_text(SessionError::seal("AEAD 加密失败(报文过长?)")),
            "mesh0 封包失败:AEAD 加密失败(报文过长?)");
}

}  // namespace
}  // namespace qf::mesh0
