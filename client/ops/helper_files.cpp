/*
 * Writes and reads the helper's control files. The poke and stop writes go through write_control,
 * which refuses a link at the file name and builds a two-language error text. The status read
 * checks the file's kind and size before reading it through a handle that does not follow links,
 * then parses it strictly against kStatusFields. That one table serves both read_record and
 * helper_status_field_index. A process-wide atomic counter makes every poke text distinct.
 */
#include "client/ops/helper_files.hpp"

#include "client/core/json_strict.hpp"
#include "client/ops/bilingual_text.hpp"
#include "mesh0/base/text.hpp"
#include "platform/nofollow_file.hpp"
#include "platform/sys_error.hpp"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <chrono>
#include <system_error>

namespace qf::client {
namespace {

// Short aliases that keep the field table below readable.
constexpr auto P = Presence::Optional;
constexpr auto R = Presence::Required;

// The order of this table is the order of the array form, and it is also the index
// helper_status_field_index returns. Its first three entries are the required ones, which is why
// an array needs at least three values.
const std::array<FieldSpec<HelperStatus>, 8> kStatusFields = {{
    field<&HelperStatus::run_id>("run_id", R),
    field<&HelperStatus::pid>("pid", R),
    field<&HelperStatus::phase>("phase", R),
    field<&HelperStatus::error>("error", P),
    field<&HelperStatus::maps>("maps", P),
    field<&HelperStatus::map_stats>("map_stats", P),
    field<&HelperStatus::log>("log", P),
    field<&HelperStatus::updated>("updated", P),
}};

// The counter is atomic so that threads poking at the same time each take a different number; the
// first value handed out is 0.
std::atomic<std::uint64_t> g_poke_sequence{0};

std::uint64_t unix_nanos_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // A clock reading before 1970 has a negative count, which is reported as 0 rather than wrapping.
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

std::string error_reason(const platform::NoFollowError& e) {
  // Only the NotPrivate step has its own text; every other step reports the system error text of
  // its code.
  if (e.step == platform::NoFollowError::Step::NotPrivate) return "not a regular file";
  return platform::sys_error_text(e.code);
}

// A plain create-or-truncate write that refuses a link at the name.
std::expected<void, std::string> write_control(const std::filesystem::path& path, std::string_view text,
                                               std::string_view chinese, std::string_view english) {
  // A byte view of the same memory, so the text is not copied.
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  // Creates the file with mode 0644 or truncates an existing one, and fails instead of following a
  // link at the name.
  auto written = platform::nofollow_write_truncate(path, bytes, 0644);
  if (written) return {};
  const std::string shown = mesh0::utf8_lossy(path.string());
  const std::string why = error_reason(written.error());
  // Both format strings take the path first and the reason second. They arrive at run time, so
  // fmt::runtime is needed, and the two results are joined by bilingual_text.
  return std::unexpected(
      bilingual_text(fmt::format(fmt::runtime(chinese), shown, why), fmt::format(fmt::runtime(english), shown, why)));
}

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ec;
  // The error_code overload keeps a missing file or any other failure from throwing, and the code
  // is then dropped.
  std::filesystem::remove(path, ec);
}

}  // namespace

std::span<const FieldSpec<HelperStatus>> HelperStatus::fields() { return kStatusFields; }

std::string helper_poke_text(std::string_view run_id, std::uint64_t unix_nanos) {
  // fetch_add returns the value before the increment, so with run id "r1" at 1000 ns the first two
  // pokes are "r1 1000-0" and "r1 1000-1".
  return fmt::format("{} {}-{}", run_id, unix_nanos, g_poke_sequence.fetch_add(1));
}

std::expected<void, std::string> helper_poke_write(const std::filesystem::path& dir, std::string_view run_id) {
  return write_control(dir / kHelperPokeFile, helper_poke_text(run_id, unix_nanos_now()), "写叫醒请求 {} 失败:{}",
                       "failed to write poke request {}: {}");
}

std::expected<void, std::string> helper_stop_write(const std::filesystem::path& dir, std::string_view run_id) {
  return write_control(dir / kHelperStopFile, run_id, "写停止请求 {} 失败:{}", "failed to write stop request {}: {}");
}

void helper_poke_remove(const std::filesystem::path& dir) { remove_quietly(dir / kHelperPokeFile); }
void helper_stop_remove(const std::filesystem::path& dir) { remove_quietly(dir / kHelperStopFile); }

// A linear scan of the eight names; an unknown name gives nothing.
std::optional<std::size_t> helper_status_field_index(std::string_view name) {
  for (std::size_t i = 0; i < kStatusFields.size(); ++i)
    if (kStatusFields[i].name == name) return i;
  return std::nullopt;
}

std::expected<HelperStatus, std::string> helper_status_from_slice(std::string_view bytes) {
  auto value = json_parse_strict(bytes);
  if (!value) return std::unexpected(std::move(value.error()));
  return read_record<HelperStatus>(*value);
}

std::optional<HelperStatus> helper_status_load(const std::filesystem::path& dir, std::string_view run_id) {
  const auto path = dir / kHelperStatusFile;
  // The file's kind and size are checked before any read. Because the test is greater-than, a file
  // of exactly kHelperStatusLimit bytes is still accepted.
  auto facts = platform::nofollow_examine(path);
  if (!facts || facts->kind != platform::FileKind::Regular || facts->size > kHelperStatusLimit) return std::nullopt;
  // Read through a handle that again refuses a link or anything but a file.
  auto text = platform::nofollow_read(path, kHelperStatusLimit);
  // Text that is not valid UTF-8 is rejected before JSON parsing starts.
  if (!text || !mesh0::utf8_valid(*text)) return std::nullopt;
  auto status = helper_status_from_slice(*text);
  // A status whose run id differs belongs to another helper run and is treated as absent.
  if (!status || status->run_id != run_id) return std::nullopt;
  return std::move(*status);
}

}  // namespace qf::client
