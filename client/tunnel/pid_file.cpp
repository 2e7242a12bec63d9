#include "client/tunnel/pid_file.hpp"

#include "client/files/private_file.hpp"
#include "client/files/state_dir.hpp"
#include "mesh0/base/text.hpp"
#include "platform/exe_path.hpp"
#include "platform/nofollow_file.hpp"
#include "platform/process_id.hpp"

#include <fmt/format.h>

namespace qf::client {
namespace {

constexpr std::uint64_t kPidFileLimit = 4096;

std::string image_stem() {
  auto stem = mesh0::utf8_lossy(platform::exe_path().stem().string());
  return stem.empty() ? std::string("qfc") : stem;
}

// The next line of `text` (without its line feed and a carriage return
// before it); false when none is left.
bool next_line(std::string_view& text, std::string_view& line) {
  if (text.empty()) return false;
  auto nl = text.find('\n');
  line = text.substr(0, nl);
  if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  return true;
}

}  // namespace

std::filesystem::path pid_file_path() { return state_dir() / kPidFileName; }

std::optional<PidFileContent> pid_file_parse(std::string_view text) {
  std::string_view line;
  if (!next_line(text, line)) return std::nullopt;
  auto pid = mesh0::decimal_parse(mesh0::trim(line), 0xffffffffu);
  if (!pid) return std::nullopt;
  PidFileContent c{*pid, std::nullopt};
  if (next_line(text, line) && !mesh0::trim(line).empty()) c.image = std::string(mesh0::trim(line));
  return c;
}

std::optional<PidFileContent> pid_file_read(const std::filesystem::path& path) {
  auto text = private_file_read(path, kPidFileLimit);
  return text ? pid_file_parse(*text) : std::nullopt;
}

std::expected<void, std::string> pid_file_write(const std::filesystem::path& path) {
  if (path.has_parent_path()) (void)platform::directory_create_owned(path.parent_path(), 0700);
  // Whole or not at all, like state.json: a part of it (a pid without the
  // image line) would read as a live tunnel of an unknown program.
  return private_file_write(path, fmt::format("{}\n{}\n", platform::process_id(), image_stem()), 0644);
}

void pid_file_remove_if_ours(const std::filesystem::path& path) {
  auto c = pid_file_read(path);
  if (!c || c->pid != platform::process_id()) return;
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

}  // namespace qf::client
