#pragma once
// The bytes of one stream an accepted connection keeps for the engine until
// the peer's self-report names it. They are kept in order in chunks of
// kChunk bytes (the last one grows as bytes come), so that they cost their
// own size and less than one chunk besides, however small the frames they
// came in.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qf::mesh0 {

class HeldStreamBytes {
 public:
  static constexpr std::size_t kChunk = 16 * 1024;

  void append(std::span<const std::uint8_t> data);
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Takes the bytes out, in order, in chunks of at most kChunk bytes.
  std::vector<std::vector<std::uint8_t>> take();

 private:
  std::vector<std::vector<std::uint8_t>> chunks_;
  std::size_t size_ = 0;
};

}  // namespace qf::mesh0
