#include "client/maps/map_key.hpp"

#include "client/tcpip/interface.hpp"
#include "client/tcpip/wire.hpp"

namespace qf::client {

namespace {
constexpr std::uint8_t kIpProtoTcp = 6;
constexpr std::uint8_t kSynFlag = 0x02;
constexpr std::uint8_t kAckFlag = 0x10;
constexpr std::size_t kIpv4MinHeader = 20;
constexpr std::size_t kTcpMinHeader = 20;

// The header lengths fit and the flags open a connection.
bool shaped_as_syn(std::span<const std::uint8_t> p) {
  if (p.size() < kIpv4MinHeader) return false;
  std::size_t h = std::size_t{p[0] & 0x0Fu} * 4;
  std::size_t t = std::size_t{p[2]} << 8 | p[3];
  if (h < kIpv4MinHeader || h > p.size() || t < h || t > p.size()) return false;
  if (p[9] != kIpProtoTcp || t - h < kTcpMinHeader) return false;
  auto tcp = p.subspan(h, t - h);
  std::size_t d = static_cast<std::size_t>(tcp[12] >> 4) * 4;
  if (d < kTcpMinHeader || d > tcp.size()) return false;
  return (tcp[13] & kSynFlag) != 0 && (tcp[13] & kAckFlag) == 0;
}
}  // namespace

ClassifiedSyn classify_syn(std::span<const std::uint8_t> p, const tcpip::Interface& iface) {
  if (!shaped_as_syn(p)) return {};
  auto parsed = tcpip::parse_packet(p);
  const auto& s = parsed.seg;
  // The interface drops a SYN to an address it never takes (its subnet's
  // broadcast address, say, though a rule covers it); a listener ignores a
  // SYN that carries a reset.
  if (parsed.drop != tcpip::Drop::kNone || !tcpip::endpoints_usable(s) || !iface.is_ours(s.dst) || s.has(tcpip::kRst))
    return {SynClass::kCorrupt, {}};
  return {SynClass::kOpening, SynInfo{MapKey{s.dst, s.dport}, s.src, s.sport}};
}

}  // namespace qf::client
