// What a stranger's first packet makes the QUIC endpoint do before it keeps
// any state: the packet is taken as an Initial; its token, whatever its
// bytes, must never pass as a Retry token; the Retry that answers it carries
// a token that passes for exactly that address and names the packet's first
// connection id.
#include <ngtcp2/ngtcp2.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_check.hpp"
#include "mesh0/quic/quic_retry.hpp"

using namespace qf::mesh0;

namespace {

// The token of a Retry packet: after the first byte, the version and both
// connection ids with their lengths, before the 16-byte integrity tag.
std::vector<std::uint8_t> retry_token(const std::vector<std::uint8_t>& pkt, ngtcp2_cid& scid) {
  std::size_t at = 5;
  if (pkt.size() < at + 1) return {};
  at += 1 + pkt[at];
  if (pkt.size() < at + 1) return {};
  const std::size_t scidlen = pkt[at];
  if (pkt.size() < at + 1 + scidlen + 16) return {};
  ngtcp2_cid_init(&scid, pkt.data() + at + 1, scidlen);
  at += 1 + scidlen;
  return {pkt.begin() + static_cast<std::ptrdiff_t>(at), pkt.end() - 16};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const QuicRetry retry;
  ngtcp2_pkt_hd hd{};
  if (ngtcp2_accept(&hd, data, size) != 0) return 0;
  const auto from = qf::platform::raw_sockaddr(qf::platform::SockAddr::v4({10, 0, 0, 1}, 4000));
  const auto other = qf::platform::raw_sockaddr(qf::platform::SockAddr::v4({10, 0, 0, 2}, 4000));
  const QuicTime now = 1'000'000'000'000;
  QF_FUZZ_CHECK(retry.check(hd, from, now).token != QuicRetry::Token::Valid);

  const auto pkt = retry.answer(hd, from, now);
  if (pkt.empty()) return 0;
  ngtcp2_version_cid vc{};
  QF_FUZZ_CHECK(ngtcp2_pkt_decode_version_cid(&vc, pkt.data(), pkt.size(), 0) == 0);
  QF_FUZZ_CHECK(vc.dcidlen == hd.scid.datalen && std::memcmp(vc.dcid, hd.scid.data, vc.dcidlen) == 0);
  ngtcp2_pkt_hd next = hd;  // the dialler's next Initial
  auto token = retry_token(pkt, next.dcid);
  QF_FUZZ_CHECK(!token.empty());
  next.token = {token.data(), token.size()};
  const auto ok = retry.check(next, from, now + 1);
  QF_FUZZ_CHECK(ok.token == QuicRetry::Token::Valid);
  QF_FUZZ_CHECK(ngtcp2_cid_eq(&ok.odcid, &hd.dcid));
  QF_FUZZ_CHECK(retry.check(next, other, now + 1).token == QuicRetry::Token::Invalid);
  QF_FUZZ_CHECK(retry.check(next, from, now + kQuicRetryTokenLife + 1).token == QuicRetry::Token::Invalid);
  return 0;
}
