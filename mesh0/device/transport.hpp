#pragma once
// The mesh UDP socket: one dual-stack IPv6 socket that also carries IPv4
// peers (IPv4-only as a fallback), its non-blocking sends and receive, the
// segmented batch send, and the canonical form of peer socket addresses.

#include "platform/sockaddr.hpp"
#include "platform/udp_socket.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

namespace qf::mesh0 {

using platform::SockAddr;
using Bytes = std::span<const std::uint8_t>;

struct UdpTransport {
  // As requested: [::]:port (dual stack) or 0.0.0.0:port (fallback); port 0
  // stays 0 even though the system picked a port.
  SockAddr bind_addr;
  platform::UdpSocket socket;
  // The socket's own address is IPv6 (IPv4 destinations are then mapped).
  bool is_v6 = false;
  bool dual_stack = false;
  // Why the dual-stack socket failed (fallback path only).
  std::optional<std::string> note;
  // Segmentation offload still worth trying on this socket: off when the
  // engine does not ask for it, and from the first segmented send the system
  // cannot make (no offload on the route, or segments too large for it).
  bool segmented_send_ok = true;
  // Runs that went out as one segmented send.
  std::uint64_t segmented_sends = 0;
};

// How far a send got that failed: the datagrams of a batch that went out
// before the failure (they stay sent: sending them again would deliver
// copies), and whether the failure was a full send buffer, which is
// congestion and says nothing about the path.
struct SendStop {
  std::size_t sent = 0;
  bool would_block = false;
};

// Error of udp_send_packet: the too-large case is kept apart because the
// path-MTU prober reads it as "this size does not fit".
struct UdpSendError {
  enum class Kind : std::uint8_t { Failed, MsgTooLarge };
  Kind kind = Kind::Failed;
  std::string message;  // Failed only

  static UdpSendError failed(std::string m) { return {Kind::Failed, std::move(m)}; }
  static UdpSendError msg_too_large() { return {Kind::MsgTooLarge, {}}; }
  bool is_msg_too_large() const { return kind == Kind::MsgTooLarge; }
  std::string text() const;
};

inline constexpr std::string_view kMsgTooLargeText = "报文超过路径 MTU(EMSGSIZE)";
inline constexpr std::size_t kGsoMaxSegments = 64;
inline constexpr std::size_t kGsoMaxTotal = 65535;

struct UdpRecv {
  std::size_t len = 0;
  SockAddr from;  // as the system reports it, not canonical
  // A datagram longer than the buffer was taken off the socket and dropped
  // (len 0, from unknown): the caller counts it and reads on.
  bool too_long = false;
};

std::expected<UdpTransport, std::string> udp_bind(std::uint16_t listen_port);
std::expected<void, std::string> udp_set_nonblocking(UdpTransport& t, bool on);

// The address a datagram to `to` is sent to on this socket: an IPv4 address
// in its IPv4-mapped form when the socket is IPv6, `to` otherwise.
SockAddr udp_destination(const UdpTransport& t, const SockAddr& to);

// With `stop`, a failure also says whether it was a full send buffer.
std::expected<std::size_t, std::string> udp_send_to(UdpTransport& t, Bytes datagram, const SockAddr& to,
                                                    SendStop* stop = nullptr);
// A datagram that must arrive whole or not at all (the path-MTU probes): sent
// with the don't-fragment bit and never fragmented on this host, so one
// larger than the outgoing interface takes is refused as MsgTooLarge and one
// larger than the path is lost there, instead of either being cut into
// fragments that arrive and make the size look good.
std::expected<std::size_t, UdpSendError> udp_send_packet(UdpTransport& t, Bytes datagram, const SockAddr& to);
// Nothing when no datagram waits (or an ICMP refusal was reported); a
// datagram longer than `buf` comes back marked too_long.
std::expected<std::optional<UdpRecv>, std::string> udp_recv_from(UdpTransport& t, std::span<std::uint8_t> buf);
// The run in order: one segmented send when the socket still tries them,
// else (or when the system cannot segment it) one batched call. With `stop`,
// a failure also says how many segments went out before it.
std::expected<std::size_t, std::string> udp_send_gso(UdpTransport& t, std::span<const Bytes> segments,
                                                     std::uint16_t seg_size, const SockAddr& to,
                                                     SendStop* stop = nullptr);

// Ready while a datagram waits on the socket.
inline platform::WaitHandle udp_read_wait(const UdpTransport& t) { return t.socket.read_wait_handle(); }
// The port the system bound (the ephemeral one when 0 was asked), 0 when unknown.
std::uint16_t udp_local_port(const UdpTransport& t);

// The segment checks of udp_send_gso alone (the kernel's segmentation rules).
std::expected<void, std::string> udp_gso_check(std::span<const Bytes> segments, std::uint16_t seg_size);

// IPv4-mapped and IPv4-compatible IPv6 addresses become IPv4 (except :: and
// ::1); other IPv6 addresses lose flow information and scope id.
SockAddr sockaddr_canonical(const SockAddr& a);
// Same address and port after canonicalisation; flow and scope do not count.
bool sockaddr_same(const SockAddr& a, const SockAddr& b);

}  // namespace qf::mesh0
