/*
 * Builds and reads the small fixed bodies carried inside sealed packets: lane announcements, QUIC
 * announcements and path-MTU probes. Each encoder writes a zero-filled array of exact size with
 * the version byte first. Each parser returns nothing unless the length and version match exactly
 * and its field checks pass. MTU probe bodies are sized so the whole underlay IP packet reaches
 * the probed size.
 */
#include "mesh0/wire/announce.hpp"

#include <algorithm>

#include "mesh0/base/byte_order.hpp"
#include "mesh0/wire/wire.hpp"

namespace qf::mesh0 {

// Layout: version, lane count, then the port big-endian in bytes 2-3; bytes 4-7 stay zero.
std::array<std::uint8_t, kLaneAnnounceLen> lane_announce_encode(const LaneAnnounce& a) {
  std::array<std::uint8_t, kLaneAnnounceLen> out{};
  out[0] = kLaneAnnounceVersion;
  out[1] = a.lanes;
  store_be16(out.data() + 2, a.port);
  return out;
}

std::optional<LaneAnnounce> lane_announce_parse(std::span<const std::uint8_t> b) {
  // Lanes 0 are rejected and 9 becomes 4. Bytes 4-7 are not inspected.
  if (b.size() != kLaneAnnounceLen || b[0] != kLaneAnnounceVersion || b[1] < 1) return std::nullopt;
  return LaneAnnounce{std::min(b[1], kMaxLanes), load_be16(b.data() + 2)};
}

// Layout: version, port at bytes 1-2, mode at byte 3, the 32-byte fingerprint at 4-35.
std::array<std::uint8_t, kQuicAnnounceLen> quic_announce_encode(const QuicAnnounce& a) {
  std::array<std::uint8_t, kQuicAnnounceLen> out{};
  out[0] = kQuicAnnounceVersion;
  store_be16(out.data() + 1, a.port);
  out[3] = a.mode;
  std::copy(a.fingerprint.begin(), a.fingerprint.end(), out.begin() + 4);
  return out;
}

std::optional<QuicAnnounce> quic_announce_parse(std::span<const std::uint8_t> b) {
  if (b.size() != kQuicAnnounceLen || b[0] != kQuicAnnounceVersion) return std::nullopt;
  QuicAnnounce a;
  a.port = load_be16(b.data() + 1);
  a.mode = b[3];
  if (a.port == 0 || (a.mode != kQuicModeFast && a.mode != kQuicModeReliable)) return std::nullopt;
  std::copy(b.begin() + 4, b.end(), a.fingerprint.begin());
  return a;
}

// IPv4 without camouflage gives 20+8+16+16 = 60; IPv6 with it gives 40+8+16+16+19 = 99.
std::size_t mtu_probe_overhead(bool ipv6, bool obfs_on) {
  return (ipv6 ? 40 : 20) + 8 + kHeaderLen + kTagLen + (obfs_on ? kObfsHeaderLen : 0);
}

std::vector<std::uint8_t> mtu_probe_body(std::uint32_t probed_size, std::size_t overhead) {
  // With size 1400 and overhead 60 the body is 1340 bytes. A size at or below the overhead still
  // yields the 4-byte minimum body.
  std::size_t len = probed_size > overhead ? probed_size - overhead : 0;
  std::vector<std::uint8_t> body(std::max(len, kMtuProbeMinBody), 0);
  store_be32(body.data(), probed_size);
  return body;
}

std::optional<std::uint32_t> mtu_probe_size(std::span<const std::uint8_t> body) {
  if (body.size() < kMtuProbeMinBody) return std::nullopt;
  return load_be32(body.data());
}

}  // namespace qf::mesh0
