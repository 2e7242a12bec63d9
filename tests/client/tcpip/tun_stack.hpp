#pragma once
// Our stack on the far side of a TUN device in a test namespace: the
// kernel's TCP is its peer. The kernel side has 10.99.0.2/24 on the TUN and
// routes 100.64.5.0/24 into it; our interface is 10.99.0.1/24 with any-IP.

#include "client/tcpip/interface.hpp"
#include "tests/support/tun_link.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>

namespace qf::tcpip::test {

inline constexpr std::uint32_t kStackAddr = 0x0A630001;   // 10.99.0.1
inline constexpr std::uint32_t kMappedAddr = 0x6440050A;  // 100.64.5.10
inline constexpr unsigned kLinkMtu = 1400;

// Packets between the TUN and the interface; counts the zero windows each
// side advertised.
class TunDevice : public Device {
 public:
  explicit TunDevice(qf::test::TunLink& link) : link_(link) {}
  std::optional<Packet> receive() override {
    auto p = link_.read();
    if (p) note(*p, kernel_zero_windows);
    return p;
  }
  void transmit(std::size_t length, FillStep fill) override {
    Packet p(length, 0);
    fill(p);
    note(p, our_zero_windows);
    link_.write(std::move(p));
  }
  std::uint32_t mtu() const override { return link_.mtu(); }

  std::atomic<std::uint64_t> kernel_zero_windows{0}, our_zero_windows{0};

 private:
  static void note(const Packet& p, std::atomic<std::uint64_t>& zero) {
    auto parsed = parse_packet(p);
    if (parsed.drop == Drop::kNone && parsed.seg.has(kAck) && !parsed.seg.has(kRst) && parsed.seg.window == 0) ++zero;
  }
  qf::test::TunLink& link_;
};

struct TunStackOptions {
  bool any_ip = true;
  bool default_route = true;
};

class TunStack {
 public:
  TunStack(const qf::test::NetNs& ns, TunStackOptions opt = {}) {
    std::string why;
    link = qf::test::TunLink::open(ns, "qft0", kLinkMtu, {"100.64.5.0/24"}, why);
    EXPECT_TRUE(link) << why;
    if (!link) return;
    ns.exec("ip addr add 10.99.0.2/24 dev qft0");
    dev = std::make_unique<TunDevice>(*link);
    InterfaceConfig c{kStackAddr, 24, {}};
    std::mt19937 rng(42);
    for (auto& b : c.isn_key) b = static_cast<std::uint8_t>(rng());
    iface = std::make_unique<Interface>(c);
    iface->set_any_ip(opt.any_ip);
    if (opt.default_route) {
      EXPECT_TRUE(iface->add_default_route(kStackAddr).has_value());
    }
  }
  bool ok() const { return iface != nullptr; }

  SocketHandle listen(std::uint16_t port, std::uint32_t addr = kMappedAddr) {
    TcpSocket s{std::vector<std::uint8_t>(65536), std::vector<std::uint8_t>(65536)};
    EXPECT_TRUE(s.listen({addr, port}));
    return sockets.add(std::move(s));
  }

  // Runs the stack until `done` says so or `limit` passes; `app` runs after
  // every poll. False on timeout.
  bool run(std::chrono::milliseconds limit, const std::function<bool()>& app) {
    auto end = mesh0::clock_now() + limit;
    for (;;) {
      iface->poll(mesh0::clock_now(), *dev, sockets);
      if (app()) return true;
      iface->poll(mesh0::clock_now(), *dev, sockets);
      auto now = mesh0::clock_now();
      if (now > end) return false;
      auto delay = iface->poll_delay(now, sockets).value_or(std::chrono::milliseconds(5));
      int ms = static_cast<int>(std::min<std::int64_t>(std::chrono::ceil<std::chrono::milliseconds>(delay).count(), 5));
      if (ms > 0) {
        link->wait(ms);
        link->flush();
      }
    }
  }

  std::unique_ptr<qf::test::TunLink> link;
  std::unique_ptr<TunDevice> dev;
  std::unique_ptr<Interface> iface;
  SocketSet sockets;
};

// SHA-256 over everything given to `add`.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  void add(const void* p, std::size_t n) { EVP_DigestUpdate(ctx_, p, n); }
  std::string hex() {
    unsigned char d[32];
    unsigned n = 0;
    EVP_DigestFinal_ex(ctx_, d, &n);
    std::string s;
    for (unsigned i = 0; i < n; ++i) {
      s += "0123456789abcdef"[d[i] >> 4];
      s += "0123456789abcdef"[d[i] & 15];
    }
    return s;
  }

 private:
  EVP_MD_CTX* ctx_;
};

// A kernel TCP client inside the namespace, run on its own thread.
class KernelClient {
 public:
  // Connects to 100.64.5.10:`port`; the result is 0 or the errno. With
  // `rcvbuf` the receive buffer is set small first; with `source` (host
  // order) the socket is bound to that address of the namespace.
  int connect(const qf::test::NetNs& ns, std::uint16_t port, int timeout_ms = 30000, int rcvbuf = 0,
              std::uint32_t source = 0) {
    int err = 0;
    std::thread th([&] {
      if (!ns.enter_this_thread()) {
        err = -1;
        return;
      }
      fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (rcvbuf) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
      if (source) {
        sockaddr_in b{};
        b.sin_family = AF_INET;
        b.sin_addr.s_addr = htonl(source);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0) {
          err = errno;
          return;
        }
      }
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(kMappedAddr);
      if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return;
      if (errno != EINPROGRESS) {
        err = errno;
        return;
      }
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, timeout_ms) == 0) {
        err = ETIMEDOUT;
        return;
      }
      socklen_t len = sizeof err;
      ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
    });
    th.join();
    return err;
  }
  ~KernelClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

  // Blocking-style send of all of `data` on the non-blocking socket.
  bool send_all(const std::uint8_t* data, std::size_t n, int timeout_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (n > 0) {
      ssize_t k = ::send(fd_, data, n, MSG_NOSIGNAL);
      if (k > 0) {
        data += k;
        n -= static_cast<std::size_t>(k);
        continue;
      }
      if (k < 0 && errno != EAGAIN) return false;
      if (std::chrono::steady_clock::now() > end) return false;
      pollfd p{fd_, POLLOUT, 0};
      ::poll(&p, 1, 50);
    }
    return true;
  }
  // Reads until end of stream, hashing; returns the byte count or -1.
  std::int64_t read_to_end(Sha256& sha, int timeout_ms, int pause_ms = 0) {
    if (pause_ms) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::int64_t total = 0;
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      ssize_t k = ::recv(fd_, buf.data(), buf.size(), 0);
      if (k > 0) {
        sha.add(buf.data(), static_cast<std::size_t>(k));
        total += k;
        continue;
      }
      if (k == 0) return total;
      if (errno != EAGAIN) return -1;
      if (std::chrono::steady_clock::now() > end) return -1;
      pollfd p{fd_, POLLIN, 0};
      ::poll(&p, 1, 50);
    }
  }
  void shutdown_write() { ::shutdown(fd_, SHUT_WR); }

 private:
  int fd_ = -1;
};

inline std::vector<std::uint8_t> random_bytes(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> v(n);
  std::mt19937 rng(seed);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

inline std::string sha256_hex(std::span<const std::uint8_t> d) {
  Sha256 s;
  s.add(d.data(), d.size());
  return s.hex();
}

}  // namespace qf::tcpip::test
