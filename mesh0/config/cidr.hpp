#pragma once
// IPv4 networks in CIDR text form ("10.0.0.0/24").

#include <cstdint>
#include <optional>
#include <string_view>

namespace qf::mesh0 {

struct Cidr {
  std::uint32_t network = 0;  // host order, bits beyond the prefix cleared
  std::uint8_t prefix = 0;    // 0-32
};

// The mask of a prefix length (0 gives 0).
constexpr std::uint32_t prefix_mask(unsigned prefix) { return prefix == 0 ? 0u : ~std::uint32_t{0} << (32 - prefix); }

// Cut at the first "/": a trimmed IPv4 text, then a trimmed decimal 0-32
// (optional "+"). Host bits are accepted and cleared.
std::optional<Cidr> cidr_parse(std::string_view text);

// The address text (untrimmed IPv4) lies in the network.
bool cidr_contains(std::string_view addr, std::string_view cidr);

// The two networks share their first min(prefix) bits.
bool cidr_overlap(std::string_view a, std::string_view b);

}  // namespace qf::mesh0
