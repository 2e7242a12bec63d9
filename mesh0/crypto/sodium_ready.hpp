#pragma once
// libsodium's one-time start, shared by the crypto modules.

namespace qf::mesh0 {

// sodium_init() once per process; false when libsodium could not start.
bool sodium_ready();

}  // namespace qf::mesh0
