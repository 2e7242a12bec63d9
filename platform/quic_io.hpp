#pragma once
// What the QUIC transport needs of the system: its dual-stack UDP socket, a
// wait for "socket readable or woken up" with a timeout, and thread names.
// Addresses cross this interface in the system's own socket-address layout
// (RawSockAddr), because the QUIC library reads them in that form.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/sockaddr.hpp"
#include "platform/thread_name.hpp"

namespace qf::platform {

// A system socket address held as bytes (large enough for any family).
struct RawSockAddr {
  alignas(16) std::array<std::byte, 128> bytes{};
  std::uint32_t len = 0;

  void* data() { return bytes.data(); }
  const void* data() const { return bytes.data(); }
};

RawSockAddr raw_sockaddr(const SockAddr& a);
std::optional<SockAddr> from_raw_sockaddr(const RawSockAddr& raw);

class QuicUdpSocket {
 public:
  // Binds a non-blocking UDP socket to [::]:port with IPv6-only off; the
  // error text is the system's.
  static std::expected<std::unique_ptr<QuicUdpSocket>, std::string> bind_dual_stack(std::uint16_t port);
  ~QuicUdpSocket();
  QuicUdpSocket(const QuicUdpSocket&) = delete;
  QuicUdpSocket& operator=(const QuicUdpSocket&) = delete;

  // One datagram into `buf`: its length and source; nothing when none is
  // waiting (or on a transient error).
  std::optional<std::size_t> recv_from(std::span<std::uint8_t> buf, RawSockAddr& from);
  // Sends one datagram; false when the system refused it.
  bool send_to(std::span<const std::uint8_t> data, const RawSockAddr& to);
  const RawSockAddr& local() const { return local_; }
  int native() const { return fd_; }

 private:
  explicit QuicUdpSocket(int fd) : fd_(fd) {}
  int fd_;
  RawSockAddr local_;
};

// Waits until a socket is readable, wake() was called, or a timeout passed.
// wake() may be called from any thread; several wakes before a wait count
// as one.
class QuicPoller {
 public:
  static std::expected<std::unique_ptr<QuicPoller>, std::string> create();
  ~QuicPoller();
  QuicPoller(const QuicPoller&) = delete;
  QuicPoller& operator=(const QuicPoller&) = delete;

  struct Ready {
    bool readable = false;
    bool woken = false;
  };
  // A negative timeout waits without limit. `socket` may be null.
  Ready wait(const QuicUdpSocket* socket, std::chrono::milliseconds timeout);
  void wake();

 private:
  explicit QuicPoller(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace qf::platform
