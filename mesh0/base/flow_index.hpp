#pragma once
// The calling thread's flow index: a u32 that is 0 on every new thread. The
// engine step sets it before offloaded batch and relay sends; the QUIC send
// path reads it to pick a stream.

#include <cstdint>

namespace qf::mesh0 {

std::uint32_t& flow_index_slot();

}  // namespace qf::mesh0
