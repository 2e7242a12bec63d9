#pragma once
// A manual-reset event: once set it stays set (and every wait on it returns at
// once) until it is reset. Thread-safe; shared between its owners, and closed
// when the last owner lets go.

#include "platform/wait.hpp"

#include <expected>
#include <memory>
#include <string>

namespace qf::platform {

class ManualResetEvent {
 public:
  // A new event, not set. Error: the system error code.
  static std::expected<std::shared_ptr<ManualResetEvent>, int> create();

  ~ManualResetEvent();
  ManualResetEvent(const ManualResetEvent&) = delete;
  ManualResetEvent& operator=(const ManualResetEvent&) = delete;

  void set();
  void reset();
  bool is_set() const;
  WaitHandle wait_handle() const;

 private:
  explicit ManualResetEvent(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace qf::platform
