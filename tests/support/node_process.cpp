/*
 * Starts programs inside a namespace with their output sent to a log file, stops them, and waits
 * on the files and sockets they produce. status_after polls a JSON status file until its
 * updated_at passes a given time. tcp_copy sends random bytes with nc from one namespace to
 * another and returns the checksums of both sides.
 */
#include "tests/support/node_process.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <fmt/format.h>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace qf::test {

pid_t spawn_in(const NetNs& ns, const std::string& program, const std::string& arg, const std::filesystem::path& log) {
  // exec makes the shell replace itself, so the pid returned is the one stop signals and waits
  // for.
  std::string cmd = fmt::format("exec ip netns exec {} {} {} >{} 2>&1", ns.name(), program, arg, log.string());
  const char* argv[] = {"/bin/sh", "-c", cmd.c_str(), nullptr};
  pid_t pid = -1;
  posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ);
  return pid;
}

int stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Returns the exit code of a normal exit, or -1 when a signal ended the process.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::int64_t wall_secs() {
  // Seconds since the epoch, the unit status_after compares against updated_at.
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

nlohmann::json status_after(const std::filesystem::path& dir, std::int64_t since, int seconds) {
  nlohmann::json st;
  wait_for(
      [&] {
        // Parsing without exceptions means a missing or half-written file just fails this check
        // and is read again on the next poll.
        st = nlohmann::json::parse(slurp(dir / "mesh0.json"), nullptr, false);
        return st.is_object() && st.contains("updated_at") && st["updated_at"].get<std::int64_t>() > since;
      },
      seconds);
  // Returns the last parse even when the wait ran out, so on timeout the caller gets a stale or
  // discarded value.
  return st;
}

bool wait_listening(const NetNs& ns, int port, int seconds) {
  // ss -H drops the header, so grep -q . succeeds only when a TCP socket is listening on that
  // port.
  const auto listening = fmt::format("ss -Hltn 'sport = :{}' | grep -q .", port);
  return wait_for([&] { return ns.exec(listening) == 0; }, seconds);
}

TcpCopy tcp_copy(const NetNs& from, const NetNs& to, const std::string& to_addr, int port, std::size_t bytes,
                 int timeout_secs, const std::filesystem::path& dir) {
  std::string d = dir.string();
  sh(fmt::format("head -c {} /dev/urandom > {}/send.bin", bytes, d));
  std::thread server([&] { to.exec(fmt::format("nc -l -p {} > {}/recv.bin", port, d)); });
  // The sender starts only once the listener is up; otherwise its connection would be refused.
  wait_listening(to, port);
  TcpCopy r;
  // -N closes the sending side at end of input, so the listener sees end of stream and exits and
  // join returns; -w bounds idle time.
  r.send_rc = from.exec(fmt::format("nc -N -w {} {} {} < {}/send.bin", timeout_secs, to_addr, port, d));
  server.join();
  r.sent_sum = sh_out(fmt::format("sha256sum < {}/send.bin", d));
  // Equal sums mean the bytes arrived intact; each holds sha256sum's whole output line.
  r.got_sum = sh_out(fmt::format("sha256sum < {}/recv.bin", d));
  return r;
}

}  // namespace qf::test
