// The mapping stack's SYN classifier over packets from the mesh. It reads
// only what the packet's own lengths allow (ASan checks that), and it agrees
// with the stack's packet reader: a packet called a SYN is one the reader
// takes as an opening SYN for the same key and connection, to an address
// the interface takes, a packet the reader takes as an opening SYN is never
// passed over, and one called corrupt is one the interface would drop.
#include <cstdint>

#include "client/maps/map_key.hpp"
#include "client/tcpip/interface.hpp"
#include "client/tcpip/wire.hpp"
#include "fuzz/fuzz_check.hpp"

namespace {
// The mapping stack's interface: 10.99.0.1/24, any-IP, the default route
// via its own address.
const qf::tcpip::Interface& stack_interface() {
  static const qf::tcpip::Interface iface = [] {
    qf::tcpip::Interface i({0x0A630001, 24, {}});
    i.set_any_ip(true);
    (void)i.add_default_route(0x0A630001);
    return i;
  }();
  return iface;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qf::tcpip;
  std::span<const std::uint8_t> p(data, size);
  const auto& iface = stack_interface();
  auto c = qf::client::classify_syn(p, iface);
  auto parsed = parse_packet(p);
  const auto& s = parsed.seg;
  const bool read = parsed.drop == Drop::kNone;
  const bool opening = read && s.has(kSyn) && !s.has(kAck);
  switch (c.kind) {
    case qf::client::SynClass::kOpening:
      QF_FUZZ_CHECK(size >= 40 && opening && !s.has(kRst) && endpoints_usable(s) && iface.is_ours(s.dst));
      QF_FUZZ_CHECK(c.syn.key.addr == s.dst && c.syn.key.port == s.dport);
      QF_FUZZ_CHECK(c.syn.src == s.src && c.syn.sport == s.sport);
      break;
    case qf::client::SynClass::kCorrupt:
      QF_FUZZ_CHECK(!read || !endpoints_usable(s) || !iface.is_ours(s.dst) || s.has(kRst));
      break;
    case qf::client::SynClass::kOther: QF_FUZZ_CHECK(!opening); break;
  }
  return 0;
}
