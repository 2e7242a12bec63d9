// The Noise IK handshake pattern with X25519, ChaCha20-Poly1305 and BLAKE2s
// (Noise_IK_25519_ChaChaPoly_BLAKE2s), no pre-shared key:
//   <- s
//   -> e, es, s, ss
//   <- e, ee, se
// A value type: reading and writing work on a copy, so a message that fails
// leaves the state as it was.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mesh0/crypto/secret.hpp"
#include "mesh0/crypto/static_dh.hpp"

namespace qf::mesh0 {

inline constexpr std::string_view kNoiseProtocolName = "Noise_IK_25519_ChaChaPoly_BLAKE2s";

// Checks that a protocol name is the one this implementation speaks; the
// error is the framework's own text.
std::expected<void, std::string> noise_protocol_check(std::string_view name);

class NoiseIk {
 public:
  // `static_dh`, when given, is the precomputed DH of the two static keys
  // (the ss token), so message 1 costs one X25519 operation less.
  static NoiseIk initiator(const Key32& local_private, const Key32& local_public, const Key32& remote_public,
                           const Key32* static_dh = nullptr);
  static NoiseIk responder(const Key32& local_private, const Key32& local_public);
  ~NoiseIk();
  NoiseIk(const NoiseIk&) = default;
  NoiseIk& operator=(const NoiseIk&) = default;

  bool is_initiator() const { return initiator_; }
  bool my_turn() const { return (messages_ % 2 == 0) == initiator_; }
  bool finished() const { return messages_ >= 2; }
  const Key32& handshake_hash() const { return h_; }
  const std::optional<Key32>& remote_static() const { return rs_; }

  // Writes the next message around the payload; the state advances only on
  // success.
  std::expected<std::vector<std::uint8_t>, std::string> write(std::span<const std::uint8_t> payload);
  // Reads the peer's next message. The state is not changed: on success the
  // result holds the advanced state and the decrypted payload, for the
  // caller to commit. A responder looks the initiator's static key up in
  // `static_dh` for the ss token and computes it only when the table has no
  // value for that key.
  std::expected<std::pair<NoiseIk, std::vector<std::uint8_t>>, std::string> read(
      std::span<const std::uint8_t> message, const StaticDhTable* static_dh = nullptr) const;

  // Transport keys of the finished handshake (initiator's sending key first).
  std::pair<Key32, Key32> split() const;

  // Test hooks: a known prologue (re-initialises the state; only before the
  // first message) and a fixed ephemeral key instead of a fresh one.
  void set_prologue_for_test(std::span<const std::uint8_t> prologue);
  void set_ephemeral_for_test(const Key32& ephemeral_private);

 private:
  NoiseIk() = default;
  void init_symmetric(std::span<const std::uint8_t> prologue);
  void mix_hash(std::span<const std::uint8_t> data);
  void mix_key(std::span<const std::uint8_t> ikm);
  std::expected<void, std::string> mix_dh(const Key32& priv, const Key32& pub);
  std::expected<void, std::string> mix_ss(const Key32* precomputed);
  void encrypt_and_hash(std::span<const std::uint8_t> plain, std::vector<std::uint8_t>& out);
  std::expected<std::vector<std::uint8_t>, std::string> decrypt_and_hash(std::span<const std::uint8_t> sealed);
  std::expected<void, std::string> make_ephemeral();
  std::expected<std::vector<std::uint8_t>, std::string> write_in_place(std::span<const std::uint8_t> payload);
  std::expected<std::vector<std::uint8_t>, std::string> read_in_place(std::span<const std::uint8_t> message,
                                                                      const StaticDhTable* static_dh);

  bool initiator_ = false;
  int messages_ = 0;
  Key32 s_priv_{}, s_pub_{};
  Key32 e_priv_{}, e_pub_{};
  std::optional<Key32> fixed_e_;
  std::optional<Key32> rs_;
  // The initiator's precomputed static-static DH, until message 1 is written
  // (a plain array, so that assigning a state that wiped it wipes it here too).
  Key32 ss_{};
  bool has_ss_ = false;
  Key32 re_{};
  Key32 ck_{}, h_{}, k_{};
  bool has_k_ = false;
  std::uint64_t n_ = 0;
};

}  // namespace qf::mesh0
