#pragma once
// Hot reload in the running engine: the periodic look at node.toml and the
// in-place application of a newly loaded configuration.

#include "mesh0/engine/engine.hpp"

namespace qf::mesh0 {

// Drops a node's sessions, pending handshake, index and lane entries and what
// relaying learned about it; leaves `peers` and `routes` alone.
void peer_remove(Engine& e, std::int64_t node);

// Applies a loaded configuration. True when a structural field changed and
// the engine has to end (nothing else is applied then).
bool reload_apply(Engine& e, const NodeConfig& cfg, Instant now);

// The periodic check: looks at the file's stamp and reloads when it changed.
// True when the engine has to end.
bool reload_check(Engine& e, Instant now);

// When the run loop looks at the configuration: every kReloadCheckMs, the
// first time one period after the start (`last` starts as the start time).
struct ReloadClock {
  Instant last;
  bool due(Instant now);
};

}  // namespace qf::mesh0
