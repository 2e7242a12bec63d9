#pragma once
// Test support: the log lines written while a LogLines lives, from any
// thread (LogCapture, beside it, serves single-threaded tests).

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "mesh0/log.hpp"

namespace qf::test {

class LogLines {
 public:
  // Lets lines of `filter` and above through while alive ("info" again after).
  explicit LogLines(std::string_view filter = "debug") {
    log::set_filter(filter);
    log::add_sink(sink, this);
  }
  ~LogLines() {
    log::remove_sink(sink, this);
    log::set_filter("info");
  }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // The lines holding `needle`, in order.
  std::vector<std::string> with(std::string_view needle) const {
    std::vector<std::string> out;
    for (const auto& l : lines()) {
      if (l.find(needle) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  std::size_t count(std::string_view needle) const { return with(needle).size(); }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  static void sink(log::Level, std::string_view line, void* ctx) {
    auto* self = static_cast<LogLines*>(ctx);
    std::lock_guard lock(self->mutex_);
    self->lines_.emplace_back(line);
  }
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace qf::test
