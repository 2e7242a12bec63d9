/*
 * Wraps a TCP descriptor in a move-only TcpStream that closes it on destruction. Sockets are
 * non-blocking, so connect_v4 returns while the connection is still under way, and the outcome is
 * read later through pending_error. Every failure maps errno to a TcpError whose kind separates
 * would-block and not-connected from other errors.
 */
#include "platform/tcp_socket.hpp"

#include "platform/sys_error.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace qf::platform {

namespace {

std::unexpected<TcpError> fail(int code) {
  using K = TcpError::Kind;
  K kind = K::Other;
  // EAGAIN and EWOULDBLOCK are both tested, so either spelling maps to WouldBlock.
  if (code == EAGAIN || code == EWOULDBLOCK) kind = K::WouldBlock;
  if (code == ENOTCONN) kind = K::NotConnected;
  return std::unexpected(TcpError{kind, code});
}

}  // namespace

std::string TcpError::text() const { return sys_error_text(code); }

TcpStream::~TcpStream() { close(); }

// The source is left at -1, so its destructor closes nothing.
TcpStream::TcpStream(TcpStream&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

TcpStream& TcpStream::operator=(TcpStream&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

void TcpStream::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::expected<TcpStream, TcpError> TcpStream::connect_v4(std::uint32_t addr, std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return fail(errno);
  // Owning the descriptor at this point means every early return below closes it.
  TcpStream s(fd);
  int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(addr);
  // EINPROGRESS is the usual answer on a non-blocking socket: the handshake finishes later.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 || errno == EINPROGRESS) return s;
  return fail(errno);
}

std::expected<void, TcpError> TcpStream::pending_error() {
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return fail(errno);
  // SO_ERROR yields the deferred result of the connect, and reading it clears it.
  if (err != 0) return std::unexpected(TcpError{TcpError::Kind::Other, err});
  return {};
}

std::expected<TcpPeer, TcpError> TcpStream::peer() const {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return fail(errno);
  if (a.sin_family != AF_INET) return std::unexpected(TcpError{TcpError::Kind::Other, EAFNOSUPPORT});
  return TcpPeer{ntohl(a.sin_addr.s_addr), ntohs(a.sin_port)};
}

std::expected<std::size_t, TcpError> TcpStream::send(std::span<const std::uint8_t> data) {
  // MSG_NOSIGNAL turns a broken connection into an EPIPE error instead of a SIGPIPE.
  ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
  if (n < 0) return fail(errno);
  return static_cast<std::size_t>(n);
}

std::expected<std::size_t, TcpError> TcpStream::recv(std::span<std::uint8_t> buf) {
  ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
  if (n < 0) return fail(errno);
  // Zero means the peer has closed its side.
  return static_cast<std::size_t>(n);
}

std::expected<std::size_t, TcpError> TcpStream::peek(std::span<std::uint8_t> buf) {
  // MSG_PEEK leaves the bytes queued for the next recv.
  ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_PEEK);
  if (n < 0) return fail(errno);
  return static_cast<std::size_t>(n);
}

std::expected<void, TcpError> TcpStream::shutdown_write() {
  if (::shutdown(fd_, SHUT_WR) != 0) return fail(errno);
  return {};
}

std::expected<void, TcpError> TcpStream::shutdown_both() {
  if (::shutdown(fd_, SHUT_RDWR) != 0) return fail(errno);
  return {};
}

}  // namespace qf::platform
