#pragma once
// Socket buffer sizes of a datagram socket, as the system holds them. The
// mesh socket leaves them at the system's defaults; an operator who wants
// larger buffers raises those defaults.

#include <cstddef>
#include <optional>

namespace qf::platform {

struct SocketBuffers {
  std::size_t receive = 0;
  std::size_t send = 0;
};

// The receive and send buffer sizes the system reports for the socket.
std::optional<SocketBuffers> socket_buffers_get(int native_handle);

}  // namespace qf::platform
