#pragma once
// Socket buffer sizes of a datagram socket, so that bursts (a segmented send
// of 64 datagrams arrives at once) are not dropped while the reader is being
// woken.

#include <cstddef>

namespace qf::platform {

// Asks for `bytes` of receive and send buffer on the socket (the system may
// grant less: it caps the request at its configured maximum). False when the
// system refused both.
bool socket_buffers_set(int native_handle, std::size_t bytes);

}  // namespace qf::platform
