/*
 * Turns one configured peer into its parsed form: static key, overlay IPv4 address and up to two
 * underlay addresses. endpoint_candidates orders and parses the two endpoint texts,
 * candidates_routable keeps those this host can route to, and peer_parse takes the first two
 * survivors as the dial pair. Any malformed field fails the whole peer with a text naming the
 * node.
 */
#include "mesh0/engine/engine_peer_parse.hpp"

#include "mesh0/engine/engine_deps.hpp"
#include "mesh0/base/ipv4_text.hpp"
#include "mesh0/base/text.hpp"
#include "platform/route_probe.hpp"

#include <fmt/format.h>

namespace qf::mesh0 {
namespace {

// Only exactly "v6" or "V6" matches; the caller trims first, and anything else keeps IPv4 first.
bool is_v6_family(std::string_view f) { return f.size() == 2 && (f[0] == 'v' || f[0] == 'V') && f[1] == '6'; }

}  // namespace

std::expected<std::vector<DialCandidate>, std::string> endpoint_candidates(std::string_view endpoint,
                                                                           std::string_view endpoint_v6,
                                                                           std::string_view dial_family) {
  std::pair<std::string_view, std::string_view> order[2] = {{trim_ascii(endpoint), "IPv4"},
                                                            {trim_ascii(endpoint_v6), "IPv6"}};
  // Example: dial_family "V6" with both endpoints set gives the order [IPv6, IPv4].
  if (is_v6_family(trim_ascii(dial_family))) std::swap(order[0], order[1]);
  std::vector<DialCandidate> out;
  for (auto [text, label] : order) {
    if (text.empty()) continue;
    auto a = platform::sockaddr_parse(text);
    // One malformed non-empty endpoint fails the whole list, even when the other one is valid.
    if (!a) return std::unexpected(fmt::format("{} 端点「{}」不合法:invalid socket address syntax", label, text));
    out.push_back({*a, label});
  }
  return out;
}

std::vector<DialCandidate> candidates_routable(std::vector<DialCandidate> list) {
  std::vector<DialCandidate> kept;
  for (const auto& c : list)
    if (platform::udp_route_exists(c.addr)) kept.push_back(c);
  // When no candidate is routable the full list is kept, so a peer never loses its addresses for
  // lack of a route; an empty input stays empty.
  return kept.empty() ? list : kept;
}

std::expected<ParsedPeer, std::string> peer_parse(const UnderlayPeer& p) {
  ParsedPeer out;
  auto key = key_parse(p.public_key);
  if (!key) return std::unexpected(fmt::format("对端 {} 的公钥不合法:{}", p.node_id, session_error_text(key.error())));
  out.public_key = *key;
  auto vtep = ipv4_parse(p.vtep_ip);
  if (!vtep)
    return std::unexpected(fmt::format("对端 {} 的 vtep_ip「{}」不合法:{}", p.node_id, p.vtep_ip, vtep.error()));
  out.vtep_ip = *vtep;
  auto cands = endpoint_candidates(p.endpoint, p.endpoint_v6, p.dial_family);
  if (!cands) return std::unexpected(fmt::format("对端 {} 的{}", p.node_id, cands.error()));
  auto routable = candidates_routable(std::move(*cands));
  // With both endpoint texts empty, first and second both stay unset.
  if (routable.size() > 0) out.first = routable[0].addr;
  if (routable.size() > 1) out.second = routable[1].addr;
  return out;
}

}  // namespace qf::mesh0
