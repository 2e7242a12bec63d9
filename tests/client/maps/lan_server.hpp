#pragma once
// A kernel TCP server standing in for a LAN host: it listens in a test
// namespace and runs a handler per accepted connection on its own thread.

#include "tests/support/eventually.hpp"
#include "tests/support/netns.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qf::client::test {

class LanServer {
 public:
  using Handler = std::function<void(int fd)>;

  // Listens on `addr`:`port` (host order) inside `ns` (the caller's own
  // namespace when null). Without `accepting`, connections only queue.
  LanServer(const qf::test::NetNs* ns, std::uint32_t addr, std::uint16_t port, Handler handler, int backlog = 512,
            bool accepting = true)
      : handler_(std::move(handler)) {
    std::atomic<bool> ready{false};
    thread_ = std::thread([=, this, &ready] {
      if (ns && !ns->enter_this_thread()) {
        ready = true;
        return;
      }
      fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int one = 1;
      ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(addr);
      ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, backlog) == 0;
      ready = true;
      if (!ok_ || !accepting) return;
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        ++accepted_;
        std::lock_guard lock(mu_);
        conns_.emplace_back([this, c] {
          handler_(c);
          ::close(c);
        });
      }
    });
    while (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!accepting) {
      thread_.join();
    }
  }
  ~LanServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    std::vector<std::thread> conns;
    {
      std::lock_guard lock(mu_);
      conns.swap(conns_);
    }
    for (auto& t : conns) t.join();
    if (fd_ >= 0) ::close(fd_);
  }
  LanServer(const LanServer&) = delete;
  LanServer& operator=(const LanServer&) = delete;

  bool ok() const { return ok_; }
  int accepted() const { return accepted_; }
  int listen_fd() const { return fd_; }

 private:
  Handler handler_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::thread> conns_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  int fd_ = -1;
  bool ok_ = false;
};

// Runs `fn` on a thread inside `ns` and waits for it.
inline void run_in(const qf::test::NetNs& ns, const std::function<void()>& fn) {
  std::thread t([&] {
    if (!ns.enter_this_thread()) {
      ADD_FAILURE() << "cannot enter " << ns.name();
      return;
    }
    fn();
  });
  t.join();
}

// Writes all of `data` (blocking socket); false on an error.
inline bool write_all(int fd, const std::uint8_t* data, std::size_t n) {
  while (n > 0) {
    ssize_t k = ::send(fd, data, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    data += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

// Reads from `fd` until the peer closes it (or an error).
inline void read_to_end(int fd) {
  char buf[4096];
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
}

using qf::test::eventually;

}  // namespace qf::client::test
