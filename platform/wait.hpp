#pragma once
// Waiting for any one of several handles to become ready.
//
// A WaitHandle names something the system can report as ready: the adapter's
// read-wait handle (ready while received packets wait), a socket's read
// readiness (ready while a datagram waits) or a ManualResetEvent (ready while
// set). Handles are borrowed: the owner keeps them open for the wait.

#include <cstddef>
#include <cstdint>
#include <span>

namespace qf::platform {

class WaitHandle {
 public:
  WaitHandle() = default;
  // `native` is the system's handle value (a descriptor on Linux).
  static WaitHandle from_native(std::intptr_t native) { return WaitHandle(native); }
  std::intptr_t native() const { return native_; }
  bool valid() const { return native_ >= 0; }

 private:
  explicit WaitHandle(std::intptr_t n) : native_(n) {}
  std::intptr_t native_ = -1;
};

struct WaitResult {
  enum class Kind : std::uint8_t { Ready, Timeout, Failed };
  Kind kind = Kind::Timeout;
  std::size_t index = 0;  // Ready: the lowest index among the ready handles
  int error = 0;          // Failed: the system error code (see sys_error.hpp)

  bool ready() const { return kind == Kind::Ready; }
  bool timed_out() const { return kind == Kind::Timeout; }
  bool failed() const { return kind == Kind::Failed; }
};

// Waits until at least one handle is ready or `timeout_ms` passes. Readiness
// is not consumed: an event stays set until reset, a socket stays ready until
// its datagrams are read. An interrupted wait returns Timeout early. An
// invalid handle fails the wait.
WaitResult wait_any(std::span<const WaitHandle> handles, std::uint32_t timeout_ms);

}  // namespace qf::platform
