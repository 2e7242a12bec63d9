// A child process spoken to line by line over its standard input and output
// (test helper for peers written in other languages).
#pragma once

#include <string>
#include <vector>

namespace qf::test {

class LinePeer {
 public:
  explicit LinePeer(const std::vector<std::string>& argv);
  ~LinePeer();
  LinePeer(const LinePeer&) = delete;
  LinePeer& operator=(const LinePeer&) = delete;

  bool running() const { return pid_ > 0; }
  void send(const std::string& line);
  // The next line without its newline; empty at end of output.
  std::string receive();
  // Closes its input and waits; returns the exit status (or -1).
  int finish();

 private:
  int pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::string buffer_;
};

}  // namespace qf::test
