#pragma once
// The control files of an elevated tunnel helper in its directory: the poke
// file (re-read the mappings) and the stop file, both written by us, and the
// status file the helper writes.
//
// This program runs its tunnel in its own process and links no helper; the
// files are kept to their format so that a helper of another build can be
// driven.

#include "client/core/record_reader.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qf::client {

inline constexpr std::string_view kHelperPokeFile = "qfc-helper.poke";
inline constexpr std::string_view kHelperStopFile = "qfc-helper.stop";
inline constexpr std::string_view kHelperStatusFile = "qfc-helper-status.json";
// The largest status file read (exactly this size is still read).
inline constexpr std::uint64_t kHelperStatusLimit = 1048576;

struct HelperStatus {
  std::string run_id;
  std::uint32_t pid = 0;
  std::string phase;
  std::string error;
  std::vector<Json> maps;  // in the shape of the mapping status's "maps"
  Json map_stats;          // in the shape of its "map_stats"; null when absent
  std::vector<std::string> log;
  std::uint64_t updated = 0;

  static constexpr std::string_view kRecordName = "HelperStatus";
  static std::span<const FieldSpec<HelperStatus>> fields();
  bool operator==(const HelperStatus&) const = default;
};

// "{run_id} {nanoseconds since 1970}-{sequence}"; the sequence is one
// process-wide counter from 0, so two pokes never carry the same text.
std::expected<void, std::string> helper_poke_write(const std::filesystem::path& dir, std::string_view run_id);
// The run id alone.
std::expected<void, std::string> helper_stop_write(const std::filesystem::path& dir, std::string_view run_id);
// Failures, a missing file included, are ignored.
void helper_poke_remove(const std::filesystem::path& dir);
void helper_stop_remove(const std::filesystem::path& dir);

// The poke text for a clock reading (nanoseconds since 1970, 0 before; the
// system clock counts them in 64 bits) and
// the next sequence number, which it takes.
std::string helper_poke_text(std::string_view run_id, std::uint64_t unix_nanos);

// The status of the helper started with `run_id`; nothing when the file is
// missing, a link, not a regular file, over the limit, unreadable, not a
// status, or of another run.
std::optional<HelperStatus> helper_status_load(const std::filesystem::path& dir, std::string_view run_id);

// An object (or an array of three to eight values in field order); run_id,
// pid and phase required; a member named twice fails; other members are
// skipped; only white space after the value.
std::expected<HelperStatus, std::string> helper_status_from_slice(std::string_view bytes);

std::optional<std::size_t> helper_status_field_index(std::string_view name);

}  // namespace qf::client
