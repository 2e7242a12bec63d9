#pragma once
// Bounded chunk-frequency table (space-saving): at most top_k entries whose
// chunk bytes never exceed max_bytes; a newcomer replaces the weakest entry
// and inherits its count as error.

#include <array>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

namespace qf::mesh0 {

using ChunkKey = std::array<std::uint8_t, 16>;  // first 16 bytes of BLAKE3(chunk)

ChunkKey chunk_key(std::span<const std::uint8_t> chunk);

struct ChunkEntry {
  std::vector<std::uint8_t> bytes;
  ChunkKey key{};
  std::uint32_t hits = 0;
  std::uint32_t error = 0;

  std::uint32_t guaranteed() const { return hits > error ? hits - error : 0; }
  std::uint64_t score() const { return std::uint64_t(guaranteed()) * bytes.size(); }
};

struct ChunkKeyHash {
  std::size_t operator()(const ChunkKey& k) const;
};

struct ChunkTable {
  std::vector<ChunkEntry> entries;
  std::unordered_map<ChunkKey, std::size_t, ChunkKeyHash> index;
  std::uint64_t top_k = 0;
  std::uint64_t max_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t chunks_seen = 0;
  std::uint64_t replacements = 0;
  std::uint64_t budget_rejections = 0;
};

using ReportEntry = ChunkEntry;

ChunkTable chunk_table_new(std::uint64_t top_k, std::uint64_t max_bytes);
void chunk_table_insert(ChunkTable& table, std::span<const std::uint8_t> chunk);
// Qualifying entries (guaranteed hits >= min_hits), best score first, at
// most top_n, cut before the first entry that would pass max_bytes.
std::vector<ReportEntry> chunk_table_top(const ChunkTable& table, std::uint32_t min_hits, std::uint64_t top_n,
                                         std::uint64_t max_bytes);
// Forgets every entry and zeroes the counters.
void chunk_table_clear(ChunkTable& table);
std::uint64_t chunk_table_qualified(const ChunkTable& table, std::uint32_t min_hits);

}  // namespace qf::mesh0
