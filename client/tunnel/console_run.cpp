/*
 * Runs a console tool under a deadline. After the child starts, two async tasks drain standard
 * output and standard error. Meanwhile the calling thread polls try_wait every 80 ms until the
 * child exits, waiting fails or the deadline passes. The limit is a process-wide atomic count of
 * seconds, where zero or less means the 10 s default.
 */
#include "client/tunnel/console_run.hpp"

#include "platform/child_process.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

namespace qf::client {
namespace {

// How often a running tool is looked at.
constexpr std::chrono::milliseconds kConsolePoll{80};
constexpr std::chrono::seconds kConsoleDefaultLimit{10};

// Zero means no override. console_limit reads it on every call, so a test can change it between
// runs.
std::atomic<std::int64_t> g_console_limit_secs{0};

}  // namespace

std::chrono::seconds console_limit() {
  auto set = g_console_limit_secs.load();
  return set > 0 ? std::chrono::seconds(set) : kConsoleDefaultLimit;
}

void console_limit_set(std::chrono::seconds limit) { g_console_limit_secs = limit.count(); }

std::string console_timeout_text(std::string_view program, std::span<const std::string> args,
                                 std::chrono::seconds limit) {
  return fmt::format("{}{}{} 超过 {}s 没返回,已杀掉", program, args.empty() ? "" : " ", fmt::join(args, " "),
                     limit.count());
}

std::expected<ConsoleOutput, ConsoleFailure> console_run(std::string_view program, std::span<const std::string> args,
                                                         std::chrono::seconds limit) {
  using Kind = ConsoleFailure::Kind;
  auto started = platform::child_start(program, args);
  if (!started) return std::unexpected(ConsoleFailure{Kind::NotStarted, started.error().text});
  // Shared ownership lets each reader task keep the child object alive even when this function
  // returns before the readers finish.
  auto child = std::make_shared<platform::ChildProcess>(std::move(*started));
  auto out = std::async(std::launch::async, [child] { return child->read_all(platform::ChildStream::Out); });
  auto err = std::async(std::launch::async, [child] { return child->read_all(platform::ChildStream::Err); });
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool timed_out = false;
  int code = -1;
  while (true) {
    auto state = child->try_wait();
    if (!state) {
      // The readers finish on their own once the pipes close.
      child->kill_group();
      // A std::async future blocks in its destructor until its task ends, so the futures move to a
      // detached thread instead of blocking this return.
      std::thread([out = std::move(out), err = std::move(err)]() mutable {
        out.wait();
        err.wait();
      }).detach();
      return std::unexpected(ConsoleFailure{Kind::WaitFailed, state.error()});
    }
    if (*state) {
      code = **state;
      break;
    }
    // A limit of 0 disables the deadline, so the loop then ends only through try_wait.
    if (limit.count() != 0 && std::chrono::steady_clock::now() >= deadline) {
      child->kill_group();
      // Waiting after the kill reaps the child; its exit code goes into the result, but a timeout
      // returns only the failure kind.
      code = child->wait();
      timed_out = true;
      break;
    }
    std::this_thread::sleep_for(kConsolePoll);
  }
  // Whatever the tool left running in its group would keep the pipes open.
  child->kill_group();
  // Both outputs are collected before the timeout check, so the readers have finished before
  // return even when their text is dropped.
  ConsoleOutput result{code, out.get(), err.get()};
  if (timed_out) return std::unexpected(ConsoleFailure{Kind::TimedOut, {}});
  return result;
}

}  // namespace qf::client
