#include "mesh0/engine/fingerprint_set.hpp"

namespace qf::mesh0 {
namespace {

constexpr std::size_t kFirstSlots = 64;

}  // namespace

std::size_t FingerprintSet::find_slot(std::uint64_t v) const {
  std::size_t i = home(v);
  while (slots_[i] != 0 && slots_[i] != v) i = (i + 1) & (slots_.size() - 1);
  return i;
}

bool FingerprintSet::contains(std::uint64_t f) const {
  if (slots_.empty()) return false;
  return slots_[find_slot(stored(f))] != 0;
}

bool FingerprintSet::insert(std::uint64_t f) {
  if ((used_ + 1) * 2 > slots_.size()) grow();
  const std::uint64_t v = stored(f);
  const std::size_t i = find_slot(v);
  if (slots_[i] != 0) return false;
  slots_[i] = v;
  ++used_;
  return true;
}

// Backward-shift deletion: the entries after the freed slot that would no
// longer be found from their home slot move up into it, so lookups never
// need tombstones.
void FingerprintSet::erase(std::uint64_t f) {
  if (slots_.empty()) return;
  const std::size_t mask = slots_.size() - 1;
  std::size_t hole = find_slot(stored(f));
  if (slots_[hole] == 0) return;
  slots_[hole] = 0;
  --used_;
  for (std::size_t j = (hole + 1) & mask; slots_[j] != 0; j = (j + 1) & mask) {
    const std::size_t h = home(slots_[j]);
    // The entry at j stays when its home lies cyclically in (hole, j].
    const bool stays = hole <= j ? (hole < h && h <= j) : (hole < h || h <= j);
    if (stays) continue;
    slots_[hole] = slots_[j];
    slots_[j] = 0;
    hole = j;
  }
}

void FingerprintSet::grow() {
  std::vector<std::uint64_t> old = std::move(slots_);
  slots_.assign(old.empty() ? kFirstSlots : old.size() * 2, 0);
  for (std::uint64_t v : old)
    if (v != 0) slots_[find_slot(v)] = v;
}

}  // namespace qf::mesh0
