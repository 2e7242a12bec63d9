/*
 * Runs a callable on a new thread with a caller-chosen stack size, then blocks until the thread
 * ends. Any exception the callable throws is swallowed inside that thread.
 */
#include "platform/sized_thread.hpp"

#include <pthread.h>

#include <cstring>

namespace qf::platform {
namespace {

void* trampoline(void* arg) {
  auto* body = static_cast<std::function<void()>*>(arg);
  try {
    (*body)();
  } catch (...) {
  }
  return nullptr;
}

}  // namespace

std::expected<void, std::string> run_on_sized_thread(std::size_t stack_bytes, std::function<void()> body) {
  pthread_attr_t attr;
  if (int rc = ::pthread_attr_init(&attr); rc != 0) return std::unexpected(std::string(std::strerror(rc)));
  int rc = ::pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread{};
  // Passing the address of the local `body` works because this function joins the thread before it
  // returns.
  if (rc == 0) rc = ::pthread_create(&thread, &attr, trampoline, &body);
  ::pthread_attr_destroy(&attr);
  if (rc != 0) return std::unexpected(std::string(std::strerror(rc)));
  ::pthread_join(thread, nullptr);
  return {};
}

}  // namespace qf::platform
