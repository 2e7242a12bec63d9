#pragma once
// Where every log line of the desktop process goes: the last 300 lines in
// memory (for the page's status) and the file "qfc.log" in the state
// directory, moved aside to "qfc.log.1" once it is larger than 5 MiB (at
// open, and before the next line while the process runs). The
// writer never fails and never writes a log line itself.

#include "client/maps/locked.hpp"
#include "platform/nofollow_file.hpp"

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qf::desktop {

// Lines the ring keeps.
inline constexpr std::size_t kLogRingLines = 300;
// "qfc.log" is moved aside when larger than this (5 MiB).
inline constexpr std::uint64_t kLogFileLimit = 5'242'880;
inline constexpr std::string_view kLogFileName = "qfc.log";
inline constexpr std::string_view kLogFileOldName = "qfc.log.1";

class LogSink {
 public:
  // `dir` gives the state directory (looked up again at every open).
  explicit LogSink(std::function<std::filesystem::path()> dir = {});

  // Takes one formatted line with its line feed; accepts every byte.
  void write(std::string_view bytes);

  // The ring's lines, oldest first, without trailing white space; nothing
  // when the ring's lock is broken.
  std::optional<std::vector<std::string>> ring_copy() const;

 private:
  struct OpenFile {
    platform::WriteFile file;
    std::uint64_t size = 0;
  };
  void ring_add(std::string_view bytes);
  void file_add(std::string_view bytes);
  std::optional<OpenFile> open_file() const;

  std::function<std::filesystem::path()> dir_;
  mutable client::Locked<std::deque<std::string>> ring_;
  client::Locked<std::optional<OpenFile>> file_;
};

// The process's sink.
LogSink& log_sink();

// Writes to the process's sink.
void log_sink_write(std::string_view bytes);

// Sends every line of qf::log to the process's sink (and no longer to
// standard error).
void log_sink_install();

// `text` without the Unicode white space at its end.
std::string_view trim_end_white(std::string_view text);

}  // namespace qf::desktop
