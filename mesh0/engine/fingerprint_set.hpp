#pragma once
// A set of 64-bit fingerprints (open addressing, linear probing, 8 bytes a
// slot, at most 7/8 of the slots in use). The values must already be uniform
// (keyed hashes): their high bits pick the slot, so the table holds them in
// the order of their values.
//
// Growing never stops the caller for long: a table half as large again is
// filled a few entries per insertion while the old one drains in slot order,
// and both are read until it is empty. The slots live in chunks that are
// allocated when first written and released as the draining passes them;
// since the order is the same in both tables, the new table's chunks fill
// about as fast as the old one's are released: growth never holds two whole
// tables, and the slots cost 9 to 14 bytes an entry at every point.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace qf::mesh0 {

class FingerprintSet {
 public:
  bool contains(std::uint64_t f) const;
  // False when it was already there.
  bool insert(std::uint64_t f);
  void erase(std::uint64_t f);
  std::size_t size() const { return used_; }
  // Entries the last insert moved from the draining table (at most
  // kMovesPerInsert), and the bytes the slots take now.
  std::size_t last_moves() const { return last_moves_; }
  std::size_t bytes() const;

  // Enough that a table that was 7/8 full is done draining while the values
  // inserted into its undrained part during the draining leave it below 15/16.
  static constexpr std::size_t kMovesPerInsert = 16;

 private:
  struct FreeChunk {
    void operator()(std::uint64_t* p) const;
  };
  using Chunk = std::unique_ptr<std::uint64_t[], FreeChunk>;

  // One table, 0 marking a free slot.
  class Table {
   public:
    explicit Table(std::size_t slots = 0);
    std::size_t slots() const { return slots_; }
    std::uint64_t at(std::size_t i) const;
    void set(std::size_t i, std::uint64_t v);
    std::size_t home(std::uint64_t v) const { return static_cast<std::size_t>(mul_high(v, slots_)); }
    std::size_t next(std::size_t i) const { return i + 1 == slots_ ? 0 : i + 1; }
    std::size_t find_slot(std::uint64_t v) const;  // its slot, or the free slot where it would go
    bool has(std::uint64_t v) const { return slots_ != 0 && at(find_slot(v)) != 0; }
    void put(std::uint64_t v) { set(find_slot(v), v); }
    void erase_at(std::size_t hole);       // backward-shift deletion
    void release_below(std::size_t slot);  // chunks wholly before `slot` are never used again
    std::size_t bytes() const;

   private:
    std::size_t slots_ = 0;
    std::size_t chunk_slots_ = 0;
    std::vector<Chunk> chunks_;  // null: not written yet, or released (all free)
  };

  // The high 64 bits of a * b: the slot of `a` among `b` slots.
  static constexpr std::uint64_t mul_high(std::uint64_t a, std::uint64_t b) {
    const std::uint64_t a_lo = a & 0xFFFFFFFFu, a_hi = a >> 32, b_lo = b & 0xFFFFFFFFu, b_hi = b >> 32;
    const std::uint64_t mid = (a_lo * b_lo >> 32) + (a_hi * b_lo & 0xFFFFFFFFu) + (a_lo * b_hi & 0xFFFFFFFFu);
    return a_hi * b_hi + (a_hi * b_lo >> 32) + (a_lo * b_hi >> 32) + (mid >> 32);
  }
  // 0 marks a free slot, so the fingerprint 0 is kept as 1.
  static std::uint64_t stored(std::uint64_t f) { return f == 0 ? 1 : f; }
  void grow();
  void drain(std::size_t budget);

  Table cur_;
  Table old_;               // draining into cur_ while it has slots
  std::size_t cursor_ = 0;  // slots of old_ before this are free
  std::size_t old_used_ = 0;
  std::size_t used_ = 0;
  std::size_t last_moves_ = 0;
};

}  // namespace qf::mesh0
