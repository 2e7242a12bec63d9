/*
 * Parses IPv4 CIDR text into a masked network and prefix, then tests an address for membership or
 * two networks for overlap.
 */
#include "mesh0/config/cidr.hpp"

#include "mesh0/base/text.hpp"

#include <algorithm>

namespace qf::mesh0 {

std::optional<Cidr> cidr_parse(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto addr = ipv4_parse(trim(text.substr(0, slash)));
  // Values up to 255 are parsed and anything above 32 is then rejected.
  auto prefix = decimal_parse(trim(text.substr(slash + 1)), 255);
  if (!addr || !prefix || *prefix > 32) return std::nullopt;
  return Cidr{*addr & prefix_mask(*prefix), static_cast<std::uint8_t>(*prefix)};
}

bool cidr_contains(std::string_view addr, std::string_view cidr) {
  auto ip = ipv4_parse(addr);
  auto net = cidr_parse(cidr);
  if (!ip || !net) return false;
  return (*ip & prefix_mask(net->prefix)) == net->network;
}

bool cidr_overlap(std::string_view a, std::string_view b) {
  auto na = cidr_parse(a);
  auto nb = cidr_parse(b);
  if (!na || !nb) return false;
  std::uint32_t mask = prefix_mask(std::min(na->prefix, nb->prefix));
  return (na->network & mask) == (nb->network & mask);
}

}  // namespace qf::mesh0
