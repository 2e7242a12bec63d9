#pragma once
// A non-blocking IPv4 TCP client socket for relaying: connect without
// waiting, the pending error, the peer's address, sends that never raise a
// signal, receives, a peek that leaves the bytes, and shutdowns. Addresses in
// host order.

#include "platform/wait.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace qf::platform {

struct TcpError {
  enum class Kind : std::uint8_t {
    WouldBlock,    // nothing to read, or no room to send, right now
    NotConnected,  // the connect has not completed yet
    Other,
  };
  Kind kind = Kind::Other;
  int code = 0;  // the system error code
  std::string text() const;
};

struct TcpPeer {
  std::uint32_t addr = 0;
  std::uint16_t port = 0;
};

class TcpStream {
 public:
  TcpStream() = default;
  ~TcpStream();
  TcpStream(TcpStream&& o) noexcept;
  TcpStream& operator=(TcpStream&& o) noexcept;
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;

  // A new socket (not inheritable, non-blocking, no-delay on; a failure to
  // switch no-delay on is ignored) with its connect to `addr`:`port`
  // started: connected at once or still connecting.
  static std::expected<TcpStream, TcpError> connect_v4(std::uint32_t addr, std::uint16_t port);

  bool is_open() const { return fd_ >= 0; }
  WaitHandle handle() const { return WaitHandle::from_native(fd_); }
  void close();

  // The socket's pending error (reading it clears it); success when none.
  std::expected<void, TcpError> pending_error();
  // The connected peer; NotConnected while the connect is in progress.
  std::expected<TcpPeer, TcpError> peer() const;
  std::expected<std::size_t, TcpError> send(std::span<const std::uint8_t> data);
  // 0 at the end of the stream.
  std::expected<std::size_t, TcpError> recv(std::span<std::uint8_t> buf);
  // Like recv, but the bytes stay in the socket.
  std::expected<std::size_t, TcpError> peek(std::span<std::uint8_t> buf);
  std::expected<void, TcpError> shutdown_write();
  std::expected<void, TcpError> shutdown_both();

 private:
  explicit TcpStream(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace qf::platform
