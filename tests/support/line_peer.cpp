/*
 * Runs a child program with its standard input and output on two pipes and exchanges
 * newline-terminated lines with it. receive buffers reads and splits them on newlines, and send
 * writes until every byte is taken or a write fails. finish closes both pipes before reaping the
 * child, so a child that reads to end of input can exit. If pipe creation fails the pid stays -1,
 * which running reports and finish returns.
 */
#include "tests/support/line_peer.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <utility>

namespace qf::test {

LinePeer::LinePeer(const std::vector<std::string>& argv) {
  std::signal(SIGPIPE, SIG_IGN);  // a peer that died must fail the test, not kill it
  int in[2], out[2];
  if (::pipe(in) != 0) return;
  if (::pipe(out) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::close(in[0]);
    ::close(in[1]);
    ::close(out[0]);
    ::close(out[1]);
    std::vector<char*> args;
    // The strings stay alive in argv until execvp replaces the process image.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  to_child_ = in[1];
  from_child_ = out[0];
}

LinePeer::~LinePeer() { finish(); }

void LinePeer::send(const std::string& line) {
  std::string data = line + "\n";
  std::size_t done = 0;
  while (to_child_ >= 0 && done < data.size()) {
    ssize_t n = ::write(to_child_, data.data() + done, data.size() - done);
    // A zero or failed write ends the send silently; with SIGPIPE ignored, a dead child shows up
    // here as an error instead of a signal.
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

std::string LinePeer::receive() {
  for (;;) {
    auto nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    char chunk[4096];
    ssize_t n = from_child_ >= 0 ? ::read(from_child_, chunk, sizeof chunk) : 0;
    // At end of output or on error, the partial last line, if any, is returned and the buffer is
    // emptied, so later calls return empty.
    if (n <= 0) return std::exchange(buffer_, {});
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

int LinePeer::finish() {
  // Closing the child's input first lets a child that reads until end of input finish before
  // waitpid blocks on it.
  if (to_child_ >= 0) ::close(std::exchange(to_child_, -1));
  if (from_child_ >= 0) ::close(std::exchange(from_child_, -1));
  if (pid_ <= 0) return -1;
  int status = 0;
  ::waitpid(std::exchange(pid_, -1), &status, 0);
  // A child ended by a signal gives -1; a failed execvp shows as exit code 127.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace qf::test
