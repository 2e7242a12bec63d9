// The relaying TCP client socket against a kernel listener on loopback.

#include "platform/tcp_socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace qf::platform {
namespace {

constexpr std::uint32_t kLoopback = 0x7F000001;

// Binding to port 0 lets the kernel pick a free port, which getsockname reads back.
struct Listener {
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(kLoopback);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
  int fd = -1;
  std::uint16_t port = 0;
};

// The poll result is ignored: if the socket never becomes ready, the checks that follow fail
// instead.
void wait_fd(const TcpStream& s, short events) {
  pollfd p{static_cast<int>(s.handle().native()), events, 0};
  ::poll(&p, 1, 30000);  // ends when ready: a guard against a hang only
}

TEST(TcpStream, ConnectsSendsReceivesPeeksAndShutsDown) {
  Listener l;
  auto s = TcpStream::connect_v4(kLoopback, l.port);
  ASSERT_TRUE(s.has_value()) << s.error().text();
  // The connect may still be in progress; once the socket is writable, pending_error reports that
  // it succeeded.
  wait_fd(*s, POLLOUT);
  EXPECT_TRUE(s->pending_error().has_value());
  auto peer = s->peer();
  ASSERT_TRUE(peer.has_value());
  EXPECT_EQ(peer->addr, kLoopback);
  EXPECT_EQ(peer->port, l.port);
  EXPECT_NE(::fcntl(static_cast<int>(s->handle().native()), F_GETFD) & FD_CLOEXEC, 0);

  int server = ::accept(l.fd, nullptr, nullptr);
  ASSERT_GE(server, 0);
  std::uint8_t buf[16];
  // Nothing has been sent yet, so on this non-blocking socket recv reports WouldBlock rather than
  // waiting.
  auto empty = s->recv(buf);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().kind, TcpError::Kind::WouldBlock);

  const std::string hello = "hello";
  auto sent = s->send(std::span(reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size()));
  ASSERT_EQ(sent.value_or(0), 5u);
  char got[8] = {};
  ASSERT_EQ(::read(server, got, sizeof got), 5);
  ASSERT_EQ(::write(server, "abc", 3), 3);
  wait_fd(*s, POLLIN);
  EXPECT_EQ(s->peek(buf).value_or(0), 3u);
  EXPECT_EQ(s->recv(buf).value_or(0), 3u);  // the peeked bytes are still there
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 3), "abc");

  ASSERT_TRUE(s->shutdown_write().has_value());
  EXPECT_EQ(::read(server, got, sizeof got), 0);  // the server sees the end
  ::close(server);
  wait_fd(*s, POLLIN);
  EXPECT_EQ(s->peek(buf).value_or(99), 0u);  // and we see its end
  // A send after the peer closed fails without a signal.
  auto late = s->send(std::span(buf, 1));
  if (late) late = s->send(std::span(buf, 1));
  EXPECT_FALSE(late.has_value());
}

TEST(TcpStream, RefusedConnectShowsAsPendingError) {
  Listener l;
  std::uint16_t port = l.port;
  ::close(l.fd);
  // A fresh unbound socket takes the listener's place so its destructor still closes a descriptor
  // of its own. The port itself is now free.
  l.fd = ::socket(AF_INET, SOCK_STREAM, 0);  // nothing listens on the port now
  auto s = TcpStream::connect_v4(kLoopback, port);
  // On loopback the refusal can come back at once from connect, or later through pending_error;
  // both paths expect ECONNREFUSED.
  if (!s) {
    EXPECT_EQ(s.error().code, ECONNREFUSED);
    return;
  }
  wait_fd(*s, POLLOUT);
  auto err = s->pending_error();
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().code, ECONNREFUSED);
  // After a failed connect there is no peer to report.
  auto peer = s->peer();
  ASSERT_FALSE(peer.has_value());
  EXPECT_EQ(peer.error().kind, TcpError::Kind::NotConnected);
}

}  // namespace
}  // namespace qf::platform
