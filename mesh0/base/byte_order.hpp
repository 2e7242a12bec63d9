// Big-endian loads and stores for the mesh0 wire.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qf::mesh0 {

// Each byte is promoted to int before shifting, so p[0] << 8 keeps its bits; the cast then keeps
// the low 16.
inline std::uint16_t load_be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
inline std::uint32_t load_be32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}
// The first four bytes form the high half: 00 00 00 01 00 00 00 02 loads as 0x0000000100000002.
inline std::uint64_t load_be64(const std::uint8_t* p) { return std::uint64_t(load_be32(p)) << 32 | load_be32(p + 4); }
inline void store_be16(std::uint8_t* p, std::uint16_t v) {
  p[0] = std::uint8_t(v >> 8);
  p[1] = std::uint8_t(v);
}
inline void store_be32(std::uint8_t* p, std::uint32_t v) {
  // Byte i takes shift 24 - 8i, so p[0] gets bits 31..24 and p[3] bits 7..0.
  for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (24 - 8 * i));
}
inline void store_be64(std::uint8_t* p, std::uint64_t v) {
  store_be32(p, std::uint32_t(v >> 32));
  store_be32(p + 4, std::uint32_t(v));
}

}  // namespace qf::mesh0
