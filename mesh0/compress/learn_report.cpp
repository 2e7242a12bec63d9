/*
 * Encodes learn reports into the layout given in the header and stores them as files.
 * learn_report_write opens or creates the folder "learn", prunes old reports so that at most three
 * remain after the write, and encodes the report. It then writes the file through a temporary file
 * and a rename, and logs the outcome.
 */
#include "mesh0/compress/learn_report.hpp"

#include <algorithm>
#include <cstring>
#include <fmt/format.h>
#include <optional>
#include <string>

#include "mesh0/log.hpp"
#include "mesh0/crypto/blake3.hpp"
#include "platform/file_replace.hpp"

namespace qf::mesh0 {
namespace {

template <typename T>
void put_le(std::vector<std::uint8_t>& out, T v) {
  // Writes sizeof(T) bytes, lowest first: the uint32_t 0x01020304 becomes 04 03 02 01.
  for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(std::uint8_t(std::uint64_t(v) >> (8 * i)));
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The sequence length comes from the lead byte's high-bit pattern; a lead byte of the form
    // 10xxxxxx or 11111xxx gives 0, and the name is rejected.
    const std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

void warn(std::string_view result, const std::string& error) {
  qf::log::warn(kLearnLogTarget, "", {{"operation", "learn_report"}, {"result", result}, {"error", error}});
}

}  // namespace

std::vector<std::uint8_t> learn_report_encode(std::span<const ReportEntry> entries, std::uint64_t seen,
                                              std::uint32_t node_id, std::uint32_t period_secs) {
  // Magic and version take 5 bytes; with the four fields after them, the fixed header is 25 bytes.
  std::vector<std::uint8_t> out = {'Q', 'F', 'L', 'R', kLearnReportVersion};
  put_le(out, node_id);
  put_le(out, period_secs);
  put_le(out, seen);
  put_le(out, std::uint32_t(entries.size()));
  for (const auto& e : entries) {
    out.insert(out.end(), e.key.begin(), e.key.end());
    // The hits written are the lower bound hits minus error, never the raw count.
    put_le(out, e.guaranteed());
    // Lengths are capped to fit the u16 field; bytes past 65535 are left out.
    const std::size_t len = std::min<std::size_t>(e.bytes.size(), 65535);
    put_le(out, std::uint16_t(len));
    out.insert(out.end(), e.bytes.begin(), e.bytes.begin() + std::ptrdiff_t(len));
  }
  Blake3 h;
  // The digest covers every byte written so far, header and entries.
  h.update(out);
  const auto digest = h.finalize();
  out.insert(out.end(), digest.begin(), digest.end());
  return out;
}

std::vector<std::uint8_t> learn_report_encode(const LearnReport& r) {
  return learn_report_encode(r.entries, r.seen, r.node_id, r.period_secs);
}

std::expected<platform::Folder, int> learn_folder_open(const platform::Folder& home, bool create) {
  return platform::folder_open_sub(home, "learn", create);
}

void learn_report_prune(const platform::Folder& learn) {
  auto listed = platform::folder_names(learn);
  if (!listed) return;
  std::vector<std::string> names;
  for (auto& name : *listed)
    if (valid_utf8(name) && name.starts_with("report-") && name.ends_with(".bin")) names.push_back(std::move(name));
  // With n matching names sorted as strings, the first n - 2 are removed: five names lose three.
  // Removal failures are ignored.
  if (names.size() < 3) return;
  std::sort(names.begin(), names.end());
  for (std::size_t i = 0; i + 2 < names.size(); ++i) (void)platform::folder_remove(learn, names[i]);
}

bool learn_report_write(const platform::Folder& home, const LearnReport& report, std::uint64_t unix_secs) {
  auto folder = learn_folder_open(home, true);
  if (!folder) {
    warn("mkdir_failed", std::strerror(folder.error()));
    return false;
  }
  // Pruning to two before writing means the new file makes at most three.
  learn_report_prune(*folder);
  const auto bytes = learn_report_encode(report);
  // A fresh temporary file (never through a link), renamed over the report;
  // the temporary file goes when either fails.
  auto r = platform::folder_replace_steps(*folder, fmt::format("report-{}.bin", unix_secs),
                                          fmt::format(".report-{}.bin.tmp", unix_secs), bytes);
  if (!r) {
    // A failed rename and a failure at any other step are logged under different result texts.
    const bool rename = r.error().step == platform::FileReplaceError::Step::Rename;
    warn(rename ? "rename_failed" : "write_failed", std::strerror(r.error().code));
    return false;
  }
  qf::log::info(kLearnLogTarget, "字典学习:本周期 top-N 已落盘,等 QF 上送主控",
                {{"operation", "learn_report"},
                 {"patterns", report.entries.size()},
                 {"bytes", bytes.size()},
                 {"period_secs", report.period_secs},
                 {"seen", report.seen}});
  return true;
}

}  // namespace qf::mesh0
