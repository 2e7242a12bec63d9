#pragma once
// The calling thread's flow index: a u32 that is 0 on every new thread. The
// engine step sets it before offloaded batch and relay sends; the QUIC send
// path reads it to pick a stream.

#include <cstdint>
#include <span>

namespace qf::mesh0 {

std::uint32_t& flow_index_slot();

// The flow number of an IPv4 packet: 32-bit FNV-1a over its source and
// destination addresses, its protocol and, for TCP and UDP, both ports.
// Packets of one connection get one number (and so one QUIC stream).
std::uint32_t flow_hash(std::span<const std::uint8_t> ipv4);

}  // namespace qf::mesh0
