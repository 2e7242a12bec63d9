/*
 * Keeps a bounded table of the most often inserted byte chunks, keyed by a truncated BLAKE3
 * digest. chunk_table_insert counts repeats and appends new chunks while both the entry count and
 * the byte budget allow. Otherwise it replaces the entry with the fewest hits, if the budget
 * permits, and the replacement starts from the victim's count. chunk_table_top and
 * chunk_table_qualified read entries through each one's guaranteed() count.
 */
#include "mesh0/compress/chunk_table.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "mesh0/crypto/blake3.hpp"

namespace qf::mesh0 {
namespace {

constexpr std::uint32_t kHitsMax = std::numeric_limits<std::uint32_t>::max();

// A saturating increment: a count already at the u32 maximum stays there.
std::uint32_t plus_one(std::uint32_t v) { return v == kHitsMax ? v : v + 1; }

// A linear scan for the lowest hit count, where ties keep the earliest index. It returns 0 on an
// empty table, so the caller checks for emptiness first.
std::size_t weakest(const ChunkTable& t) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < t.entries.size(); ++i)
    if (t.entries[i].hits < t.entries[best].hits) best = i;
  return best;
}

}  // namespace

ChunkKey chunk_key(std::span<const std::uint8_t> chunk) {
  Blake3 h;
  h.update(chunk);
  const auto digest = h.finalize();
  ChunkKey key{};
  std::copy_n(digest.begin(), key.size(), key.begin());
  return key;
}

std::size_t ChunkKeyHash::operator()(const ChunkKey& k) const {
  std::uint64_t v = 0;
  // The first 8 key bytes in host order are used as the hash.
  std::memcpy(&v, k.data(), sizeof v);
  return std::size_t(v);
}

ChunkTable chunk_table_new(std::uint64_t top_k, std::uint64_t max_bytes) {
  ChunkTable t;
  t.top_k = top_k;
  t.max_bytes = max_bytes;
  // Preallocation is capped at 1024 slots, so a huge top_k reserves nothing extra up front.
  const std::size_t pre = std::size_t(std::min<std::uint64_t>(top_k, 1024));
  t.entries.reserve(pre);
  t.index.reserve(pre);
  return t;
}

void chunk_table_insert(ChunkTable& t, std::span<const std::uint8_t> chunk) {
  const std::uint64_t n = chunk.size();
  // Empty chunks and chunks larger than the whole budget are ignored and are not counted in
  // chunks_seen.
  if (n < 1 || n > t.max_bytes) return;
  ++t.chunks_seen;
  const ChunkKey key = chunk_key(chunk);
  if (auto it = t.index.find(key); it != t.index.end()) {
    auto& e = t.entries[it->second];
    e.hits = plus_one(e.hits);
    return;
  }
  if (t.entries.size() < t.top_k && t.total_bytes + n <= t.max_bytes) {
    t.entries.push_back({{chunk.begin(), chunk.end()}, key, 1, 0});
    t.index.emplace(key, t.entries.size() - 1);
    t.total_bytes += n;
    return;
  }
  if (t.entries.empty()) return;
  const std::size_t v = weakest(t);
  ChunkEntry& victim = t.entries[v];
  // The newcomer must fit once the victim's bytes are removed. With total 90, victim 10 and max
  // 100, a chunk of up to 20 bytes fits; one of 25 is rejected and counted.
  if (t.total_bytes - victim.bytes.size() + n > t.max_bytes) {
    ++t.budget_rejections;
    return;
  }
  // The old key leaves the index before the slot is overwritten, so no stale key points at the new
  // chunk.
  t.index.erase(victim.key);
  t.total_bytes = t.total_bytes - victim.bytes.size() + n;
  const std::uint32_t old_hits = victim.hits;
  // The newcomer's hits start at the victim's count plus one, and the victim's count is kept in
  // the last field.
  victim = ChunkEntry{{chunk.begin(), chunk.end()}, key, plus_one(old_hits), old_hits};
  t.index.emplace(key, v);
  ++t.replacements;
}

std::vector<ReportEntry> chunk_table_top(const ChunkTable& t, std::uint32_t min_hits, std::uint64_t top_n,
                                         std::uint64_t max_bytes) {
  std::vector<ReportEntry> out;
  for (const auto& e : t.entries)
    if (e.guaranteed() >= min_hits) out.push_back(e);
  std::sort(out.begin(), out.end(), [](const ReportEntry& a, const ReportEntry& b) {
    if (a.score() != b.score()) return a.score() > b.score();
    // Equal scores are ordered by key, which makes the report deterministic.
    return a.key < b.key;
  });
  if (out.size() > top_n) out.resize(std::size_t(top_n));
  std::uint64_t sum = 0;
  std::size_t keep = 0;
  // Keeps the longest prefix that fits max_bytes. The first entry that does not fit ends the list,
  // even if later, smaller entries would have fit.
  for (; keep < out.size(); ++keep) {
    if (sum + out[keep].bytes.size() > max_bytes) break;
    sum += out[keep].bytes.size();
  }
  out.resize(keep);
  return out;
}

void chunk_table_clear(ChunkTable& t) {
  t.entries.clear();
  t.index.clear();
  t.total_bytes = t.chunks_seen = t.replacements = t.budget_rejections = 0;
}

std::uint64_t chunk_table_qualified(const ChunkTable& t, std::uint32_t min_hits) {
  // Applies the same filter as chunk_table_top but without its count and byte cuts.
  return std::uint64_t(std::count_if(t.entries.begin(), t.entries.end(),
                                     [&](const ChunkEntry& e) { return e.guaranteed() >= min_hits; }));
}

}  // namespace qf::mesh0
