#pragma once
// Test support: the log lines written while a LogCapture lives.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "mesh0/log.hpp"

namespace qf::test {

class LogCapture {
 public:
  // Lets lines of `level` and above through while alive ("info" again after).
  explicit LogCapture(const char* level = "debug") {
    log::set_filter(level);
    log::add_sink(&LogCapture::sink, this);
  }
  ~LogCapture() {
    log::remove_sink(&LogCapture::sink, this);
    log::set_filter("info");
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines;

  // How many lines contain `needle`.
  std::size_t count(std::string_view needle) const {
    std::size_t n = 0;
    for (const auto& l : lines) n += l.find(needle) != std::string::npos ? 1 : 0;
    return n;
  }
  bool has(std::string_view needle) const { return count(needle) > 0; }

 private:
  static void sink(log::Level, std::string_view line, void* ctx) {
    static_cast<LogCapture*>(ctx)->lines.emplace_back(line);
  }
};

}  // namespace qf::test
