#pragma once
// Content-defined chunking: FastCDC (2020) with normalized chunking level 1.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qf::mesh0 {

struct FastCdcSizes {
  std::size_t min = 64;
  std::size_t avg = 256;  // a power of two
  std::size_t max = 1024;
};

// Length of the first chunk of `data` (0 only for empty data).
std::size_t fastcdc_cut(std::span<const std::uint8_t> data, const FastCdcSizes& sizes);

// Cuts `data` into consecutive non-empty chunks.
std::vector<std::span<const std::uint8_t>> fastcdc_chunks(std::span<const std::uint8_t> data,
                                                          const FastCdcSizes& sizes = {});

}  // namespace qf::mesh0
