// The null tunnel: moves IP packets between an adapter and a UDP socket with
// no crypto and no protocol (one packet per datagram, as is), through the
// same adapter and socket calls as the engine, so that a benchmark can
// measure what the system itself allows per packet in the same set-up.
//
//   null_tunnel_tool <interface> <mtu> <listen-port> <peer-ip:port> <address>
//
// Gives the interface <address>/24 and runs until killed.

#include <fmt/format.h>

#include <cstdio>
#include <string>
#include <vector>

#include "mesh0/base/ipv4_text.hpp"
#include "mesh0/device/transport.hpp"
#include "mesh0/device/tun.hpp"
#include "platform/wait.hpp"

namespace {

using namespace qf::mesh0;
constexpr std::size_t kPerStage = 64;  // the engine's bound of work per stage and turn
constexpr std::size_t kRxBatch = 16;

struct Tunnel {
  TunDevice tun;
  UdpTransport udp;
  SockAddr peer;
  std::vector<std::uint8_t> pkt;
  std::vector<std::uint8_t> rx_bytes;
  std::vector<qf::platform::UdpSocket::RecvSlot> slots;
};

std::size_t adapter_to_socket(Tunnel& t) {
  std::size_t n = 0;
  for (; n < kPerStage; ++n) {
    auto r = tun_recv(t.tun, t.pkt);
    if (!r || !*r) break;
    (void)t.udp.socket.send_to({t.pkt.data(), **r}, t.peer);
  }
  return n;
}

std::size_t socket_to_adapter(Tunnel& t) {
  std::size_t n = 0;
  while (n < kPerStage) {
    auto r = t.udp.socket.recv_batch(t.slots);
    if (!r || *r == 0) break;
    for (std::size_t i = 0; i < *r; ++i, ++n)
      if (!t.slots[i].too_long && t.slots[i].len) (void)tun_send(t.tun, t.slots[i].buf.first(t.slots[i].len));
    if (*r < t.slots.size()) break;
  }
  tun_flush(t.tun);
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: null_tunnel_tool <interface> <mtu> <listen-port> <peer-ip:port> <address>\n");
    return 2;
  }
  const auto mtu = static_cast<std::uint32_t>(std::stoul(argv[2]));
  auto tun = tun_open(argv[1], mtu);
  auto udp = udp_bind(static_cast<std::uint16_t>(std::stoul(argv[3])));
  auto peer = qf::platform::sockaddr_parse(argv[4]);
  if (!tun || !udp || !peer || !udp_set_nonblocking(*udp, true)) {
    std::fprintf(stderr, "null tunnel: %s\n", !tun ? tun.error().c_str() : !udp ? udp.error().c_str() : "bad peer");
    return 1;
  }
  Tunnel t{std::move(*tun), std::move(*udp), *peer, std::vector<std::uint8_t>(65536), {}, {}};
  t.rx_bytes.assign(kRxBatch * 65536, 0);
  t.slots.resize(kRxBatch);
  for (std::size_t i = 0; i < kRxBatch; ++i) t.slots[i].buf = std::span(t.rx_bytes).subspan(i * 65536, 65536);
  auto address = ipv4_parse(argv[5]);
  if (!address) return 2;
  if (auto r = tun_set_address(argv[1], *address, 24); !r) {
    std::fprintf(stderr, "null tunnel: %s\n", r.error().c_str());
    return 1;
  }
  auto tun_wait = tun_read_wait_event(t.tun);
  if (!tun_wait) return 1;
  qf::platform::WaitHandle handles[2] = {*tun_wait, t.udp.socket.read_wait_handle()};
  std::printf("null tunnel up on %s\n", argv[1]);
  std::fflush(stdout);
  for (;;) {
    const std::size_t moved = adapter_to_socket(t) + socket_to_adapter(t);
    if (!moved) (void)qf::platform::wait_any(handles, 1000);
  }
}
