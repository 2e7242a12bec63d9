#pragma once
// A set of 64-bit fingerprints in one flat array (open addressing, linear
// probing): 8 bytes a slot, at most half the slots in use. The values must
// already be uniform (keyed hashes): their low bits pick the slot.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qf::mesh0 {

class FingerprintSet {
 public:
  bool contains(std::uint64_t f) const;
  // False when it was already there.
  bool insert(std::uint64_t f);
  void erase(std::uint64_t f);
  std::size_t size() const { return used_; }

 private:
  // 0 marks a free slot, so the fingerprint 0 is kept as 1.
  static std::uint64_t stored(std::uint64_t f) { return f == 0 ? 1 : f; }
  std::size_t home(std::uint64_t v) const { return static_cast<std::size_t>(v) & (slots_.size() - 1); }
  std::size_t find_slot(std::uint64_t v) const;  // its slot, or the free slot where it would go
  void grow();

  std::vector<std::uint64_t> slots_;  // a power of two in size, or empty
  std::size_t used_ = 0;
};

}  // namespace qf::mesh0
