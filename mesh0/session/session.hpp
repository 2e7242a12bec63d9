// A mesh0 session: the keys two peers share after a handshake, the indexes
// that route packets to it, the send counter and the receive window.
// Sealing turns a typed payload into a packet; opening checks and decrypts one.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "mesh0/session/replay.hpp"
#include "mesh0/crypto/secret.hpp"
#include "mesh0/wire/wire.hpp"

namespace qf::mesh0 {

using Instant = std::chrono::steady_clock::time_point;

// The largest counter ever sent is kCounterExhausted - 1: sending with it
// would repeat a nonce after wrapping.
inline constexpr std::uint64_t kCounterExhausted = ~std::uint64_t{0};

struct SessionState {
  enum class Kind : std::uint32_t { Idle, InitSent, ResponseSent, Established, Rekeying, Dead };
  Kind kind = Kind::Idle;
  std::uint32_t retries = 0;  // InitSent and Rekeying only

  friend bool operator==(const SessionState&, const SessionState&) = default;
};

// "Idle", "InitSent { retries: 2 }", "ResponseSent", ...
std::string session_state_debug(SessionState s);

struct Session {
  bool has_sent = false;
  std::uint64_t last_sent_counter = 0;
  SessionState state{SessionState::Kind::Established};
  Instant created_at{};
  Instant last_activity{};
  Instant established_at{};
  std::uint64_t highest_received = 0;
  bool none_received = true;
  ReplayWindow window;
  SecretKey send_key;
  SecretKey recv_key;
  std::uint64_t next_send_counter = 0;
  std::uint64_t tx_packets = 0, tx_bytes = 0, rx_packets = 0, rx_bytes = 0;
  std::uint64_t header_errors = 0, integrity_failures = 0, replay_duplicates = 0, replay_too_old = 0,
                index_mismatches = 0, tx_counter_regressions = 0;
  std::uint32_t local_index = 0;
  std::uint32_t remote_index = 0;
};

// A fresh session in state Established: what the initiator installs once the
// response has been read.
Session session_new(std::uint32_t local_index, std::uint32_t remote_index, const Key32& send_key, const Key32& recv_key,
                    Instant now);

// A fresh responder session in state ResponseSent: the responder cannot prove
// that the HandshakeInit was fresh (it may be a replay), so the session may
// not seal until a packet from the initiator opens on it, which moves it to
// Established. Callers keep sending on the previous session, and keep the
// peer's endpoint, until then (see session_open's `confirmed` result).
Session session_new_responder(std::uint32_t local_index, std::uint32_t remote_index, const Key32& send_key,
                              const Key32& recv_key, Instant now);

inline bool session_can_seal(const Session& s) {
  return s.state.kind == SessionState::Kind::Established || s.state.kind == SessionState::Kind::Rekeying;
}

// Appends header, sealed payload and tag to `out`; returns (offset, length)
// of the packet in `out`. On failure `out` is unchanged.
std::expected<std::pair<std::size_t, std::size_t>, std::string> session_seal(Session& s, PacketType type,
                                                                             std::uint8_t flags,
                                                                             std::span<const std::uint8_t> payload,
                                                                             Instant now,
                                                                             std::vector<std::uint8_t>& out);

std::expected<std::vector<std::uint8_t>, std::string> session_seal_to_vec(Session& s, PacketType type,
                                                                          std::uint8_t flags,
                                                                          std::span<const std::uint8_t> payload,
                                                                          Instant now);

struct Opened {
  PacketType type;
  std::uint8_t flags;
  // True when this packet moved the session from ResponseSent to Established:
  // the peer holds the keys, so the session may now be used for sending and
  // the packet's source may be learned as the peer's endpoint.
  bool confirmed;
};

// Checks and decrypts one packet; the plaintext is appended to `out`. On
// failure `out` is empty, the named counter is raised and nothing else in
// the session changes.
std::expected<Opened, std::string> session_open(Session& s, std::span<const std::uint8_t> packet, Instant now,
                                                std::vector<std::uint8_t>& out);

std::expected<std::pair<Opened, std::vector<std::uint8_t>>, std::string> session_open_to_vec(
    Session& s, std::span<const std::uint8_t> packet, Instant now);

}  // namespace qf::mesh0
