// The handshake against a published Noise vector, the primitives against
// their RFC vectors, and the state rules of a handshake in progress.
#include "mesh0/crypto/handshake.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "mesh0/crypto/aead.hpp"
#include "mesh0/crypto/crypto.hpp"
#include "mesh0/crypto/keys.hpp"
#include "tests/mesh0/wire/wire_test_util.hpp"

namespace qf::mesh0 {
namespace {

using test::hex;
using test::unhex;

// Copies the decoded bytes into a zeroed Key32; shorter input leaves its trailing bytes zero.
Key32 key32(std::string_view h) {
  auto v = unhex(h);
  Key32 k{};
  std::copy(v.begin(), v.end(), k.begin());
  return k;
}

// Success maps to the empty string, so ASSERT_EQ against "" prints the error text when a step
// fails.
std::string handshake_text(const std::expected<void, SessionError>& r) {
  return r ? "" : session_error_text(r.error());
}

// Each fixed private key must give its known public key, and both directions of the exchange must
// give one shared secret.
TEST(Crypto, X25519Rfc7748) {
  auto alice = key32("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  auto bob = key32("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  auto alice_pub = public_key_from_private(alice);
  auto bob_pub = public_key_from_private(bob);
  ASSERT_TRUE(alice_pub && bob_pub);
  EXPECT_EQ(hex(*alice_pub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hex(*bob_pub), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const char* shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  EXPECT_EQ(hex(*x25519_shared(alice, *bob_pub)), shared);
  EXPECT_EQ(hex(*x25519_shared(bob, *alice_pub)), shared);
  EXPECT_FALSE(x25519_shared(alice, Key32{}));  // low-order point: all-zero secret refused
}

TEST(Crypto, HkdfSha256Rfc5869Case1) {
  std::vector<std::uint8_t> ikm(22, 0x0b);
  auto salt = unhex("000102030405060708090a0b0c");
  auto info = unhex("f0f1f2f3f4f5f6f7f8f9");
  // Extract turns salt and input key material into a 32-byte pseudorandom key. Expanding to 42
  // bytes then needs two 32-byte HMAC blocks, with the second one cut to 10 bytes.
  auto prk = hkdf_sha256_extract(salt, ikm);
  ASSERT_TRUE(prk);
  EXPECT_EQ(hex(*prk), "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5");
  std::vector<std::uint8_t> okm(42);
  ASSERT_TRUE(hkdf_sha256_expand(*prk, info, okm));
  EXPECT_EQ(hex(okm), "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
}

TEST(Crypto, Blake2s256) {
  auto abc = unhex("616263");
  EXPECT_EQ(hex(blake2s256({abc})), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  // blake2s256 hashes its list of spans as one joined input, so splitting after the first byte
  // must not change the digest.
  EXPECT_EQ(blake2s256({std::span(abc).first(1), std::span(abc).subspan(1)}), blake2s256({abc}));
}

nlohmann::json load_vector() {
  std::ifstream f(std::string(QF_VECTORS_DIR) + "/noise_ik_25519_chachapoly_blake2s.json");
  EXPECT_TRUE(f) << "vector file missing under " << QF_VECTORS_DIR;
  // Only the first vector of the file is used.
  return nlohmann::json::parse(f).at("vectors").at(0);
}

// Every random input (prologues, ephemerals, payloads) is taken from the vector, so each message
// produced can be compared byte for byte with the published ciphertext.
void published_vector(bool precomputed) {
  auto v = load_vector();
  ASSERT_EQ(v.at("protocol_name"), "Noise_IK_25519_ChaChaPoly_BLAKE2s");
  auto s = [&](const char* k) { return v.at(k).get<std::string>(); };
  auto msg = [&](int i, const char* k) { return v.at("messages").at(i).at(k).get<std::string>(); };
  auto resp_pub = public_key_from_private(key32(s("resp_static")));
  // The responder's derived public key must be the one the vector gives the initiator, which
  // checks key derivation before any message is built.
  ASSERT_EQ(hex(*resp_pub), s("init_remote_static"));

  auto init_pub = public_key_from_private(key32(s("init_static")));
  StaticDhTable init_table, resp_table;
  // Each table holds its own private key's DH with the one listed peer public key.
  init_table.sync(key32(s("init_static")), std::span(&*resp_pub, 1));
  resp_table.sync(key32(s("resp_static")), std::span(&*init_pub, 1));
  // The precomputed path passes a key pair and the initiator's table at construction; the other
  // path passes only the raw private key.
  auto init = precomputed ? handshake_initiator_new(*static_key_pair(key32(s("init_static"))), *resp_pub, &init_table)
                          : handshake_initiator_new(key32(s("init_static")), *resp_pub);
  auto resp = handshake_responder_new(key32(s("resp_static")));
  ASSERT_TRUE(init && resp);
  handshake_set_prologue_for_test(*init, unhex(s("init_prologue")));
  handshake_set_prologue_for_test(*resp, unhex(s("resp_prologue")));
  handshake_set_ephemeral_for_test(*init, key32(s("init_ephemeral")));
  handshake_set_ephemeral_for_test(*resp, key32(s("resp_ephemeral")));
  handshake_set_payload_for_test(*init, key32(msg(0, "payload")));
  handshake_set_payload_for_test(*resp, key32(msg(1, "payload")));

  auto m1 = handshake_write(*init);
  ASSERT_TRUE(m1);
  // Message 1 is 32 (ephemeral) + 32+16 (encrypted static with tag) + 32+16 (payload with tag) =
  // 128 bytes.
  EXPECT_EQ(m1->size(), 128u);
  EXPECT_EQ(hex(*m1), msg(0, "ciphertext"));
  // The responder's table goes in at read time, and only in the precomputed run.
  ASSERT_EQ(handshake_text(handshake_read(*resp, *m1, precomputed ? &resp_table : nullptr)), "");
  EXPECT_EQ(hex(*resp->peer_payload), msg(0, "payload"));
  // The responder learns the initiator's static public key from message 1 alone.
  EXPECT_EQ(hex(*handshake_remote_static(*resp)), hex(*public_key_from_private(key32(s("init_static")))));

  auto m2 = handshake_write(*resp);
  ASSERT_TRUE(m2);
  // Message 2 carries no static key: 32 (ephemeral) + 32+16 (payload with tag) = 80 bytes.
  EXPECT_EQ(m2->size(), 80u);
  EXPECT_EQ(hex(*m2), msg(1, "ciphertext"));
  ASSERT_EQ(handshake_text(handshake_read(*init, *m2)), "");
  EXPECT_EQ(hex(*init->peer_payload), msg(1, "payload"));
  // Equal handshake hashes mean both sides processed the same transcript.
  EXPECT_EQ(init->noise->handshake_hash(), resp->noise->handshake_hash());

  // The transport messages of the vector check the chaining key as well:
  // message 3 goes out with the initiator's key, message 4 with the other.
  auto [c1, c2] = init->noise->split();
  // Both sides must split into the same pair in the same order; the first key encrypts
  // initiator-to-responder traffic.
  EXPECT_EQ(resp->noise->split(), std::pair(c1, c2));
  // Each transport message is the first one under its key, so both use nonce counter 0.
  std::array<std::uint8_t, 12> nonce{};
  for (int i = 2; i < 4; ++i) {
    auto body = unhex(msg(i, "payload"));
    std::uint8_t tag[16];
    // Empty associated data; the 16-byte tag is appended after the ciphertext, the layout the
    // vector's ciphertext uses.
    ASSERT_TRUE(chacha20poly1305_encrypt((i == 2 ? c1 : c2).data(), nonce.data(), {}, body, tag));
    body.insert(body.end(), tag, tag + 16);
    EXPECT_EQ(hex(body), msg(i, "ciphertext")) << "message " << i;
  }
}

// The vector with the static-static DH computed in the handshake, and with
// it taken from a table computed beforehand in both roles (as the engine
// does): the same bytes either way.
TEST(Handshake, PublishedNoiseIkVector) {
  for (bool precomputed : {false, true}) {
    SCOPED_TRACE(precomputed ? "precomputed static DH" : "static DH in the handshake");
    published_vector(precomputed);
  }
}

// The initiator is built knowing the responder's public key; the responder is built from its
// private key only.
struct Pair {
  Key32 a_priv = key32("b7e117ce8ede06ceb89500799a3778d097fc54a3f90bea744493dfc24ec21f32");
  Key32 b_priv = key32("e3187f5c10734e934be3a73c398c7fae07ba3e0cde2fcd9ab03a1c93dcae10f8");
  MeshHandshake init = *handshake_initiator_new(a_priv, *public_key_from_private(b_priv));
  MeshHandshake resp = *handshake_responder_new(b_priv);
};

TEST(Handshake, BothSidesDeriveTheSameKeysSwapped) {
  Pair p;
  auto m1 = handshake_write(p.init);
  ASSERT_TRUE(handshake_read(p.resp, *m1));
  auto m2 = handshake_write(p.resp);
  ASSERT_TRUE(handshake_read(p.init, *m2));
  // Deriving the keys takes the noise state out of the handshake, as the check on p.init.noise
  // below confirms.
  auto ki = session_keys_derive(p.init);
  auto kr = session_keys_derive(p.resp);
  ASSERT_TRUE(ki && kr);
  EXPECT_EQ(ki->send_key.bytes(), kr->recv_key.bytes());
  EXPECT_EQ(ki->recv_key.bytes(), kr->send_key.bytes());
  // The two directions use different keys.
  EXPECT_NE(ki->send_key.bytes(), ki->recv_key.bytes());
  EXPECT_FALSE(p.init.noise);

  // With the state taken, a second derive, a write and a read each fail with the texts checked
  // below.
  const std::string not_finished = "握手尚未完成,现在还取不到会话密钥";
  EXPECT_EQ(session_error_text(session_keys_derive(p.init).error()), not_finished);
  EXPECT_EQ(session_error_text(handshake_write(p.init).error()),
            "mesh0 握手失败:握手状态已被取走 —— 常见原因是对端公钥配错、两端版本不一致,或报文在途中被改动");
  EXPECT_EQ(handshake_text(handshake_read(p.init, *m2)),
            "mesh0 握手失败:握手状态已被取走 —— 常见原因是对端公钥配错、两端版本不一致,或报文在途中被改动");
}

// Both pairs share the same static keys, so a differing send key can only come from what each
// handshake generates afresh.
TEST(Handshake, KeysDependOnBothPayloads) {
  Pair p, q;
  for (Pair* x : {&p, &q}) {
    auto m1 = handshake_write(x->init);
    ASSERT_TRUE(handshake_read(x->resp, *m1));
    ASSERT_TRUE(handshake_read(x->init, *handshake_write(x->resp)));
  }
  EXPECT_NE(session_keys_derive(p.init)->send_key.bytes(), session_keys_derive(q.init)->send_key.bytes());
}

// Returns the bare error text, without the outer wording that session_error_text adds (compare
// handshake_text).
std::string inner(const std::expected<void, SessionError>& r) { return r ? "" : r.error().text; }

// The table holds one value per listed key, computed once: later syncs keep
// what is still listed, compute what is new and drop what went.
TEST(StaticDh, SyncKeepsComputesAndDrops) {
  Pair p;
  const Key32 b_pub = *public_key_from_private(p.b_priv);
  Key32 c_priv{};
  c_priv.fill(0x42);
  const Key32 c_pub = *public_key_from_private(c_priv);
  StaticDhTable t;
  const Key32 first[] = {b_pub, c_pub, Key32{}};  // the last of low order: no value
  // sync returns how many values it computed. Here that is 2: the third key yields none, so the
  // table holds two entries.
  EXPECT_EQ(t.sync(p.a_priv, first), 2u);
  EXPECT_EQ(t.size(), 2u);
  ASSERT_TRUE(t.find(b_pub));
  EXPECT_EQ(*t.find(b_pub), *x25519_shared(p.a_priv, b_pub));
  EXPECT_EQ(*t.find(c_pub), *x25519_shared(p.a_priv, c_pub));
  EXPECT_FALSE(t.find(Key32{}));
  EXPECT_EQ(t.sync(p.a_priv, first), 0u);  // nothing new to compute
  const Key32 second[] = {c_pub};
  // c_pub is still held, so nothing is computed, and b_pub, no longer listed, is dropped.
  EXPECT_EQ(t.sync(p.a_priv, second), 0u);
  EXPECT_FALSE(t.find(b_pub));
  EXPECT_EQ(t.size(), 1u);
  // The moved-to table keeps its entry and its value.
  StaticDhTable moved = std::move(t);
  EXPECT_EQ(*moved.find(c_pub), *x25519_shared(p.a_priv, c_pub));
}

// The precomputed value is what each role mixes in, not a hint: a wrong one
// breaks the handshake, a table without the key falls back to the operation.
TEST(StaticDh, EachRoleUsesThePrecomputedValue) {
  // None passes no table. Right syncs the own private key with the peer key. Wrong syncs an
  // unrelated private key, so the stored value differs. Missing lists only an unrelated peer key,
  // so the lookup misses.
  enum class Table { None, Right, Wrong, Missing };
  struct Case {
    const char* name;
    Table init, resp;
    bool completes;
  } cases[] = {
      {"initiator's", Table::Right, Table::None, true},
      {"responder's", Table::None, Table::Right, true},
      {"both", Table::Right, Table::Right, true},
      {"responder's without the key", Table::None, Table::Missing, true},
      {"initiator's wrong value", Table::Wrong, Table::None, false},
      {"responder's wrong value", Table::None, Table::Wrong, false},
  };
  Pair p;
  const Key32 a_pub = *public_key_from_private(p.a_priv), b_pub = *public_key_from_private(p.b_priv);
  Key32 other{};
  other.fill(0x42);
  auto table = [&](Table kind, const Key32& own, const Key32& peer, StaticDhTable& t) -> const StaticDhTable* {
    if (kind == Table::None) return nullptr;
    // Wrong swaps in the unrelated private key; Missing swaps in the unrelated key as the only
    // listed peer.
    t.sync(kind == Table::Wrong ? other : own, std::span(kind == Table::Missing ? &other : &peer, 1));
    return &t;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StaticDhTable ti, tr;
    auto init = *handshake_initiator_new(*static_key_pair(p.a_priv), b_pub, table(c.init, p.a_priv, b_pub, ti));
    // The responder gets its table at read time, not at construction.
    auto resp = *handshake_responder_new(*static_key_pair(p.b_priv));
    auto m1 = handshake_write(init);
    ASSERT_TRUE(m1);
    auto read = handshake_read(resp, *m1, table(c.resp, p.b_priv, a_pub, tr));
    EXPECT_EQ(read.has_value(), c.completes);
    // Failing cases stop after message 1; the rest finish the handshake and check that the keys
    // match.
    if (!c.completes) continue;
    ASSERT_TRUE(handshake_read(init, *handshake_write(resp)));
    EXPECT_EQ(session_keys_derive(init)->send_key.bytes(), session_keys_derive(resp)->recv_key.bytes());
  }
}

TEST(Handshake, ReadRefusalsAndTurnOrder) {
  Pair p;
  // 1025 is one past the accepted maximum of 1024, and the empty read below is one under the
  // minimum of 1.
  std::vector<std::uint8_t> big(1025, 1);
  EXPECT_EQ(inner(handshake_read(p.resp, {})), "握手报文长度 0 不在合理范围(1..=1024),已丢弃");
  EXPECT_EQ(inner(handshake_read(p.resp, big)), "握手报文长度 1025 不在合理范围(1..=1024),已丢弃");
  // A fresh initiator must speak first, so it refuses a read, and the fresh responder refuses to
  // write before reading.
  EXPECT_EQ(inner(handshake_read(p.init, std::vector<std::uint8_t>(80))),
            "现在轮到本端发言,却收到了对端报文(收发顺序颠倒),已拒绝");
  EXPECT_EQ(session_error_text(handshake_write(p.resp).error()),
            "mesh0 握手失败:现在不该本端发言(收发顺序颠倒),已拒绝 —— "
            "常见原因是对端公钥配错、两端版本不一致,或报文在途中被改动");
  Pair early;
  EXPECT_EQ(session_error_text(session_keys_derive(early.resp).error()), "握手尚未完成,现在还取不到会话密钥");
  EXPECT_FALSE(early.resp.noise);  // taken even though it failed

  auto m1 = handshake_write(p.init);
  ASSERT_TRUE(handshake_read(p.resp, *m1));
  auto m2 = handshake_write(p.resp);
  ASSERT_TRUE(handshake_read(p.init, *m2));
  // After completion, reading message 2 again is refused as out of turn.
  EXPECT_EQ(inner(handshake_read(p.init, *m2)), "现在轮到本端发言,却收到了对端报文(收发顺序颠倒),已拒绝");
}

TEST(Handshake, FailedReadLeavesThePendingHandshakeUntouched) {
  Pair p;
  auto m1 = handshake_write(p.init);
  ASSERT_TRUE(handshake_read(p.resp, *m1));
  auto m2 = *handshake_write(p.resp);
  const Key32 hash_before = p.init.noise->handshake_hash();

  auto forged = m2;
  // Byte 40 is past the 32-byte ephemeral, inside the encrypted payload, so decryption fails. The
  // read that follows cuts the message to 47 of its 80 bytes.
  forged[40] ^= 1;
  EXPECT_TRUE(inner(handshake_read(p.init, forged)).starts_with("解析握手报文失败:"));
  EXPECT_TRUE(inner(handshake_read(p.init, std::span(m2).first(47))).starts_with("解析握手报文失败:"));
  // Neither failed read changed the transcript hash or set a peer payload.
  EXPECT_EQ(p.init.noise->handshake_hash(), hash_before);
  EXPECT_FALSE(p.init.peer_payload);
  // The genuine answer still completes the handshake.
  ASSERT_EQ(inner(handshake_read(p.init, m2)), "");
  EXPECT_TRUE(session_keys_derive(p.init));
}

TEST(Handshake, WrongPayloadLengthIsRefusedWithoutChangingState) {
  // An initiator that carries 33 payload bytes (another implementation).
  Pair p;
  // The raw Noise initiator writes message 1 with any payload length. Here that is 33 bytes,
  // giving 32+48+33+16 = 129 bytes.
  NoiseIk other = NoiseIk::initiator(p.a_priv, *public_key_from_private(p.a_priv), *public_key_from_private(p.b_priv));
  std::vector<std::uint8_t> payload(33, 7);
  auto m1 = other.write(payload);
  ASSERT_TRUE(m1);
  EXPECT_EQ(inner(handshake_read(p.resp, *m1)), "握手 payload 长度 33 不是约定的 32 字节,对端实现可能不匹配");
  // After the refusal the responder has recorded no remote static key, and it still accepts a
  // proper message 1.
  EXPECT_FALSE(handshake_remote_static(p.resp));
  EXPECT_TRUE(handshake_read(p.resp, *handshake_write(p.init)));
}

TEST(Handshake, InitFromAnUnknownResponderKeyFailsToRead) {
  Pair p;
  Key32 other_priv{};
  other_priv.fill(0x42);
  auto wrong = *handshake_initiator_new(p.a_priv, *public_key_from_private(other_priv));
  // The initiator encrypted toward a different responder key, so this responder cannot decrypt
  // message 1.
  auto r = handshake_read(p.resp, *handshake_write(wrong));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SessionError::Kind::Handshake);
  EXPECT_TRUE(r.error().text.starts_with("解析握手报文失败:"));
}

TEST(Handshake, WriteFailureLeavesTheStateToRetry) {
  // A peer key of low order makes the first Diffie-Hellman fail.
  Pair p;
  auto bad = *handshake_initiator_new(p.a_priv, Key32{});
  auto r = handshake_write(bad);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text.starts_with("生成握手报文失败:")) << r.error().text;
  // After the failed write it is still the initiator's turn, so the write can be tried again.
  EXPECT_TRUE(bad.noise->my_turn());
}

TEST(Handshake, ProtocolNameCheck) {
  EXPECT_TRUE(noise_protocol_check("Noise_IK_25519_ChaChaPoly_BLAKE2s"));
  auto bad = noise_protocol_check("Noise_XX_25519_AESGCM_SHA256");
  ASSERT_FALSE(bad);
  // The raw parser error is wrapped twice: once with the protocol name, then with the outer text
  // naming a compile-time constant.
  EXPECT_EQ(session_error_text(SessionError::noise_params("Noise_XX_25519_AESGCM_SHA256 解析失败:" + bad.error())),
            "Noise 参数串非法(Noise_XX_25519_AESGCM_SHA256 解析失败:" + bad.error() +
                "),这是编译期常量,请检查 mesh0 协议定义");
}

}  // namespace
}  // namespace qf::mesh0
