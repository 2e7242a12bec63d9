/*
 * Builds relay packets, a 16-byte header followed by an inner mesh0 packet, and parses that header
 * on receipt. Both use the same layout: version, kind, hops and a reserved byte, then VNI, source
 * and destination as big-endian u32. Failures are RelayError values carrying up to three numbers;
 * relay_error_debug formats them per kind. relay_inner_valid is a separate, shallow check of an
 * inner packet's size and header.
 */
#include "mesh0/wire/relay_header.hpp"

#include <fmt/format.h>

#include "mesh0/base/byte_order.hpp"
#include "mesh0/wire/wire.hpp"

namespace qf::mesh0 {

// Each kind prints only the fields it fills, so a caller must set a, b, c or text to match the
// kind.
std::string relay_error_debug(const RelayError& e) {
  using K = RelayError::Kind;
  switch (e.kind) {
    case K::BadBindAddr: return fmt::format("BadBindAddr({})", e.text);
    case K::TooShort: return fmt::format("TooShort({})", e.a);
    case K::BadVersion: return fmt::format("BadVersion({})", e.a);
    case K::BadKind: return fmt::format("BadKind({})", e.a);
    case K::VniOutOfRange: return fmt::format("VniOutOfRange({})", e.a);
    case K::PayloadTooShort: return fmt::format("PayloadTooShort {{ got: {}, min: {} }}", e.a, e.b);
    case K::PayloadTooLarge: return fmt::format("PayloadTooLarge {{ got: {}, max: {} }}", e.a, e.b);
    case K::HopsExhausted: return "HopsExhausted";
    case K::HopsTooMany: return fmt::format("HopsTooMany {{ got: {}, max: {} }}", e.a, e.b);
    case K::SelfLoop: return fmt::format("SelfLoop({})", e.a);
    case K::SrcEqualsDst: return fmt::format("SrcEqualsDst({})", e.a);
    case K::IdentityMismatch: return fmt::format("IdentityMismatch {{ claimed: {}, authenticated: {} }}", e.a, e.b);
    case K::NoBinding: return fmt::format("NoBinding {{ vni: {}, node: {} }}", e.a, e.b);
    case K::QuotaExceeded: return fmt::format("QuotaExceeded {{ vni: {}, used: {}, limit: {} }}", e.a, e.b, e.c);
    case K::NotData: return fmt::format("NotData({})", e.a);
    case K::TooManyBindings: return fmt::format("TooManyBindings {{ node: {}, max: {} }}", e.a, e.b);
  }
  return "RelayError";
}

namespace {
// Valid VNIs are 1..0xFFFFFF: 0 and anything wider than 24 bits fail.
bool vni_valid(std::uint32_t vni) { return vni >= 1 && vni <= kVniMax; }
}  // namespace

std::expected<std::vector<std::uint8_t>, RelayError> relay_header_build(std::uint32_t vni, std::uint32_t source,
                                                                        std::uint32_t destination,
                                                                        std::span<const std::uint8_t> inner) {
  using K = RelayError::Kind;
  // Checks the VNI first, then the inner length 32..9216; a 20-byte inner gives PayloadTooShort
  // with got 20 and min 32.
  if (!vni_valid(vni)) return std::unexpected(RelayError{K::VniOutOfRange, vni});
  if (inner.size() < kRelayInnerMin)
    return std::unexpected(RelayError{K::PayloadTooShort, inner.size(), kRelayInnerMin});
  if (inner.size() > kRelayInnerMax)
    return std::unexpected(RelayError{K::PayloadTooLarge, inner.size(), kRelayInnerMax});
  // The output is exactly 16 bytes longer than the inner packet, which is copied unchanged from
  // byte 16.
  std::vector<std::uint8_t> out(kRelayHeaderLen + inner.size());
  out[0] = kRelayVersion;
  out[1] = static_cast<std::uint8_t>(RelayKind::Data);
  out[2] = 1;
  out[3] = 0;
  store_be32(out.data() + 4, vni);
  store_be32(out.data() + 8, source);
  store_be32(out.data() + 12, destination);
  std::copy(inner.begin(), inner.end(), out.begin() + kRelayHeaderLen);
  return out;
}

std::expected<RelayHeader, RelayError> relay_header_parse(std::span<const std::uint8_t> p) {
  using K = RelayError::Kind;
  // Checks length, then version, then kind. Only codes 1-4 are accepted, so casting to RelayKind
  // always yields a named kind.
  if (p.size() < kRelayHeaderLen) return std::unexpected(RelayError{K::TooShort, p.size()});
  if (p[0] != kRelayVersion) return std::unexpected(RelayError{K::BadVersion, p[0]});
  if (p[1] < 1 || p[1] > 4) return std::unexpected(RelayError{K::BadKind, p[1]});
  std::uint32_t vni = load_be32(p.data() + 4);
  if (!vni_valid(vni)) return std::unexpected(RelayError{K::VniOutOfRange, vni});
  // Hops, source and destination are returned unchecked, and the payload length is not checked
  // here.
  return RelayHeader{static_cast<RelayKind>(p[1]), p[2], vni, load_be32(p.data() + 8), load_be32(p.data() + 12)};
}

// At least 32 bytes (an empty sealed body) and a header that header_parse accepts. The receiver
// index is not compared with anything.
bool relay_inner_valid(std::span<const std::uint8_t> inner) {
  return inner.size() >= kMinSealedLen && header_peek(inner).has_value();
}

}  // namespace qf::mesh0
