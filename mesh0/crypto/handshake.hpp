// One mesh0 handshake in progress: Noise IK with a fresh 32-byte payload on
// each side, and the derivation of the session's two keys from the handshake
// hash and both payloads.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "mesh0/crypto/noise_ik.hpp"
#include "mesh0/crypto/secret.hpp"
#include "mesh0/crypto/session_error.hpp"

namespace qf::mesh0 {

inline constexpr std::size_t kHandshakePayloadLen = 32;
inline constexpr std::size_t kHandshakeMessageMax = 1024;
inline constexpr std::string_view kLabelInitiatorToResponder = "qf-mesh/mesh0/v1/initiator-to-responder";
inline constexpr std::string_view kLabelResponderToInitiator = "qf-mesh/mesh0/v1/responder-to-initiator";

struct MeshHandshake {
  std::optional<NoiseIk> noise;  // empty once taken by session_keys_derive
  bool is_initiator = false;
  Key32 own_payload{};
  std::optional<Key32> peer_payload;

  MeshHandshake() = default;
  MeshHandshake(const MeshHandshake&) = delete;
  MeshHandshake& operator=(const MeshHandshake&) = delete;
  MeshHandshake(MeshHandshake&&) = default;
  MeshHandshake& operator=(MeshHandshake&&) = default;
  ~MeshHandshake();
};

struct SessionKeys {
  SecretKey send_key;
  SecretKey recv_key;
};

// The local static key with its public half, computed once for many
// handshakes instead of once per handshake.
struct StaticKeyPair {
  Key32 private_key{};
  Key32 public_key{};
  StaticKeyPair() = default;
  StaticKeyPair(const StaticKeyPair&) = default;
  StaticKeyPair& operator=(const StaticKeyPair&) = default;
  ~StaticKeyPair();
};
std::expected<StaticKeyPair, SessionError> static_key_pair(const Key32& private_key);

std::expected<MeshHandshake, SessionError> handshake_initiator_new(const Key32& local_private,
                                                                   const Key32& peer_public);
std::expected<MeshHandshake, SessionError> handshake_responder_new(const Key32& local_private);
// With `static_dh`, the precomputed static-static DH of the pair is used in
// place of the operation (both roles; see StaticDhTable).
std::expected<MeshHandshake, SessionError> handshake_initiator_new(const StaticKeyPair& local, const Key32& peer_public,
                                                                   const StaticDhTable* static_dh = nullptr);
std::expected<MeshHandshake, SessionError> handshake_responder_new(const StaticKeyPair& local);

std::expected<std::vector<std::uint8_t>, SessionError> handshake_write(MeshHandshake& hs);
// Reads the peer's message. On any failure the handshake is left exactly as
// it was, so a forged or damaged message cannot spoil a pending handshake.
std::expected<void, SessionError> handshake_read(MeshHandshake& hs, std::span<const std::uint8_t> message,
                                                 const StaticDhTable* static_dh = nullptr);
// The initiator's static key, known to the responder after message 1.
std::optional<Key32> handshake_remote_static(const MeshHandshake& hs);

// Consumes the Noise state in every case.
std::expected<SessionKeys, SessionError> session_keys_derive(MeshHandshake& hs);

// Test hooks (never used by the engine): see NoiseIk.
void handshake_set_prologue_for_test(MeshHandshake& hs, std::span<const std::uint8_t> prologue);
void handshake_set_ephemeral_for_test(MeshHandshake& hs, const Key32& ephemeral_private);
void handshake_set_payload_for_test(MeshHandshake& hs, const Key32& payload);

}  // namespace qf::mesh0
