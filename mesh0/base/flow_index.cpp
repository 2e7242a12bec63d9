/*
 * Keeps a zero-initialised u32 slot for each thread and hashes IPv4 headers into flow numbers with
 * 32-bit FNV-1a.
 */
#include "mesh0/base/flow_index.hpp"

namespace qf::mesh0 {
namespace {

constexpr std::uint32_t kFnvBasis = 0x811C9DC5, kFnvPrime = 16777619;

std::uint32_t fnv1a(std::uint32_t h, std::span<const std::uint8_t> bytes) {
  for (std::uint8_t b : bytes) h = (h ^ b) * kFnvPrime;
  return h;
}

}  // namespace

std::uint32_t& flow_index_slot() {
  thread_local std::uint32_t slot = 0;
  return slot;
}

std::uint32_t flow_hash(std::span<const std::uint8_t> p) {
  if (p.size() < 20) return 0;
  std::uint32_t h = fnv1a(kFnvBasis, p.subspan(12, 8));
  h = fnv1a(h, p.subspan(9, 1));
  // The low nibble gives the header length in 32-bit words (5 gives 20 bytes); ports are hashed
  // only when four bytes past the header exist.
  const std::size_t ihl = std::size_t(p[0] & 0x0F) * 4;
  if ((p[9] == 6 || p[9] == 17) && p.size() >= ihl + 4) h = fnv1a(h, p.subspan(ihl, 4));
  return h;
}

}  // namespace qf::mesh0
