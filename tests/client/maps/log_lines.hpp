/*
 * Gathers log lines from any thread into a mutex-guarded list that tests search by substring.
 * Construction sets the log filter and registers the sink; destruction unregisters it and sets the
 * filter to "info".
 */
#pragma once
// Captures log lines from every thread for the mapping tests.

#include "mesh0/log.hpp"

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qf::client::test {

class LogLines {
 public:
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

  // Counts matching lines, not matches: a line holding `needle` twice adds one.
  std::size_t count(std::string_view needle) const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& l : lines_) n += l.find(needle) != std::string::npos ? 1 : 0;
    return n;
  }
  // The lines that hold `needle`, in order.
  std::vector<std::string> with(std::string_view needle) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_)
      if (l.find(needle) != std::string::npos) out.push_back(l);
    return out;
  }
  void clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  // Logging threads may call this concurrently, so each append takes the object's lock; `ctx` is
  // the registering `LogLines`.
  static void sink(log::Level, std::string_view line, void* ctx) {
    auto* self = static_cast<LogLines*>(ctx);
    std::lock_guard lock(self->mu_);
    self->lines_.emplace_back(line);
  }
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace qf::client::test
