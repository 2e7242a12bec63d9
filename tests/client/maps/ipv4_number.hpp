#pragma once
// An IPv4 address as the host-order number the mapping tables hold.

#include <cstdint>

namespace qf::client {

constexpr std::uint32_t ip(int a, int b, int c, int d) {
  return std::uint32_t(a) << 24 | std::uint32_t(b) << 16 | std::uint32_t(c) << 8 | std::uint32_t(d);
}

}  // namespace qf::client
