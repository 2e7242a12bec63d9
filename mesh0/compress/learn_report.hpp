#pragma once
// Learn report files "report-{unix secs}.bin" in the folder "learn" beside
// the node's status file. All integers little-endian:
//   "QFLR" | u8 version 1 | u32 node id | u32 period_secs | u64 seen |
//   u32 count | count x (16-byte key, u32 guaranteed hits, u16 length, bytes) |
//   32-byte BLAKE3 of everything before it

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "mesh0/compress/chunk_table.hpp"
#include "platform/nofollow_file.hpp"

namespace qf::mesh0 {

inline constexpr std::string_view kLearnLogTarget = "qf_mesh0::compress::learn";
inline constexpr std::uint8_t kLearnReportVersion = 1;

struct LearnReport {
  std::uint32_t node_id = 0;      // low 32 bits of the node's node_id
  std::uint32_t period_secs = 0;  // since the previous report
  std::uint64_t seen = 0;         // packets counted by the sampling gate
  std::vector<ReportEntry> entries;
};

std::vector<std::uint8_t> learn_report_encode(const LearnReport& report);
std::vector<std::uint8_t> learn_report_encode(std::span<const ReportEntry> entries, std::uint64_t seen,
                                              std::uint32_t node_id, std::uint32_t period_secs);

// The folder "learn" inside `home` (the status file's folder, opened once),
// never reached through a link; made when missing and `create` is set.
std::expected<platform::Folder, int> learn_folder_open(const platform::Folder& home, bool create);

// Writes the report into the folder "learn" of `home`, keeping at most three
// report files, through a temporary file and a rename, all inside the opened
// folders whatever is put at their paths meanwhile. Logs the outcome; true
// when the file is in place.
bool learn_report_write(const platform::Folder& home, const LearnReport& report, std::uint64_t unix_secs);

// Deletes all but the last two "report-*.bin" names when there are three or more.
void learn_report_prune(const platform::Folder& learn);

}  // namespace qf::mesh0
