#pragma once
// What keeps handshake messages, which anyone can send and which cost the
// responder its Diffie-Hellman work, from taking over the engine:
//
//  * a budget: at most kHandshakesPerTurn handshake messages are handled in
//    one turn, and each source address has a token bucket (kHandshakeRate per
//    second, bursts of kHandshakeBurst); the rest are dropped and counted;
//  * a memory of the ephemeral keys of the HandshakeInits of each peer key, for
//    the life of the engine (kept as short keyed fingerprints, the newest
//    kInitsRemembered of each key), read in clear from the start of the
//    message, so that a replayed init is dropped before any work is done for
//    it however old the capture is.
//
// Pure bookkeeping over the turn's `now_ms`; the engine calls it from its
// receive path.

#include "mesh0/crypto/crypto.hpp"
#include "mesh0/engine/fingerprint_set.hpp"
#include "platform/sockaddr.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

namespace qf::mesh0 {

// Local limits of this node (no peer knows them), sized so that an honest
// mesh never meets them: a peer starts a handshake about every 5 s at most,
// while a flood from one address is held to kHandshakeRate messages a second
// and all sources together to kHandshakesPerTurn in a turn.
inline constexpr std::uint32_t kHandshakesPerTurn = 8;
// Answers sent again in one turn to copies of an init already answered (no
// key work; see engine_recv.cpp). Their own allowance: copies cannot spend
// what fresh inits need.
inline constexpr std::uint32_t kAnswerResendsPerTurn = 8;
inline constexpr std::uint32_t kHandshakeRate = 20;  // per second and source address
inline constexpr std::uint32_t kHandshakeBurst = 5;
inline constexpr std::size_t kHandshakeSources = 4096;  // source addresses tracked at once
// Inits remembered per peer: an honest peer starts a handshake when a
// session goes silent or either side restarts, so this covers a long life of
// the engine (8 bytes each in the key's ring, and 9 to 14 in the set).
inline constexpr std::size_t kInitsRemembered = 4096;

using InitEphemeral = std::array<std::uint8_t, 32>;

class HandshakeBudget {
 public:
  // A new turn: the per-turn allowance starts again.
  void turn_begin() {
    used_this_turn_ = 0;
    resends_this_turn_ = 0;
  }
  // True when a handshake message from `src` may be handled at `now_ms`;
  // spends one token of the source and one of the turn.
  bool admit(const platform::SockAddr& src, std::uint64_t now_ms);
  std::size_t sources() const { return buckets_.size(); }
  // True when one more answer may be sent again this turn; spends it.
  bool admit_resend();

 private:
  struct Bucket {
    std::uint64_t tokens_milli = 0;  // thousandths of a message
    std::uint64_t last_ms = 0;
  };
  void make_room(std::uint64_t now_ms);

  // keyed by the address alone (port, flow and scope zeroed)
  std::unordered_map<platform::SockAddr, Bucket, platform::SockAddrHash> buckets_;
  std::uint32_t used_this_turn_ = 0;
  std::uint32_t resends_this_turn_ = 0;
};

class InitMemory {
 public:
  InitMemory();  // draws the fingerprint key
  // The ephemeral key at the start of a HandshakeInit body; none when the
  // body is too short to hold one.
  static std::optional<InitEphemeral> ephemeral_of(std::span<const std::uint8_t> body);
  // The short keyed fingerprint the memory keeps of an ephemeral key.
  std::uint64_t print_of(const InitEphemeral& e) const;
  // True when this ephemeral key was already seen in an init of any peer.
  bool seen(const InitEphemeral& e) const { return all_.contains(print_of(e)); }
  // Records an authenticated init from the peer with this public key; that
  // key's oldest is forgotten beyond kInitsRemembered. A key's memory stays
  // when its peer leaves the configuration: a peer that comes back with the
  // same key is still refused its old inits.
  void remember(const Key32& peer_key, const InitEphemeral& e);
  std::size_t size() const { return all_.size(); }
  // Memory held: the set's slots and the per-key rings.
  std::size_t bytes() const;
  const FingerprintSet& set() const { return all_; }

 private:
  // A key's fingerprints in the order they came, as a ring once full:
  // `next` is then the oldest.
  struct Ring {
    std::vector<std::uint64_t> prints;
    std::size_t next = 0;
  };
  struct KeyHash {
    std::size_t operator()(const Key32& k) const;
  };

  ShortHashKey key_{};
  FingerprintSet all_;
  std::unordered_map<Key32, Ring, KeyHash> by_key_;
};

struct HandshakeGuard {
  HandshakeBudget budget;
  InitMemory inits;
};

}  // namespace qf::mesh0
