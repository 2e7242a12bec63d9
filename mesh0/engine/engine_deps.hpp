#pragma once
// The services of the device, wire and session modules that the engine uses,
// gathered in one place.

#include "mesh0/config/node_config.hpp"
#include "mesh0/device/endpoint.hpp"
#include "mesh0/engine/engine_tun.hpp"
#include "mesh0/crypto/handshake.hpp"
#include "mesh0/crypto/keys.hpp"
#include "mesh0/device/obfs.hpp"
#include "mesh0/device/peer_send.hpp"
#include "mesh0/quic/quic_shared.hpp"
#include "mesh0/session/session.hpp"
#include "mesh0/device/transport.hpp"
#include "mesh0/wire/wire.hpp"
#include "platform/event.hpp"
#include "platform/sys_error.hpp"

namespace qf::mesh0 {

// The engine's camouflage state, which owns the mesh socket: with camouflage
// off its senders and receive pass datagrams through as they are.
using EngineObfs = ObfsState;

inline platform::WaitHandle obfs_read_wait(const EngineObfs& s) { return s.socket.socket.read_wait_handle(); }

inline std::uint16_t obfs_local_port(const EngineObfs& s) {
  auto a = s.socket.socket.local_addr();
  return a ? a->port : 0;
}

using PeerTransport = PeerTransportOf<EngineObfs, QuicShared>;

inline PeerTransport peer_transport_new(EngineObfs obfs) {
  PeerTransport t;
  t.obfs = std::move(obfs);
  return t;
}

}  // namespace qf::mesh0
