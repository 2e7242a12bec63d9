// mesh0 packet header and the plain bodies: relay header, retransmission
// data and acknowledgement frames, lane and QUIC announcements, path-MTU
// probe sizes. The first byte picks the parser, the rest is its input.
// Whatever parses re-encodes to the bytes it was read from.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>

#include "fuzz/fuzz_check.hpp"
#include "mesh0/wire/announce.hpp"
#include "mesh0/wire/arq_frame.hpp"
#include "mesh0/wire/relay_header.hpp"
#include "mesh0/wire/wire.hpp"

using namespace qf::mesh0;
using Bytes = std::span<const std::uint8_t>;

namespace {

bool same(Bytes a, Bytes b) { return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin()); }

void header(Bytes in) {
  auto h = header_parse(in);
  // Parse and peek of the same bytes must agree on whether a header is there.
  QF_FUZZ_CHECK(h.has_value() == header_peek(in).has_value());
  if (!h) {
    QF_FUZZ_CHECK(!header_parse_failure_text(h.error()).empty());
    return;
  }
  // Only the first kHeaderLen input bytes are compared, so whatever follows the header stays out
  // of the round trip.
  std::uint8_t out[kHeaderLen];
  header_write(out, *h);
  QF_FUZZ_CHECK(same(out, in.first(kHeaderLen)));
}

void relay(Bytes in) {
  auto h = relay_header_parse(in);
  if (!h) {
    QF_FUZZ_CHECK(!relay_error_debug(h.error()).empty());
    return;
  }
  QF_FUZZ_CHECK(h->vni <= kVniMax);
  const Bytes inner = in.subspan(kRelayHeaderLen);
  (void)relay_inner_valid(inner);
  // The builder takes only vni, source, destination and inner, so only a Data header with one hop
  // and a zero byte 3 can be rebuilt; other relay headers stop after the vni check.
  if (h->kind != RelayKind::Data || h->hops != 1 || in[3] != 0) return;
  auto built = relay_header_build(h->vni, h->source, h->destination, inner);
  const bool inner_fits = inner.size() >= kRelayInnerMin && inner.size() <= kRelayInnerMax;
  // Building must succeed exactly when the inner length lies within kRelayInnerMin and
  // kRelayInnerMax, and must then give back the whole input.
  QF_FUZZ_CHECK(built.has_value() == inner_fits);
  if (built) QF_FUZZ_CHECK(same(*built, in));
}

void arq_data(Bytes in) {
  auto h = arq_data_parse(in);
  if (!h) {
    QF_FUZZ_CHECK(!arq_frame_error_text(h.error()).empty());
    return;
  }
  // A parsed data header always has a non-zero generation, and it rebuilds the whole input
  // together with the bytes past kArqDataHeaderLen.
  QF_FUZZ_CHECK(h->generation != 0);
  QF_FUZZ_CHECK(same(arq_data_body_build(*h, in.subspan(kArqDataHeaderLen)), in));
}

void arq_ack(Bytes in) {
  auto a = arq_ack_parse(in);
  if (!a) {
    QF_FUZZ_CHECK(!arq_frame_error_text(a.error()).empty());
    return;
  }
  QF_FUZZ_CHECK(same(arq_ack_encode(*a), in));
}

void lane(Bytes in) {
  auto a = lane_announce_parse(in);
  if (!a) return;
  QF_FUZZ_CHECK(a->lanes >= 1 && a->lanes <= kMaxLanes);
  // The first four bytes must re-encode only when the second byte is already within kMaxLanes;
  // otherwise only the parsed lane count's range is checked.
  if (in[1] <= kMaxLanes) QF_FUZZ_CHECK(same(Bytes(lane_announce_encode(*a)).first(4), in.first(4)));
}

void quic(Bytes in) {
  auto a = quic_announce_parse(in);
  if (!a) return;
  QF_FUZZ_CHECK(a->port != 0);
  QF_FUZZ_CHECK(same(quic_announce_encode(*a), in));
}

void mtu(Bytes in) {
  auto size = mtu_probe_size(in);
  QF_FUZZ_CHECK(size.has_value() == (in.size() >= kMtuProbeMinBody));
  if (!size) return;
  // An acknowledgement body (the probe's first 4 bytes) names the same size.
  QF_FUZZ_CHECK(mtu_probe_size(in.first(kMtuProbeMinBody)) == size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Bytes in(data + 1, size - 1);
  // The first byte picks one of seven parsers and is not passed on. For example, 9 gives 9 % 7 =
  // 2, which sends the remaining bytes (possibly none) to the data frame parser.
  switch (data[0] % 7) {
    case 0: header(in); break;
    case 1: relay(in); break;
    case 2: arq_data(in); break;
    case 3: arq_ack(in); break;
    case 4: lane(in); break;
    case 5: quic(in); break;
    case 6: mtu(in); break;
  }
  return 0;
}
