/*
 * Keeps sockets in reusable slots: add takes a freed index before growing the vector, and remove
 * raises the slot's generation so that old handles fail in get. For example, removing {2,0} sets
 * slot 2 to generation 1, and a later add returns {2,1}.
 */
#include "client/tcpip/socket_set.hpp"

namespace qf::tcpip {

SocketHandle SocketSet::add(TcpSocket socket) {
  std::uint32_t i;
  if (!free_.empty()) {
    i = free_.back();
    free_.pop_back();
  } else {
    i = static_cast<std::uint32_t>(slots_.size());
    slots_.emplace_back();
  }
  slots_[i].socket.emplace(std::move(socket));
  ++live_;
  return {i, slots_[i].generation};
}

TcpSocket* SocketSet::get(SocketHandle h) {
  if (h.index >= slots_.size()) return nullptr;
  Slot& s = slots_[h.index];
  return s.socket && s.generation == h.generation ? &*s.socket : nullptr;
}

const TcpSocket* SocketSet::get(SocketHandle h) const { return const_cast<SocketSet*>(this)->get(h); }

bool SocketSet::remove(SocketHandle h) {
  if (!get(h)) return false;
  Slot& s = slots_[h.index];
  s.socket.reset();
  ++s.generation;
  free_.push_back(h.index);
  --live_;
  return true;
}

}  // namespace qf::tcpip
