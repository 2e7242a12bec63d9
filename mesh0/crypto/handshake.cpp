/*
 * Drives one Noise IK exchange for the mesh and turns it into session keys. A handshake is built
 * with a random 32-byte payload and a role. handshake_write and handshake_read then alternate as
 * NoiseIk's my_turn demands, each read storing the peer's payload. session_keys_derive takes the
 * Noise state and feeds the handshake hash and both payloads to HKDF-SHA256. Every error is
 * reported as a SessionError, and the destructors wipe payloads and private keys.
 */
#include "mesh0/crypto/handshake.hpp"

#include <fmt/format.h>

#include "mesh0/crypto/crypto.hpp"
#include "mesh0/crypto/keys.hpp"

namespace qf::mesh0 {
namespace {

SessionError hs_error(std::string text) { return SessionError::handshake(std::move(text)); }

const char* new_failure(const Key32* peer_public) {
  return peer_public ? "构造发起方状态失败:{}" : "构造响应方状态失败:{}";
}

std::expected<MeshHandshake, SessionError> handshake_new(const Key32& local_private, const Key32& local_public,
                                                         const Key32* peer_public,
                                                         const StaticDhTable* static_dh = nullptr) {
  // The protocol name is checked before any state is made, for both roles.
  if (auto ok = noise_protocol_check(kNoiseProtocolName); !ok)
    return std::unexpected(SessionError::noise_params(fmt::format("{} 解析失败:{}", kNoiseProtocolName, ok.error())));
  const char* what = new_failure(peer_public);
  MeshHandshake hs;
  if (!random_bytes(hs.own_payload))
    return std::unexpected(hs_error(fmt::format(fmt::runtime(what), "系统随机数不可用")));
  // The role follows from whether a peer key was given: only the initiator knows its peer up
  // front.
  hs.is_initiator = peer_public != nullptr;
  // The initiator uses a precomputed static DH only when a table is given; otherwise, and always
  // for the responder, ss stays null.
  const Key32* ss = peer_public && static_dh ? static_dh->find(*peer_public) : nullptr;
  hs.noise = peer_public ? NoiseIk::initiator(local_private, local_public, *peer_public, ss)
                         : NoiseIk::responder(local_private, local_public);
  return hs;
}

// Computes the public half of the local key for one handshake.
std::expected<MeshHandshake, SessionError> handshake_new(const Key32& local_private, const Key32* peer_public) {
  auto pub = x25519_public_from_private(local_private);
  if (!pub) return std::unexpected(hs_error(fmt::format(fmt::runtime(new_failure(peer_public)), pub.error())));
  return handshake_new(local_private, *pub, peer_public);
}

}  // namespace

MeshHandshake::~MeshHandshake() {
  secure_wipe(own_payload.data(), own_payload.size());
  // peer_payload is wiped only if a read stored one.
  if (peer_payload) secure_wipe(peer_payload->data(), peer_payload->size());
}

std::expected<MeshHandshake, SessionError> handshake_initiator_new(const Key32& local_private,
                                                                   const Key32& peer_public) {
  return handshake_new(local_private, &peer_public);
}

std::expected<MeshHandshake, SessionError> handshake_responder_new(const Key32& local_private) {
  return handshake_new(local_private, nullptr);
}

std::expected<MeshHandshake, SessionError> handshake_initiator_new(const StaticKeyPair& local, const Key32& peer_public,
                                                                   const StaticDhTable* static_dh) {
  return handshake_new(local.private_key, local.public_key, &peer_public, static_dh);
}

std::expected<MeshHandshake, SessionError> handshake_responder_new(const StaticKeyPair& local) {
  return handshake_new(local.private_key, local.public_key, nullptr);
}

std::expected<StaticKeyPair, SessionError> static_key_pair(const Key32& private_key) {
  auto pub = public_key_from_private(private_key);
  if (!pub) return std::unexpected(pub.error());
  StaticKeyPair pair;
  pair.private_key = private_key;
  pair.public_key = *pub;
  return pair;
}

// Copies are allowed, and each copy wipes its own private key when destroyed.
StaticKeyPair::~StaticKeyPair() { secure_wipe(private_key.data(), private_key.size()); }

std::expected<std::vector<std::uint8_t>, SessionError> handshake_write(MeshHandshake& hs) {
  if (!hs.noise) return std::unexpected(hs_error("握手状态已被取走"));
  if (!hs.noise->my_turn()) return std::unexpected(hs_error("现在不该本端发言(收发顺序颠倒),已拒绝"));
  // Each message this side writes carries own_payload.
  auto msg = hs.noise->write(hs.own_payload);
  if (!msg) return std::unexpected(hs_error(fmt::format("生成握手报文失败:{}", msg.error())));
  if (msg->size() > kHandshakeMessageMax)  // cannot happen with a 32-byte payload
    return std::unexpected(hs_error(fmt::format("生成握手报文失败:报文 {} 字节超出上限", msg->size())));
  return std::move(*msg);
}

std::expected<void, SessionError> handshake_read(MeshHandshake& hs, std::span<const std::uint8_t> message,
                                                 const StaticDhTable* static_dh) {
  // Length and turn are checked before the Noise state is touched.
  if (message.empty() || message.size() > kHandshakeMessageMax)
    return std::unexpected(
        hs_error(fmt::format("握手报文长度 {} 不在合理范围(1..={}),已丢弃", message.size(), kHandshakeMessageMax)));
  if (!hs.noise) return std::unexpected(hs_error("握手状态已被取走"));
  if (hs.noise->my_turn()) return std::unexpected(hs_error("现在轮到本端发言,却收到了对端报文(收发顺序颠倒),已拒绝"));
  auto read = hs.noise->read(message, static_dh);
  if (!read) return std::unexpected(hs_error(fmt::format("解析握手报文失败:{}", read.error())));
  auto& [next, payload] = *read;
  if (payload.size() != kHandshakePayloadLen) {
    std::size_t len = payload.size();
    // A payload of the wrong length is wiped before the error is returned.
    secure_wipe(payload);
    return std::unexpected(
        hs_error(fmt::format("握手 payload 长度 {} 不是约定的 {} 字节,对端实现可能不匹配", len, kHandshakePayloadLen)));
  }
  // A payload from an earlier read is wiped before it is replaced.
  if (hs.peer_payload) secure_wipe(hs.peer_payload->data(), kKeyLen);
  hs.peer_payload.emplace();
  std::copy(payload.begin(), payload.end(), hs.peer_payload->begin());
  secure_wipe(payload);
  *hs.noise = std::move(next);
  return {};
}

std::optional<Key32> handshake_remote_static(const MeshHandshake& hs) {
  if (!hs.noise) return std::nullopt;
  return hs.noise->remote_static();
}

std::expected<SessionKeys, SessionError> session_keys_derive(MeshHandshake& hs) {
  // Moving leaves the optional engaged with a moved-from value, so the reset is what removes the
  // state in every case, failure included.
  std::optional<NoiseIk> noise = std::move(hs.noise);
  hs.noise.reset();
  if (!noise || !noise->finished() || !hs.peer_payload) return std::unexpected(SessionError::not_finished());
  std::array<std::uint8_t, 2 * kHandshakePayloadLen> ikm;
  // Both sides put the initiator's payload first, so both derive the same ikm.
  const Key32& first = hs.is_initiator ? hs.own_payload : *hs.peer_payload;
  const Key32& second = hs.is_initiator ? *hs.peer_payload : hs.own_payload;
  std::copy(first.begin(), first.end(), ikm.begin());
  std::copy(second.begin(), second.end(), ikm.begin() + kHandshakePayloadLen);
  auto prk = hkdf_sha256_extract(noise->handshake_hash(), ikm);
  secure_wipe(ikm.data(), ikm.size());
  if (!prk) return std::unexpected(hs_error(fmt::format("HKDF 展开失败:{}", prk.error())));
  SecretKey i2r, r2i;
  auto label = [](std::string_view s) { return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); };
  auto a = hkdf_sha256_expand(*prk, label(kLabelInitiatorToResponder), i2r.bytes());
  // If the first expansion failed, b carries that error and the second is skipped.
  auto b = a ? hkdf_sha256_expand(*prk, label(kLabelResponderToInitiator), r2i.bytes()) : a;
  secure_wipe(prk->data(), prk->size());
  if (!b) return std::unexpected(hs_error(fmt::format("HKDF 展开失败:{}", b.error())));
  // The initiator sends with the initiator-to-responder key; the responder gets the same two keys
  // swapped.
  if (hs.is_initiator) return SessionKeys{i2r, r2i};
  return SessionKeys{r2i, i2r};
}

// Requires hs.noise to be present.
void handshake_set_prologue_for_test(MeshHandshake& hs, std::span<const std::uint8_t> prologue) {
  hs.noise->set_prologue_for_test(prologue);
}

void handshake_set_ephemeral_for_test(MeshHandshake& hs, const Key32& ephemeral_private) {
  hs.noise->set_ephemeral_for_test(ephemeral_private);
}

void handshake_set_payload_for_test(MeshHandshake& hs, const Key32& payload) { hs.own_payload = payload; }

}  // namespace qf::mesh0
