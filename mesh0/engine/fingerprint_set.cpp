#include "mesh0/engine/fingerprint_set.hpp"

#include <algorithm>
#include <cstdlib>
#include <new>

namespace qf::mesh0 {
namespace {

constexpr std::size_t kFirstSlots = 64;
constexpr std::size_t kChunkSlots = std::size_t{1} << 13;  // 64 KiB

}  // namespace

void FingerprintSet::FreeChunk::operator()(std::uint64_t* p) const { std::free(p); }

FingerprintSet::Table::Table(std::size_t slots)
    : slots_(slots),
      chunk_slots_(std::min(slots, kChunkSlots)),
      chunks_(slots == 0 ? 0 : (slots + chunk_slots_ - 1) / chunk_slots_) {}

std::uint64_t FingerprintSet::Table::at(std::size_t i) const {
  const Chunk& c = chunks_[i / chunk_slots_];
  return c ? c[i % chunk_slots_] : 0;
}

void FingerprintSet::Table::set(std::size_t i, std::uint64_t v) {
  Chunk& c = chunks_[i / chunk_slots_];
  if (!c) {
    if (v == 0) return;
    c.reset(static_cast<std::uint64_t*>(std::calloc(chunk_slots_, sizeof(std::uint64_t))));
    if (!c) throw std::bad_alloc();
  }
  c[i % chunk_slots_] = v;
}

std::size_t FingerprintSet::Table::find_slot(std::uint64_t v) const {
  std::size_t i = home(v);
  for (std::uint64_t x = at(i); x != 0 && x != v; x = at(i)) i = next(i);
  return i;
}

// The entries after the freed slot that would no longer be found from their
// home slot move up into it, so lookups never need tombstones.
void FingerprintSet::Table::erase_at(std::size_t hole) {
  set(hole, 0);
  for (std::size_t j = next(hole); at(j) != 0; j = next(j)) {
    const std::size_t h = home(at(j));
    // The entry at j stays when its home lies cyclically in (hole, j].
    const bool stays = hole <= j ? (hole < h && h <= j) : (hole < h || h <= j);
    if (stays) continue;
    set(hole, at(j));
    set(j, 0);
    hole = j;
  }
}

void FingerprintSet::Table::release_below(std::size_t slot) {
  for (std::size_t c = 0; c < slot / chunk_slots_; ++c) chunks_[c].reset();
}

std::size_t FingerprintSet::Table::bytes() const {
  const auto held = std::count_if(chunks_.begin(), chunks_.end(), [](const Chunk& c) { return c != nullptr; });
  return static_cast<std::size_t>(held) * chunk_slots_ * sizeof(std::uint64_t) + chunks_.capacity() * sizeof(Chunk);
}

bool FingerprintSet::contains(std::uint64_t f) const {
  const std::uint64_t v = stored(f);
  return cur_.has(v) || old_.has(v);
}

bool FingerprintSet::insert(std::uint64_t f) {
  last_moves_ = 0;
  const std::uint64_t v = stored(f);
  if (cur_.has(v) || old_.has(v)) return false;
  if ((used_ + 1) * 8 > cur_.slots() * 7) grow();
  drain(kMovesPerInsert);
  // While the old table drains, a value whose slot there is still ahead of
  // the cursor goes there and moves with the rest: the new table then fills
  // in slot order only, and its chunks come as the old one's go.
  const std::size_t ahead = old_.slots() != 0 && old_.home(v) >= cursor_ ? old_.find_slot(v) : 0;
  if (ahead >= cursor_ && old_.slots() != 0 && (old_used_ + 2) * 16 <= old_.slots() * 15) {
    old_.set(ahead, v);
    ++old_used_;
  } else {
    cur_.put(v);
  }
  ++used_;
  return true;
}

void FingerprintSet::erase(std::uint64_t f) {
  const std::uint64_t v = stored(f);
  for (Table* t : {&cur_, &old_}) {
    if (t->slots() == 0) continue;
    const std::size_t i = t->find_slot(v);
    if (t->at(i) == 0) continue;
    t->erase_at(i);
    --used_;
    if (t == &old_) --old_used_;
    return;
  }
}

// A new table half as large again; the old one drains into it a few entries
// per insert. The new table has room for the old one's entries and all the
// inserts the draining takes, so it is done before the next growth (the
// drain here only guards that).
void FingerprintSet::grow() {
  drain(SIZE_MAX);
  old_ = std::move(cur_);
  old_used_ = used_;
  cur_ = Table(old_.slots() == 0 ? kFirstSlots : old_.slots() / 2 * 3);
  cursor_ = 0;
}

// Moves up to `budget` entries of the old table in slot order, looking at
// no more than four slots for each (free slots are passed over). Deleting
// the entry at the cursor may shift a later one of its run into that slot,
// so the cursor only advances past a free slot.
void FingerprintSet::drain(std::size_t budget) {
  std::size_t visits = budget == SIZE_MAX ? SIZE_MAX : budget * 4;
  while (old_.slots() != 0 && budget != 0 && visits-- != 0) {
    if (cursor_ == old_.slots()) {
      old_ = Table();
      old_used_ = 0;
      return;
    }
    const std::uint64_t v = old_.at(cursor_);
    if (v == 0) {
      if (++cursor_ % kChunkSlots == 0) old_.release_below(cursor_);
      continue;
    }
    cur_.put(v);
    old_.erase_at(cursor_);
    --old_used_;
    --budget;
    ++last_moves_;
  }
}

std::size_t FingerprintSet::bytes() const { return cur_.bytes() + old_.bytes(); }

}  // namespace qf::mesh0
