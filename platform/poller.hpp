#pragma once
// A readiness poller: sockets registered under 64-bit tokens, edge-triggered
// (a registration reports when a socket becomes readable or writable, not
// while it stays so), a waker that any thread may use, and timed waits.
// Token 0 belongs to the waker.

#include "platform/wait.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

namespace qf::platform {

class Poller {
 public:
  // A poller with its waker. Error: a ready-to-show text.
  static std::expected<std::unique_ptr<Poller>, std::string> create();
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // Reports readable and writable readiness of `h` under `token` (not 0).
  std::expected<void, std::string> add(WaitHandle h, std::uint64_t token);
  std::expected<void, std::string> remove(WaitHandle h);
  // Makes a wait (now or the next one) return with token 0. Thread-safe.
  void wake();
  // Waits up to `timeout`; fills `tokens` with the tokens that reported and
  // returns how many (0 on timeout). The waker's token is 0.
  std::expected<std::size_t, std::string> wait(std::chrono::milliseconds timeout, std::span<std::uint64_t> tokens);

 private:
  Poller(int ep, int ev) : ep_(ep), ev_(ev) {}
  int ep_;
  int ev_;
};

}  // namespace qf::platform
