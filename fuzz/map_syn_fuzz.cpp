// The mapping stack's SYN classifier over packets from the mesh. It reads
// only what the packet's own lengths allow (ASan checks that), and where the
// stack's packet reader accepts the packet too, a packet called a SYN is an
// opening SYN for the destination address and port the reader sees.
#include <cstdint>

#include "client/maps/map_key.hpp"
#include "client/tcpip/wire.hpp"
#include "fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> p(data, size);
  auto key = qf::client::syn_key(p);
  if (!key) return 0;
  QF_FUZZ_CHECK(size >= 40);
  auto parsed = qf::tcpip::parse_packet(p);
  if (parsed.drop != qf::tcpip::Drop::kNone) return 0;
  QF_FUZZ_CHECK(parsed.seg.has(qf::tcpip::kSyn) && !parsed.seg.has(qf::tcpip::kAck));
  QF_FUZZ_CHECK(key->addr == parsed.seg.dst && key->port == parsed.seg.dport);
  return 0;
}
