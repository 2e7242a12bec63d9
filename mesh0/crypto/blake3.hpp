// BLAKE3 in hash mode: a small portable implementation (no SIMD), enough for
// connection ids and content tags. Streaming: update() any number of times,
// then finalize() once for any output length.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace qf::mesh0 {

inline constexpr std::size_t kBlake3OutLen = 32;
inline constexpr std::size_t kBlake3BlockLen = 64;
inline constexpr std::size_t kBlake3ChunkLen = 1024;

using Blake3Digest = std::array<std::uint8_t, kBlake3OutLen>;

class Blake3 {
 public:
  Blake3();

  void update(std::span<const std::uint8_t> data);
  void update(std::string_view text);

  // Writes out.size() bytes of output (32 is the standard digest). May be
  // called more than once; the hasher state is not changed.
  void finalize(std::span<std::uint8_t> out) const;
  Blake3Digest finalize() const;

 private:
  struct ChunkState {
    std::array<std::uint32_t, 8> cv;
    std::uint64_t counter = 0;
    std::array<std::uint8_t, kBlake3BlockLen> block{};
    std::uint8_t block_len = 0;
    std::uint8_t blocks_compressed = 0;

    std::size_t len() const;
    std::uint32_t start_flag() const;
  };
  struct Output {
    std::array<std::uint32_t, 8> cv;
    std::array<std::uint32_t, 16> block_words;
    std::uint64_t counter;
    std::uint32_t block_len;
    std::uint32_t flags;
  };

  void chunk_update(std::span<const std::uint8_t> data);
  Output chunk_output() const;
  void push_cv(std::array<std::uint32_t, 8> cv, std::uint64_t total_chunks);

  ChunkState chunk_;
  std::array<std::array<std::uint32_t, 8>, 54> stack_{};
  std::uint8_t stack_len_ = 0;
};

// One-shot hash of a byte string.
Blake3Digest blake3_hash(std::span<const std::uint8_t> data);

}  // namespace qf::mesh0
