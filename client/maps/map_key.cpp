#include "client/maps/map_key.hpp"

namespace qf::client {

namespace {
constexpr std::uint8_t kIpProtoTcp = 6;
constexpr std::uint8_t kSyn = 0x02;
constexpr std::uint8_t kAck = 0x10;
constexpr std::size_t kIpv4MinHeader = 20;
constexpr std::size_t kTcpMinHeader = 20;
}  // namespace

std::optional<MapKey> syn_key(std::span<const std::uint8_t> p) {
  if (p.size() < kIpv4MinHeader) return std::nullopt;
  std::size_t h = std::size_t{p[0] & 0x0Fu} * 4;
  std::size_t t = std::size_t{p[2]} << 8 | p[3];
  if (h < kIpv4MinHeader || h > p.size() || t < h || t > p.size()) return std::nullopt;
  if (p[9] != kIpProtoTcp || t - h < kTcpMinHeader) return std::nullopt;
  auto tcp = p.subspan(h, t - h);
  std::size_t d = static_cast<std::size_t>(tcp[12] >> 4) * 4;
  if (d < kTcpMinHeader || d > tcp.size()) return std::nullopt;
  if ((tcp[13] & kSyn) == 0 || (tcp[13] & kAck) != 0) return std::nullopt;
  std::uint32_t dst = std::uint32_t{p[16]} << 24 | std::uint32_t{p[17]} << 16 | std::uint32_t{p[18]} << 8 | p[19];
  return MapKey{dst, static_cast<std::uint16_t>(tcp[2] << 8 | tcp[3])};
}

}  // namespace qf::client
