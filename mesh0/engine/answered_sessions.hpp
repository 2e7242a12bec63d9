#pragma once
// The sessions this node answered as responder that no packet has confirmed
// yet (state ResponseSent): never used for sending, and the peer's endpoint
// stays where it is until a packet opens on one; that one then becomes the
// current session.
//
// Anyone who captured a peer's HandshakeInit can replay it, and a responder
// that has not seen it before (after a restart) answers it like a fresh one.
// So an answer never replaces another: the newest few are kept per peer, and
// the genuine peer confirms whichever it completed.

#include "mesh0/session/session.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

namespace qf::mesh0 {

// What an answer was sent for: the fingerprint of the init it answered (its
// ephemeral key, InitMemory) and the packet itself, so that a copy of that
// init arriving again can be given the same answer without any key work.
struct AnswerCopy {
  std::uint64_t init_print = 0;
  std::vector<std::uint8_t> packet;
  std::uint64_t sent_ms = 0;
};

// Unconfirmed answers kept per peer. A genuine initiator waits for one
// answer at a time, so more than one is only ever needed beside answers to
// replays; each replay costs its sender a capture the engine then refuses.
inline constexpr std::size_t kAnswersKept = 4;

class AnsweredSessions {
 public:
  // Adds the newest answer to `node`; beyond kAnswersKept its oldest goes.
  void add(std::int64_t node, Session&& s, AnswerCopy&& copy);
  bool contains(std::int64_t node) const { return by_node_.contains(node); }
  // The answer to `node` whose local index is `local_index`.
  Session* find(std::int64_t node, std::uint32_t local_index);
  // Takes the answer with that index out, together with the older answers to
  // the node (the peer has moved past them); the newer ones stay.
  std::optional<Session> confirm(std::int64_t node, std::uint32_t local_index);
  // The answers to `node`, oldest first.
  std::span<const Session> of(std::int64_t node) const;
  // Takes every answer to `node` out, oldest first.
  std::vector<Session> take_all(std::int64_t node);
  // The unconfirmed answer to the init with this fingerprint, and its peer.
  struct Sent {
    std::int64_t node = 0;
    const AnswerCopy* copy = nullptr;
  };
  std::optional<Sent> sent_for(std::uint64_t init_print) const;
  const std::unordered_map<std::int64_t, std::vector<Session>>& all() const { return by_node_; }

 private:
  void copies_drop(std::int64_t node, std::size_t n);  // the node's n oldest copies

  std::unordered_map<std::int64_t, std::vector<Session>> by_node_;  // each oldest first, never empty
  // Beside each node's sessions, in the same order.
  std::unordered_map<std::int64_t, std::vector<AnswerCopy>> copies_;
  std::unordered_map<std::uint64_t, std::int64_t> node_of_print_;
};

}  // namespace qf::mesh0
