#pragma once
// The sockets of one interface, addressed by stable handles. A handle stays
// valid until its socket is removed; a removed handle never names a later
// socket.

#include "client/tcpip/tcp_socket.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace qf::tcpip {

struct SocketHandle {
  std::uint32_t index = 0;
  std::uint32_t generation = 0;
  bool operator==(const SocketHandle&) const = default;
};

class SocketSet {
 public:
  SocketHandle add(TcpSocket socket);
  // The socket, or nullptr for a removed handle.
  TcpSocket* get(SocketHandle h);
  const TcpSocket* get(SocketHandle h) const;
  // Drops the socket and its buffers; false for a removed handle.
  bool remove(SocketHandle h);
  std::size_t size() const { return live_; }

  // Every socket in set order (slot order).
  template <typename F>
  void for_each(F&& f) {
    for (auto& s : slots_)
      if (s.socket) f(*s.socket);
  }
  template <typename F>
  void for_each(F&& f) const {
    for (const auto& s : slots_)
      if (s.socket) f(*s.socket);
  }

 private:
  struct Slot {
    std::optional<TcpSocket> socket;
    std::uint32_t generation = 0;
  };
  std::vector<Slot> slots_;
  std::vector<std::uint32_t> free_;
  std::size_t live_ = 0;
};

}  // namespace qf::tcpip
