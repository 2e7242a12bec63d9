/*
 * Gives each test a private folder for the simulated Windows host, points QF_WINSIM_DIR at it for
 * this process and its children, and restores the previous value at the end. host.json is read and
 * replaced whole, and journal.jsonl is read line by line and filtered by call form. The destructor
 * checks the journal for unsupported calls before removing the folder.
 */
#include "tests/support/winsim.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace qf::test {
namespace {

namespace fs = std::filesystem;

fs::path fresh_dir() {
  // The counter keeps two hosts made in one process from sharing a folder.
  static std::atomic<int> seq{0};
  auto d = fs::temp_directory_path() / ("qf-winsim-" + std::to_string(::getpid()) + "-" + std::to_string(seq++));
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

}  // namespace

WinSimHost::WinSimHost(nlohmann::json host) : dir_(fresh_dir()) {
  // The old value is saved so the destructor can put it back, or unset the variable when there was
  // none.
  if (const char* old = std::getenv("QF_WINSIM_DIR")) {
    had_env_ = true;
    old_env_ = old;
  }
  ::setenv("QF_WINSIM_DIR", dir_.c_str(), 1);
  set_host(host);
}

WinSimHost::~WinSimHost() {
  expect_all_supported();
  if (had_env_) {
    ::setenv("QF_WINSIM_DIR", old_env_.c_str(), 1);
  } else {
    ::unsetenv("QF_WINSIM_DIR");
  }
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

nlohmann::json WinSimHost::host() const {
  std::ifstream in(dir_ / "host.json");
  std::stringstream ss;
  ss << in.rdbuf();
  auto j = nlohmann::json::parse(ss.str(), nullptr, false);
  // A missing or malformed file reads as an empty object.
  return j.is_discarded() ? nlohmann::json::object() : j;
}

// Written aside and renamed into place, as the stand-in itself saves it: a
// reader (a tool, or host() polled from another process) never sees half a
// file.
void WinSimHost::set_host(const nlohmann::json& host) {
  // The temporary name carries the pid, so writers in different processes do not collide on it.
  const auto tmp = dir_ / ("host.json.set-" + std::to_string(::getpid()));
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << host.dump(2) << "\n";
  }
  fs::rename(tmp, dir_ / "host.json");
}

void WinSimHost::add_fault(const nlohmann::json& rule) {
  auto h = host();
  // Indexing a missing "faults" key creates a null value, which push_back turns into a one-element
  // array.
  h["faults"].push_back(rule);
  set_host(h);
}

std::vector<nlohmann::json> WinSimHost::journal() const {
  std::vector<nlohmann::json> out;
  std::ifstream in(dir_ / "journal.jsonl");
  std::string line;
  while (std::getline(in, line)) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    // Lines that do not parse, such as one still being written, are skipped.
    if (!j.is_discarded()) out.push_back(j);
  }
  return out;
}

std::vector<nlohmann::json> WinSimHost::calls(std::string_view form) const {
  std::vector<nlohmann::json> out;
  for (auto& j : journal()) {
    if (j.value("form", std::string()) == form) out.push_back(j);
  }
  return out;
}

std::vector<std::string> WinSimHost::scripts(std::string_view form) const {
  std::vector<std::string> out;
  for (auto& j : calls(form)) {
    const auto& argv = j["argv"];
    // The script is the last argument, with or without -NonInteractive.
    if (argv.is_array() && (argv.size() == 3 || argv.size() == 4)) out.push_back(argv.back().get<std::string>());
  }
  return out;
}

void WinSimHost::clear_journal() {
  std::error_code ec;
  // Removing a journal that does not exist is not treated as an error.
  fs::remove(dir_ / "journal.jsonl", ec);
}

void WinSimHost::expect_all_supported() const {
  for (const auto& j : journal()) {
    if (j.value("form", std::string()) == "unsupported") ADD_FAILURE() << "unsupported console command: " << j.dump();
  }
}

std::string WinSimHost::tool_path(std::string_view tool) {
  return std::string(QF_BIN_DIR) + "/tools/" + std::string(tool);
}

}  // namespace qf::test
