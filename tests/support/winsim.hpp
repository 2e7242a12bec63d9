#pragma once
// Test support: a simulated Windows host per test.
//
// The console tools the client runs (route, netsh, powershell, tasklist, ...)
// are the stand-in `winsim`. A WinSimHost gives it a fresh folder (through
// QF_WINSIM_DIR, inherited by every child), seeds host.json, reads back the
// journal of calls, and fails the test when the stand-in met a command line
// it does not know: a malformed command is a fault of the code under test.

#include "tests/support/netns.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <thread>
#include <string>
#include <string_view>
#include <vector>

namespace qf::test {

class WinSimHost {
 public:
  // A model-mode host unless `host` says otherwise.
  explicit WinSimHost(nlohmann::json host = {{"mode", "model"}});
  ~WinSimHost();
  WinSimHost(const WinSimHost&) = delete;
  WinSimHost& operator=(const WinSimHost&) = delete;

  const std::filesystem::path& dir() const { return dir_; }

  nlohmann::json host() const;
  void set_host(const nlohmann::json& host);
  // Adds one fault rule (form, optional arg, times, exit, stdout[_hex],
  // stderr[_hex], delay_ms, hang).
  void add_fault(const nlohmann::json& rule);

  // Every call so far: {"tool", "argv", "form", "exit", ...}.
  std::vector<nlohmann::json> journal() const;
  // The calls of one form, in order.
  std::vector<nlohmann::json> calls(std::string_view form) const;
  // The script argument of every PowerShell call of a form.
  std::vector<std::string> scripts(std::string_view form) const;
  void clear_journal();

  // Adds a test failure for every unsupported call (also run at the end).
  void expect_all_supported() const;

  // The stand-in program itself, for running it by path.
  static std::string tool_path(std::string_view tool);

 private:
  std::filesystem::path dir_;
  std::string old_env_;
  bool had_env_ = false;
};

// Runs `f` on a thread inside `ns` (the console tools it starts run there
// too) and returns what it returns.
template <typename F>
auto in_netns(const NetNs& ns, F f) -> decltype(f()) {
  std::optional<decltype(f())> result;
  std::thread t([&] {
    if (!ns.enter_this_thread()) {
      ADD_FAILURE() << "cannot enter " << ns.name();
      return;
    }
    result.emplace(f());
  });
  t.join();
  if (!result) return decltype(f()){};
  return std::move(*result);
}

}  // namespace qf::test
