#pragma once
// Test support: programs run inside a test namespace.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/support/eventually.hpp"
#include "tests/support/netns.hpp"

namespace qf::test {

// Starts `program arg` inside `ns` with stdout and stderr going to `log`.
pid_t spawn_in(const NetNs& ns, const std::string& program, const std::string& arg, const std::filesystem::path& log);

// Sends SIGTERM, waits, and returns the exit status (-1 when killed by a signal).
int stop(pid_t pid);

// The whole content of a file (empty when unreadable).
std::string slurp(const std::filesystem::path& p);

// Seconds of the wall clock, the unit of mesh0.json's "updated_at".
std::int64_t wall_secs();

// The mesh0.json a node in `dir` wrote after `since` (wall seconds; the file
// is rewritten every few seconds), waiting up to `seconds` for it; what was
// read last (perhaps no object) when none came.
nlohmann::json status_after(const std::filesystem::path& dir, std::int64_t since, int seconds = 60);

// True once a TCP socket listens on `port` in `ns` (a server started in the
// background, before a client connects to it); false when none does within
// `seconds`.
bool wait_listening(const NetNs& ns, int port, int seconds = 60);

// A TCP copy of `bytes` random bytes from `from` to `to_addr`:`port` in `to`,
// through nc, with both files kept in `dir`.
struct TcpCopy {
  int send_rc = -1;               // nc's exit status on the sending side
  std::string sent_sum, got_sum;  // sha256 of what was sent and of what arrived
};
TcpCopy tcp_copy(const NetNs& from, const NetNs& to, const std::string& to_addr, int port, std::size_t bytes,
                 int timeout_secs, const std::filesystem::path& dir);

}  // namespace qf::test
