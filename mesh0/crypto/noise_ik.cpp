/*
 * Runs the two messages of the Noise IK handshake on one NoiseIk value. The factory functions seed
 * the chaining key and handshake hash from cached initial hashes and mix in the responder's static
 * key. write and read then advance a copy of the state through write_in_place or read_in_place and
 * keep it only when every step succeeded. Each DH result goes into the chaining key through
 * mix_key, which installs a fresh cipher key at nonce 0, while encrypt_and_hash and
 * decrypt_and_hash use the running hash as associated data and fold each ciphertext back into it.
 * The message counter decides whose turn it is, and after two messages split derives the transport
 * keys.
 */
#include "mesh0/crypto/noise_ik.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "mesh0/crypto/aead.hpp"
#include "mesh0/crypto/crypto.hpp"

namespace qf::mesh0 {
namespace {

// kDhLen is the X25519 key and DH output size and kTag the Poly1305 tag added to every sealed
// field; read_in_place builds its minimum message lengths from these.
constexpr std::size_t kDhLen = 32;
constexpr std::size_t kTag = 16;

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Noise's HKDF over HMAC-BLAKE2s with two outputs.
std::pair<Key32, Key32> noise_hkdf2(const Key32& ck, std::span<const std::uint8_t> ikm) {
  // temp keys both outputs: out1 = HMAC(temp, 0x01) and out2 = HMAC(temp, out1 || 0x02). temp is
  // wiped because only the two outputs leave the function.
  Key32 temp = hmac_blake2s(ck, {ikm});
  const std::uint8_t one = 1, two = 2;
  Key32 out1 = hmac_blake2s(temp, {std::span(&one, 1)});
  Key32 out2 = hmac_blake2s(temp, {out1, std::span(&two, 1)});
  secure_wipe(temp.data(), temp.size());
  return {out1, out2};
}

// The Noise nonce: 4 zero bytes and the counter little-endian.
std::array<std::uint8_t, 12> noise_nonce(std::uint64_t n) {
  std::array<std::uint8_t, 12> out{};
  // Counter bytes go to positions 4..11, lowest first, so n = 0x0102 gives out[4] = 0x02, out[5] =
  // 0x01 and zeros elsewhere.
  for (int i = 0; i < 8; ++i) out[4 + i] = std::uint8_t(n >> (8 * i));
  return out;
}

// The state every handshake starts from: the name is longer than the hash,
// so h and ck start as its hash; then h takes in the (empty) prologue. The
// same two hashes for every handshake, computed once.
struct InitialHashes {
  Key32 ck, h;
};
const InitialHashes& initial_hashes() {
  // The lambda runs once, on first use; C++ makes that initialisation thread-safe, and every later
  // call returns the same object.
  static const InitialHashes v = [] {
    InitialHashes r;
    r.ck = blake2s256({bytes_of(kNoiseProtocolName)});
    // Hashing ck followed by an empty span is the MixHash of an empty prologue, which
    // init_symmetric reuses when no prologue is set.
    r.h = blake2s256({r.ck, std::span<const std::uint8_t>()});
    return r;
  }();
  return v;
}

}  // namespace

std::expected<void, std::string> noise_protocol_check(std::string_view name) {
  if (name == kNoiseProtocolName) return {};
  return std::unexpected(fmt::format("不支持的 Noise 协议 {}(只支持 {})", name, kNoiseProtocolName));
}

NoiseIk NoiseIk::initiator(const Key32& local_private, const Key32& local_public, const Key32& remote_public,
                           const Key32* static_dh) {
  NoiseIk n;
  n.initiator_ = true;
  n.s_priv_ = local_private;
  n.s_pub_ = local_public;
  n.rs_ = remote_public;
  // Without a precomputed value, mix_ss computes the ss DH while message 1 is written.
  if (static_dh) {
    n.ss_ = *static_dh;
    n.has_ss_ = true;
  }
  // This call must come after initiator_ and rs_ are set, because for an initiator its pre-message
  // step dereferences rs_.
  n.init_symmetric({});
  return n;
}

NoiseIk NoiseIk::responder(const Key32& local_private, const Key32& local_public) {
  NoiseIk n;
  n.s_priv_ = local_private;
  n.s_pub_ = local_public;
  // initiator_ stays false, so init_symmetric mixes this node's own public key as the responder's
  // pre-message.
  n.init_symmetric({});
  return n;
}

NoiseIk::~NoiseIk() {
  // Secret arrays are zeroed before the memory goes; the public values are left as they are.
  for (Key32* k : {&s_priv_, &e_priv_, &ck_, &h_, &k_, &ss_}) secure_wipe(k->data(), k->size());
  if (fixed_e_) secure_wipe(fixed_e_->data(), fixed_e_->size());
}

void NoiseIk::init_symmetric(std::span<const std::uint8_t> prologue) {
  const InitialHashes& start = initial_hashes();
  ck_ = start.ck;
  has_k_ = false;
  n_ = 0;
  // A non-empty prologue restarts from h = ck (both are the hash of the protocol name) and mixes
  // the prologue in; an empty one reuses the cached value.
  if (prologue.empty()) {
    h_ = start.h;
  } else {
    h_ = start.ck;
    mix_hash(prologue);
  }
  mix_hash(initiator_ ? *rs_ : s_pub_);  // pre-message: the responder's static key
}

void NoiseIk::set_prologue_for_test(std::span<const std::uint8_t> prologue) { init_symmetric(prologue); }

void NoiseIk::set_ephemeral_for_test(const Key32& ephemeral_private) { fixed_e_ = ephemeral_private; }

void NoiseIk::mix_hash(std::span<const std::uint8_t> data) { h_ = blake2s256({h_, data}); }

void NoiseIk::mix_key(std::span<const std::uint8_t> ikm) {
  auto [ck, k] = noise_hkdf2(ck_, ikm);
  ck_ = ck;
  k_ = k;
  // From here on encrypt_and_hash seals and decrypt_and_hash expects a tag; every new key restarts
  // the nonce counter at 0.
  has_k_ = true;
  n_ = 0;
  secure_wipe(ck.data(), ck.size());
  secure_wipe(k.data(), k.size());
}

std::expected<void, std::string> NoiseIk::mix_dh(const Key32& priv, const Key32& pub) {
  auto dh = x25519_shared(priv, pub);
  // A failed DH leaves ck_ and k_ unchanged and passes the error up.
  if (!dh) return std::unexpected(dh.error());
  mix_key(*dh);
  secure_wipe(dh->data(), dh->size());
  return {};
}

// The ss token: the precomputed value when there is one (the same bytes the
// operation would give), else the operation itself.
std::expected<void, std::string> NoiseIk::mix_ss(const Key32* precomputed) {
  // Either way both sides mix the same ss bytes: the precomputed value, or this side's static key
  // with the remote static key.
  if (!precomputed) return mix_dh(s_priv_, *rs_);
  mix_key(*precomputed);
  return {};
}

void NoiseIk::encrypt_and_hash(std::span<const std::uint8_t> plain, std::vector<std::uint8_t>& out) {
  // The plaintext is appended and then encrypted in place, with the tag after it. The whole
  // appended range is mixed into h_, while the h_ from before the mix serves as associated data.
  // Before any key exists the bytes stay plain and are hashed as they are.
  const std::size_t at = out.size();
  out.insert(out.end(), plain.begin(), plain.end());
  std::span<std::uint8_t> body(out.data() + at, plain.size());
  if (has_k_) {
    std::uint8_t tag[kTag];
    auto nonce = noise_nonce(n_++);
    chacha20poly1305_encrypt(k_.data(), nonce.data(), h_, body, tag);
    out.insert(out.end(), tag, tag + kTag);
  }
  mix_hash(std::span(out).subspan(at));
}

std::expected<std::vector<std::uint8_t>, std::string> NoiseIk::decrypt_and_hash(std::span<const std::uint8_t> sealed) {
  std::vector<std::uint8_t> plain;
  if (!has_k_) {
    plain.assign(sealed.begin(), sealed.end());
  } else {
    // A sealed field shorter than 16 bytes cannot hold a tag. The counter advances only after
    // authentication succeeds, and a failure wipes the partial plaintext.
    if (sealed.size() < kTag) return std::unexpected(std::string("密文短于认证标签"));
    plain.assign(sealed.begin(), sealed.end() - kTag);
    auto nonce = noise_nonce(n_);
    if (!chacha20poly1305_decrypt(k_.data(), nonce.data(), h_, plain, sealed.data() + plain.size())) {
      secure_wipe(plain);
      return std::unexpected(std::string("认证失败(解密出错)"));
    }
    ++n_;
  }
  // The received bytes, tag included, are hashed, which matches what the writer hashed.
  mix_hash(sealed);
  return plain;
}

std::expected<void, std::string> NoiseIk::make_ephemeral() {
  // A fixed test key is reused on every call and its public key rederived; otherwise a fresh pair
  // is drawn.
  if (fixed_e_) {
    e_priv_ = *fixed_e_;
    auto pub = x25519_public_from_private(e_priv_);
    if (!pub) return std::unexpected(pub.error());
    e_pub_ = *pub;
    return {};
  }
  auto kp = x25519_generate();
  if (!kp) return std::unexpected(kp.error());
  e_priv_ = kp->first;
  e_pub_ = kp->second;
  secure_wipe(kp->first.data(), kp->first.size());
  return {};
}

std::expected<std::vector<std::uint8_t>, std::string> NoiseIk::write(std::span<const std::uint8_t> payload) {
  if (finished()) return std::unexpected(std::string("握手已经完成,没有要写的报文"));
  if (!my_turn()) return std::unexpected(std::string("现在不该本端写报文"));
  // Working on a copy leaves *this unchanged on any failure, and only a complete message replaces
  // the state.
  NoiseIk next = *this;
  auto msg = next.write_in_place(payload);
  if (msg) *this = std::move(next);
  return msg;
}

std::expected<std::vector<std::uint8_t>, std::string> NoiseIk::write_in_place(std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out;
  if (auto e = make_ephemeral(); !e) return std::unexpected(e.error());
  out.insert(out.end(), e_pub_.begin(), e_pub_.end());
  mix_hash(e_pub_);
  // Message 1 is 32 bytes of e, 48 bytes of sealed s, then the payload plus a 16-byte tag. ss is
  // wiped after use because only this message needs it.
  if (initiator_) {  // -> e, es, s, ss
    if (auto r = mix_dh(e_priv_, *rs_); !r) return std::unexpected(r.error());
    encrypt_and_hash(s_pub_, out);
    if (auto r = mix_ss(has_ss_ ? &ss_ : nullptr); !r) return std::unexpected(r.error());
    secure_wipe(ss_.data(), ss_.size());
    has_ss_ = false;
  } else {  // <- e, ee, se
    // Message 2 is e and the sealed payload: 32 + payload + 16 bytes.
    if (auto r = mix_dh(e_priv_, re_); !r) return std::unexpected(r.error());
    if (auto r = mix_dh(e_priv_, *rs_); !r) return std::unexpected(r.error());
  }
  encrypt_and_hash(payload, out);
  // The counter rises only on full success, which passes the turn to the peer.
  ++messages_;
  return out;
}

std::expected<std::pair<NoiseIk, std::vector<std::uint8_t>>, std::string> NoiseIk::read(
    std::span<const std::uint8_t> message, const StaticDhTable* static_dh) const {
  if (finished()) return std::unexpected(std::string("握手已经完成,不再接受报文"));
  if (my_turn()) return std::unexpected(std::string("现在不该本端读报文"));
  // The caller commits the read by keeping the returned copy; this object never changes.
  NoiseIk next = *this;
  auto payload = next.read_in_place(message, static_dh);
  if (!payload) return std::unexpected(payload.error());
  return std::pair{std::move(next), std::move(*payload)};
}

std::expected<std::vector<std::uint8_t>, std::string> NoiseIk::read_in_place(std::span<const std::uint8_t> m,
                                                                             const StaticDhTable* static_dh) {
  // Minimum sizes with an empty payload: a responder reading message 1 needs 32 + 32 + 16 + 16 =
  // 96 bytes, and an initiator reading message 2 needs 32 + 16 = 48.
  const std::size_t fixed = initiator_ ? kDhLen + kTag : kDhLen + kDhLen + kTag + kTag;
  if (m.size() < fixed) return std::unexpected(fmt::format("报文长度 {} 短于握手模式要求的 {} 字节", m.size(), fixed));
  std::copy_n(m.begin(), kDhLen, re_.begin());
  mix_hash(re_);
  m = m.subspan(kDhLen);
  if (!initiator_) {  // -> e, es, s, ss
    if (auto r = mix_dh(s_priv_, re_); !r) return std::unexpected(r.error());
    auto s = decrypt_and_hash(m.first(kDhLen + kTag));
    if (!s) return std::unexpected(s.error());
    rs_.emplace();
    std::copy(s->begin(), s->end(), rs_->begin());
    m = m.subspan(kDhLen + kTag);
    // The ss lookup uses the static key just decrypted; with no table or no entry, mix_ss computes
    // the DH.
    if (auto r = mix_ss(static_dh ? static_dh->find(*rs_) : nullptr); !r) return std::unexpected(r.error());
  } else {  // <- e, ee, se
    if (auto r = mix_dh(e_priv_, re_); !r) return std::unexpected(r.error());
    if (auto r = mix_dh(s_priv_, re_); !r) return std::unexpected(r.error());
  }
  auto payload = decrypt_and_hash(m);
  if (payload) ++messages_;
  return payload;
}

// HKDF of the final chaining key with empty input gives the two transport keys.
std::pair<Key32, Key32> NoiseIk::split() const { return noise_hkdf2(ck_, {}); }

}  // namespace qf::mesh0
