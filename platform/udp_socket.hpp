#pragma once
// Thin UDP socket calls: create, bind, non-blocking switch, datagram send and
// receive with addresses, and batched sends (one system call for a run of
// datagrams, or one segmented send). Errors carry the system error code and a
// class the callers branch on; the text comes from sys_error_text(code).

#include "platform/sockaddr.hpp"
#include "platform/wait.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace qf::platform {

struct SockError {
  enum class Kind : std::uint8_t {
    WouldBlock,   // nothing to receive, or no room to send right now
    Refused,      // connection refused (an ICMP port-unreachable came back)
    Reset,        // connection reset
    MsgTooLong,   // the datagram is too long for the socket layer / the buffer
    Unsupported,  // the option or offload is not available here
    Other,
  };
  Kind kind = Kind::Other;
  int code = 0;  // the system error code

  std::string text() const;  // sys_error_text(code)
};

class UdpSocket {
 public:
  using Bytes = std::span<const std::uint8_t>;

  struct Received {
    std::size_t len = 0;  // bytes copied into the buffer
    SockAddr from;
  };

  UdpSocket() = default;
  ~UdpSocket();
  UdpSocket(UdpSocket&& o) noexcept;
  UdpSocket& operator=(UdpSocket&& o) noexcept;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // A new datagram socket of the family (not inheritable by child processes).
  static std::expected<UdpSocket, SockError> create(SockAddr::Family family);

  bool is_open() const { return fd_ >= 0; }
  void close();

  // IPV6_V6ONLY on an IPv6 socket.
  std::expected<void, SockError> set_v6only(bool on);
  std::expected<void, SockError> set_reuse_addr(bool on);
  // Sends leave through the interface with this index only, whatever the
  // routing table says for the destination (SO_BINDTOIFINDEX here,
  // IP_UNICAST_IF on Windows).
  std::expected<void, SockError> bind_to_interface(std::uint32_t if_index);
  std::expected<void, SockError> bind(const SockAddr& addr);
  // Fixes the peer: sends without an address go there, and only datagrams
  // from exactly that address and port are received.
  std::expected<void, SockError> connect(const SockAddr& peer);
  // One datagram to the connected peer.
  std::expected<std::size_t, SockError> send(Bytes datagram);
  std::expected<SockAddr, SockError> local_addr() const;
  std::expected<void, SockError> set_nonblocking(bool on);

  // One datagram; the byte count the system reports.
  std::expected<std::size_t, SockError> send_to(Bytes datagram, const SockAddr& to);

  // One datagram with the don't-fragment bit set that is never fragmented on
  // this host, whatever the path MTU the system has cached: larger than the
  // outgoing interface takes, it is refused as MsgTooLong; otherwise it goes
  // out whole (and may be dropped on the path). The socket's own setting for
  // the other sends is restored afterwards.
  std::expected<std::size_t, SockError> send_to_unfragmented(Bytes datagram, const SockAddr& to);

  // One datagram into `buf`. A datagram longer than the buffer is consumed
  // and reported as MsgTooLong (its first bytes are in the buffer).
  std::expected<Received, SockError> recv_from(std::span<std::uint8_t> buf);

  // One receive buffer of a batched receive and what arrived in it.
  struct RecvSlot {
    std::span<std::uint8_t> buf;
    std::size_t len = 0;  // bytes copied into the buffer
    SockAddr from;
    bool too_long = false;  // the datagram did not fit (its first bytes are in the buffer)
  };

  // Up to `slots.size()` (at most 64) waiting datagrams in one system call
  // (recvmmsg), without waiting: the number received, 0 when none waits. An
  // error only when nothing was received.
  std::expected<std::size_t, SockError> recv_batch(std::span<RecvSlot> slots);

  // Several datagrams to one destination in one system call where the kernel
  // allows (sendmmsg). Sends in order and stops at the first failure.
  // `sent` receives how many datagrams went out; the result is their total
  // byte count, or the error of the first datagram that failed.
  std::expected<std::size_t, SockError> send_batch(std::span<const Bytes> datagrams, const SockAddr& to,
                                                   std::size_t& sent);

  // One segmented send (UDP segmentation offload): every datagram but the
  // last is exactly `seg_size` bytes, the last 1..=seg_size, at most 64 of
  // them and 65535 bytes in all (the caller checks). All or nothing; an
  // Unsupported error means the kernel or the route cannot segment.
  std::expected<std::size_t, SockError> send_segmented(std::span<const Bytes> datagrams, std::uint16_t seg_size,
                                                       const SockAddr& to);

  // Ready while a datagram (or a pending socket error) waits.
  WaitHandle read_wait_handle() const { return WaitHandle::from_native(fd_); }
  // The system's descriptor (for event loops of other libraries).
  int native_handle() const { return fd_; }

 private:
  explicit UdpSocket(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Classifies a system error code.
SockError sock_error(int code);

}  // namespace qf::platform
