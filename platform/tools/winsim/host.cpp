/*
 * Keeps the simulated host's state in a folder per network namespace. Host::open makes the folder
 * and takes an exclusive flock on host.lock, which the Host holds until unlock() or its
 * destruction. The expected order is load, then edits through state() marked with touch(), then
 * save. Save writes host.json through a temporary file and a rename. host_network_protected
 * decides separately whether this process may be in the machine's own network namespace.
 */
#include "host.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace winsim {
namespace {

namespace fs = std::filesystem;

// Empty when stat fails, for example when the namespace link cannot be read.
std::optional<ino_t> netns_inode(const char* path) {
  struct stat st {};
  if (::stat(path, &st) != 0) return std::nullopt;
  return st.st_ino;
}

fs::path host_dir() {
  // A non-empty QF_WINSIM_DIR wins. Otherwise each namespace gets its own folder keyed by inode,
  // e.g. inode 4026532001 gives /run/qf-winsim/net-4026532001, and an unreadable inode gives
  // net-unknown.
  if (const char* d = std::getenv("QF_WINSIM_DIR"); d != nullptr && *d != '\0') return d;
  auto ino = netns_inode("/proc/self/ns/net");
  return fs::path("/run/qf-winsim") / ("net-" + (ino ? std::to_string(*ino) : std::string("unknown")));
}

}  // namespace

Host Host::open() {
  Host h;
  std::error_code ec;
  auto dir = host_dir();
  // The error is ignored here: if the folder cannot be made, the open below fails instead.
  fs::create_directories(dir, ec);
  int fd = ::open((dir / "host.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  // dir_ stays empty here, so load, save and journal all do nothing.
  if (fd < 0) return h;
  h.dir_ = dir;
  h.lock_fd_ = fd;
  h.lock();
  return h;
}

Host::~Host() {
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

Host::Host(Host&& o) noexcept
    : dir_(std::move(o.dir_)), lock_fd_(o.lock_fd_), state_(std::move(o.state_)), dirty_(o.dirty_) {
  // The moved-from Host gives up the descriptor, so its destructor cannot close the lock the new
  // owner still holds.
  o.lock_fd_ = -1;
}

void Host::lock() {
  if (lock_fd_ >= 0) {
    // Retries only when a signal interrupts the wait; any other error returns without the lock.
    while (::flock(lock_fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
}

void Host::unlock() {
  if (lock_fd_ >= 0) ::flock(lock_fd_, LOCK_UN);
}

bool Host::load(std::string& error) {
  // Reset first, so a missing, empty or folderless file leaves an empty object, which means mirror
  // mode.
  state_ = nlohmann::json::object();
  if (dir_.empty()) return true;
  std::ifstream in(dir_ / "host.json", std::ios::binary);
  if (!in) return true;
  std::stringstream ss;
  ss << in.rdbuf();
  auto text = ss.str();
  // A file of only whitespace counts as empty, not as bad JSON.
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) return true;
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    error = "host.json is not a JSON object";
    return false;
  }
  state_ = std::move(j);
  return true;
}

void Host::save() {
  // Writes nothing unless touch() was called since the last save.
  if (dir_.empty() || !dirty_) return;
  auto tmp = dir_ / "host.json.tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << state_.dump(2) << "\n";
  }
  std::error_code ec;
  // The rename replaces host.json in one step, so a reader sees either the old file or the whole
  // new one.
  fs::rename(tmp, dir_ / "host.json", ec);
  dirty_ = false;
}

void Host::journal(const nlohmann::json& entry) {
  if (dir_.empty()) return;
  std::ofstream out(dir_ / "journal.jsonl", std::ios::binary | std::ios::app);
  // Invalid UTF-8 in the entry is replaced rather than throwing.
  out << entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
}

// Any value other than "model", including a missing one, means mirror.
bool Host::model() const { return state_.value("mode", std::string("mirror")) == "model"; }

std::optional<std::uint64_t> own_netns_inode() { return netns_inode("/proc/self/ns/net"); }

bool host_network_protected() {
  const char* allow = std::getenv("QF_HOST_NETWORK");
  if (allow != nullptr && std::string_view(allow) == "1") return false;
  auto self = netns_inode("/proc/self/ns/net");
  // An unreadable own namespace is treated as protected.
  if (!self) return true;
  // When PID 1's namespace is readable, protection means being in that same namespace.
  if (auto init = netns_inode("/proc/1/ns/net")) return *self == *init;
  // PID 1 cannot be looked at (a container): only a namespace made with
  // "ip netns add" counts as made for the purpose.
  std::error_code ec;
  // With `ec`, a missing /run/netns ends the loop at once, so the result is protected.
  for (const auto& e : fs::directory_iterator("/run/netns", ec)) {
    if (netns_inode(e.path().c_str()) == self) return false;
  }
  return true;
}

}  // namespace winsim
