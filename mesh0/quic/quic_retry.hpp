#pragma once
// Stateless address validation for incoming connections: an Initial without
// a token is answered by a Retry packet whose token (sealed with a secret of
// this endpoint) names the dialler's address and its first connection id.
// A dialler that really sends from its address returns the token in its next
// Initial; the QUIC library of a dialler follows a Retry by itself. Nothing
// is kept per Retry, so a flood of Initials costs one small packet each.

#include <ngtcp2/ngtcp2.h>

#include <array>
#include <cstdint>
#include <vector>

#include "mesh0/quic/quic_conn.hpp"
#include "platform/quic_io.hpp"

namespace qf::mesh0 {

// How long a Retry token stays good: one round trip is all a dialler needs.
inline constexpr std::uint64_t kQuicRetryTokenLife = 10 * NGTCP2_SECONDS;

class QuicRetry {
 public:
  enum class Token : std::uint8_t { None, Valid, Invalid };
  struct Check {
    Token token = Token::None;
    ngtcp2_cid odcid{};  // the dialler's first connection id, when Valid
  };

  QuicRetry();  // a fresh secret

  // What the token of an Initial `ngtcp2_accept` took says about `from`.
  Check check(const ngtcp2_pkt_hd& hd, const platform::RawSockAddr& from, QuicTime now) const;
  // The Retry packet answering that Initial; empty when none could be built.
  std::vector<std::uint8_t> answer(const ngtcp2_pkt_hd& hd, const platform::RawSockAddr& from, QuicTime now) const;

 private:
  std::array<std::uint8_t, 32> secret_{};
};

}  // namespace qf::mesh0
