#pragma once
// A TCP/IPv4 interface of IP medium: one address with its prefix, a small
// route table, and an any-IP switch. With any-IP on, a packet for any
// address that a route leads to via the interface's own address is taken as
// ours, so one interface terminates TCP for whole ranges of addresses.
// Everything it sends leaves through its device.
//
// Portable and single-threaded: no clock is read, every call takes `now`.

#include "client/tcpip/device.hpp"
#include "client/tcpip/socket_set.hpp"
#include "client/tcpip/tcp_socket.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace qf::tcpip {

struct InterfaceConfig {
  std::uint32_t address = 0;  // host order
  std::uint8_t prefix_len = 32;
  // Secret of the initial sequence numbers (RFC 6528); its owner fills it
  // from a random source, tests fix it.
  std::array<std::uint8_t, 32> isn_key{};
};

struct Route {
  std::uint32_t network = 0;
  std::uint8_t prefix_len = 0;
  std::uint32_t gateway = 0;
};

// Packets dropped, by reason, and resets sent for packets no socket took.
struct InterfaceStats {
  std::uint64_t received = 0;
  std::uint64_t malformed = 0;
  std::uint64_t bad_checksum = 0;
  std::uint64_t fragments = 0;
  std::uint64_t not_tcp = 0;
  std::uint64_t bad_options = 0;
  std::uint64_t not_ours = 0;  // no route or a broadcast, multicast or unset address
  std::uint64_t resets_sent = 0;
};

// Whether a segment's endpoints can be those of a connection: its source
// is no unset, broadcast, multicast or loopback address, and neither port
// is 0. The interface drops every other segment.
bool endpoints_usable(const Segment& seg);

class Interface {
 public:
  static constexpr std::size_t kMaxRoutes = 4;

  explicit Interface(const InterfaceConfig& config);

  void set_any_ip(bool on) { any_ip_ = on; }
  bool any_ip() const { return any_ip_; }
  // Fails only when the route table is full.
  std::expected<void, std::string> add_route(const Route& r);
  std::expected<void, std::string> add_default_route(std::uint32_t gateway) { return add_route({0, 0, gateway}); }
  void clear_routes() { route_count_ = 0; }

  // Consumes every packet the device holds, runs the sockets' timers and
  // sends what is due.
  void poll(Instant now, Device& device, SocketSet& sockets);
  // How long until a socket needs a poll (zero when one has output due), or
  // none when no socket waits for anything.
  std::optional<Duration> poll_delay(Instant now, const SocketSet& sockets) const;

  const InterfaceStats& stats() const { return stats_; }
  std::uint32_t address() const { return config_.address; }
  // Whether a packet for `dst` is taken as ours: our address, or with any-IP
  // an address a route leads to via it; never an unset, broadcast (also our
  // subnet's) or multicast address.
  bool is_ours(std::uint32_t dst) const;

 private:
  class Sink;
  void on_packet(const Packet& p, TcpContext& ctx, SocketSet& sockets);
  void send_reset_for(const Segment& seg, SegmentSink& sink);
  static std::uint32_t isn(const void* self, Endpoint local, Endpoint remote, Instant now);

  InterfaceConfig config_;
  std::array<Route, kMaxRoutes> routes_{};
  std::size_t route_count_ = 0;
  bool any_ip_ = false;
  std::uint16_t ip_id_ = 0;
  InterfaceStats stats_;
};

}  // namespace qf::tcpip
