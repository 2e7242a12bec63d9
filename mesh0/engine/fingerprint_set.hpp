#pragma once
// A set of 64-bit fingerprints (open addressing, linear probing, 8 bytes a
// slot, at most 7/8 of the slots in use). The values must already be uniform
// (keyed hashes): their low bits pick the slot.
//
// Growing never stops the caller for long: the table of twice the size is
// filled a few entries per insertion while the old one drains, and both are
// read until it is empty. The slots live in chunks that are allocated when
// first written and released as the draining passes them, so memory follows
// the entries instead of the largest table ever needed.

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

  static constexpr std::size_t kMovesPerInsert = 4;

 private:
  struct FreeChunk {
    void operator()(std::uint64_t* p) const;
  };
  using Chunk = std::unique_ptr<std::uint64_t[], FreeChunk>;

  // One table: a power of two of slots, 0 marking a free one.
  class Table {
   public:
    explicit Table(std::size_t slots = 0);
    std::size_t slots() const { return slots_; }
    std::uint64_t at(std::size_t i) const;
    void set(std::size_t i, std::uint64_t v);
    std::size_t home(std::uint64_t v) const { return static_cast<std::size_t>(v) & (slots_ - 1); }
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

  // 0 marks a free slot, so the fingerprint 0 is kept as 1.
  static std::uint64_t stored(std::uint64_t f) { return f == 0 ? 1 : f; }
  void grow();
  void drain(std::size_t budget);

  Table cur_;
  Table old_;               // draining into cur_ while it has slots
  std::size_t cursor_ = 0;  // slots of old_ before this are free
  std::size_t used_ = 0;
  std::size_t last_moves_ = 0;
};

}  // namespace qf::mesh0
