#pragma once
// What keeps handshake messages, which anyone can send and which cost the
// responder its Diffie-Hellman work, from taking over the engine:
//
//  * a budget: at most kHandshakesPerTurn handshake messages are handled in
//    one turn, and each source address has a token bucket (kHandshakeRate per
//    second, bursts of kHandshakeBurst); the rest are dropped and counted;
//  * a memory of the ephemeral keys of the last HandshakeInits of each peer,
//    read in clear from the start of the message, so that a replayed init is
//    dropped before any work is done for it.
//
// Pure bookkeeping over the turn's `now_ms`; the engine calls it from its
// receive path.

#include "platform/sockaddr.hpp"

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <unordered_map>

namespace qf::mesh0 {

inline constexpr std::uint32_t kHandshakesPerTurn = 8;
inline constexpr std::uint32_t kHandshakeRate = 20;  // per second and source address
inline constexpr std::uint32_t kHandshakeBurst = 5;
inline constexpr std::size_t kHandshakeSources = 4096;  // source addresses tracked at once
inline constexpr std::size_t kInitsRemembered = 8;      // per peer

using InitEphemeral = std::array<std::uint8_t, 32>;

class HandshakeBudget {
 public:
  // A new turn: the per-turn allowance starts again.
  void turn_begin() { used_this_turn_ = 0; }
  // True when a handshake message from `src` may be handled at `now_ms`;
  // spends one token of the source and one of the turn.
  bool admit(const platform::SockAddr& src, std::uint64_t now_ms);
  std::size_t sources() const { return buckets_.size(); }

 private:
  struct Bucket {
    std::uint64_t tokens_milli = 0;  // thousandths of a message
    std::uint64_t last_ms = 0;
  };
  void make_room(std::uint64_t now_ms);

  // keyed by the address alone (port, flow and scope zeroed)
  std::unordered_map<platform::SockAddr, Bucket, platform::SockAddrHash> buckets_;
  std::uint32_t used_this_turn_ = 0;
};

class InitMemory {
 public:
  // The ephemeral key at the start of a HandshakeInit body; none when the
  // body is too short to hold one.
  static std::optional<InitEphemeral> ephemeral_of(std::span<const std::uint8_t> body);
  // True when this ephemeral key was already seen in an init of any peer.
  bool seen(const InitEphemeral& e) const { return owner_.contains(e); }
  // Records an authenticated init of `node`; the peer's oldest is forgotten
  // beyond kInitsRemembered.
  void remember(std::int64_t node, const InitEphemeral& e);
  // Forgets everything of a peer that is going away.
  void forget(std::int64_t node);

 private:
  struct KeyHash {
    std::size_t operator()(const InitEphemeral& e) const noexcept;
  };
  std::unordered_map<InitEphemeral, std::int64_t, KeyHash> owner_;
  std::unordered_map<std::int64_t, std::deque<InitEphemeral>> by_node_;
};

struct HandshakeGuard {
  HandshakeBudget budget;
  InitMemory inits;
};

}  // namespace qf::mesh0
