/*
 * Builds and checks stateless Retry tokens with ngtcp2's crypto helpers, sealed under a 32-byte
 * secret drawn when the object is made. check verifies only tokens that start with the Retry magic
 * byte and reports the others as None. answer draws a fresh connection id for this endpoint and
 * seals a token binding the dialler's address and first connection id. It then writes the Retry
 * packet into a buffer sized for the largest case and trims it to the written length.
 */
#include "mesh0/quic/quic_retry.hpp"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto.h>

namespace qf::mesh0 {
namespace {

// The long-header Retry packet: first byte, version, both connection ids
// with their lengths, the token and the 16-byte integrity tag.
constexpr std::size_t kRetryPacketMax = 1 + 4 + 2 * (1 + NGTCP2_MAX_CIDLEN) + NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN + 16;

// ngtcp2 takes the address as its own sockaddr type, so the raw bytes are viewed as one, with the
// length passed separately.
const ngtcp2_sockaddr* sa(const platform::RawSockAddr& a) { return static_cast<const ngtcp2_sockaddr*>(a.data()); }

}  // namespace

// Each instance has its own secret, so a token issued by one QuicRetry never verifies at another.
QuicRetry::QuicRetry() { (void)gnutls_rnd(GNUTLS_RND_KEY, secret_.data(), secret_.size()); }

QuicRetry::Check QuicRetry::check(const ngtcp2_pkt_hd& hd, const platform::RawSockAddr& from, QuicTime now) const {
  Check out;
  if (hd.token.len == 0 || hd.token.base[0] != NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) return out;  // no Retry token
  const int rv =
      ngtcp2_crypto_verify_retry_token(&out.odcid, hd.token.base, hd.token.len, secret_.data(), secret_.size(),
                                       hd.version, sa(from), from.len, &hd.dcid, kQuicRetryTokenLife, now);
  // Invalid covers a token sealed for another address or connection id, or one older than
  // kQuicRetryTokenLife.
  out.token = rv == 0 ? Token::Valid : Token::Invalid;
  return out;
}

std::vector<std::uint8_t> QuicRetry::answer(const ngtcp2_pkt_hd& hd, const platform::RawSockAddr& from,
                                            QuicTime now) const {
  ngtcp2_cid scid{};
  scid.datalen = kQuicCidLen;
  (void)gnutls_rnd(GNUTLS_RND_NONCE, scid.data, scid.datalen);
  std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token{};
  const auto tokenlen = ngtcp2_crypto_generate_retry_token(token.data(), secret_.data(), secret_.size(), hd.version,
                                                           sa(from), from.len, &scid, &hd.dcid, now);
  // A failure to seal the token or write the packet yields an empty packet.
  if (tokenlen < 0) return {};
  std::vector<std::uint8_t> pkt(kRetryPacketMax);
  const auto n = ngtcp2_crypto_write_retry(pkt.data(), pkt.size(), hd.version, &hd.scid, &scid, &hd.dcid, token.data(),
                                           static_cast<std::size_t>(tokenlen));
  if (n < 0) return {};
  pkt.resize(static_cast<std::size_t>(n));
  return pkt;
}

}  // namespace qf::mesh0
