#pragma once
// The services of the device, wire and session modules that the engine uses,
// gathered in one place.

#include "mesh0/config/node_config.hpp"
#include "mesh0/mesh0/endpoint.hpp"
#include "mesh0/mesh0/handshake.hpp"
#include "mesh0/mesh0/keys.hpp"
#include "mesh0/mesh0/obfs.hpp"
#include "mesh0/mesh0/session.hpp"
#include "mesh0/mesh0/transport.hpp"
#include "mesh0/mesh0/engine_tun.hpp"
#include "mesh0/mesh0/wire.hpp"
#include "platform/event.hpp"
#include "platform/sys_error.hpp"
