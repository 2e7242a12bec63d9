#include "client/desktop/core/log_sink.hpp"

#include "client/files/state_dir.hpp"
#include "mesh0/base/text.hpp"
#include "mesh0/log.hpp"

#include <span>

namespace qf::desktop {
namespace {

void sink_adapter(log::Level, std::string_view line, void* ctx) {
  std::string bytes(line);
  bytes += '\n';
  static_cast<LogSink*>(ctx)->write(bytes);
}

}  // namespace

std::string_view trim_end_white(std::string_view text) {
  std::size_t end = 0;
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = mesh0::utf8_next(text, i);
    if (!mesh0::is_unicode_space(c)) end = i;
  }
  return text.substr(0, end);
}

LogSink::LogSink(std::function<std::filesystem::path()> dir) : dir_(std::move(dir)) {
  if (!dir_) dir_ = [] { return client::state_dir(); };
}

void LogSink::write(std::string_view bytes) {
  if (bytes.empty()) return;
  try {
    ring_add(bytes);
  } catch (...) {
  }
  try {
    file_add(bytes);
  } catch (...) {
  }
}

std::optional<std::vector<std::string>> LogSink::ring_copy() const {
  std::vector<std::string> out;
  if (!ring_.with([&](std::deque<std::string>& ring) { out.assign(ring.begin(), ring.end()); })) return std::nullopt;
  return out;
}

void LogSink::ring_add(std::string_view bytes) {
  std::string text = mesh0::utf8_lossy(bytes);
  ring_.with([&](std::deque<std::string>& ring) {
    ring.emplace_back(trim_end_white(text));
    while (ring.size() > kLogRingLines) ring.pop_front();
  });
}

// Opens "qfc.log" for appending; a file larger than the limit is first
// moved to "qfc.log.1" (failures to move are ignored).
std::optional<LogSink::OpenFile> LogSink::open_file() const {
  std::filesystem::path dir = dir_();
  (void)client::state_dir_ensure();
  // One folder for the look, the move and the open.
  auto folder = client::state_folder(dir, false);
  if (!folder) return std::nullopt;
  const std::string name(kLogFileName);
  auto facts = platform::folder_examine(**folder, name);
  if (facts && facts->kind == platform::FileKind::Regular && facts->size > kLogFileLimit)
    (void)platform::folder_rename(**folder, name, std::string(kLogFileOldName));
  auto file = platform::folder_open_write(**folder, name, 0600, true);
  if (!file) return std::nullopt;
  OpenFile out{std::move(*file), 0};
  if (auto f = out.file.facts()) out.size = f->size;
  return out;
}

void LogSink::file_add(std::string_view bytes) {
  file_.with([&](std::optional<OpenFile>& open) {
    if (!open) open = open_file();
    // A process that runs for weeks moves the file aside too: once it has
    // grown past the limit, before the next line.
    if (open && open->size > kLogFileLimit) {
      open.reset();
      open = open_file();
    }
    if (!open) return;
    auto data = std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    if (open->file.write_all(data)) {
      open->size += bytes.size();
    } else if (auto f = open->file.facts()) {
      open->size = f->size;
    }
  });
}

LogSink& log_sink() {
  static LogSink* sink = new LogSink();  // never destroyed: threads may log until the process ends
  return *sink;
}

void log_sink_write(std::string_view bytes) { log_sink().write(bytes); }

void log_sink_install() { log::add_sink(sink_adapter, &log_sink()); }

}  // namespace qf::desktop
