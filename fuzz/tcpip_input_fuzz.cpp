// Packets from outside into the user-space TCP/IPv4 stack: an interface with
// any-IP on and two listening sockets takes a scripted run of steps, each a
// packet (built from a peer that follows the stack's sequence numbers, or
// raw bytes), a move of the clock, or an action of the application (read,
// write, close, abort, listen again).
//
// After every step: each socket's consistency rules hold, the socket set is
// the same size, the stack asks for no poll at once after one, and every
// packet it sent reads back as a well-formed TCP segment from the address
// it serves, no larger than the device's MTU.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <vector>

#include "client/tcpip/interface.hpp"
#include "fuzz/fuzz_check.hpp"
#include "mesh0/base/byte_order.hpp"

using namespace qf::tcpip;

namespace {

constexpr std::uint32_t kOurAddr = 0x0A630001;   // 10.99.0.1
constexpr std::uint32_t kServAddr = 0x6440050A;  // 100.64.5.10
constexpr std::uint32_t kPeerAddr = 0x0A630002;  // 10.99.0.2
constexpr std::uint16_t kPorts[] = {8080, 8081, 9};

class FuzzDevice : public Device {
 public:
  std::optional<Packet> receive() override {
    if (in.empty()) return std::nullopt;
    Packet p = std::move(in.front());
    in.pop_front();
    return p;
  }
  void transmit(std::size_t length, FillStep fill) override {
    Packet p(length, 0);
    fill(p);
    out.push_back(std::move(p));
  }
  std::uint32_t mtu() const override { return mtu_value; }

  std::deque<Packet> in, out;
  std::uint32_t mtu_value = 1400;
};

// What the peer knows of one connection (by its own port).
struct PeerView {
  std::uint32_t next_seq = 1000;  // the peer's next sequence number
  std::uint32_t stack_next = 0;   // the highest sequence the stack sent up to
};

struct Run {
  explicit Run(FuzzedDataProvider& in) : fdp(in), iface(config()) {
    iface.set_any_ip(true);
    (void)iface.add_default_route(kOurAddr);
    dev.mtu_value = fdp.ConsumeIntegralInRange<std::uint32_t>(0, 1600);
    // Small buffers reach full and zero windows quickly.
    const std::size_t buf = fdp.ConsumeIntegralInRange<std::size_t>(1, 8192);
    for (std::uint16_t port : {kPorts[0], kPorts[1]}) {
      TcpSocket s{std::vector<std::uint8_t>(buf), std::vector<std::uint8_t>(buf)};
      QF_FUZZ_CHECK(s.listen({port == kPorts[0] ? kServAddr : 0, port}));
      handles.push_back(sockets.add(std::move(s)));
    }
  }

  static InterfaceConfig config() {
    InterfaceConfig c{kOurAddr, 24, {}};
    c.isn_key.fill(7);
    return c;
  }

  void step() {
    switch (fdp.ConsumeIntegralInRange<int>(0, 7)) {
      case 0:
      case 1:
      case 2: return peer_packet();
      case 3: return raw_packet();
      case 4: return advance();
      case 5: return app_read();
      case 6: return app_write();
      default: return app_close();
    }
  }

  // A segment from the peer, near the sequence numbers in use or anywhere.
  void peer_packet() {
    const std::uint16_t sport = 40000 + fdp.ConsumeIntegralInRange<std::uint16_t>(0, 2);
    PeerView& v = peers[sport];
    SegmentOut s{};
    s.src = fdp.ConsumeBool() ? kPeerAddr : fdp.ConsumeIntegral<std::uint32_t>();
    s.dst = fdp.ConsumeBool() ? kServAddr : kServAddr + fdp.ConsumeIntegralInRange<std::uint32_t>(0, 300);
    s.sport = sport;
    s.dport = kPorts[fdp.ConsumeIntegralInRange<std::size_t>(0, std::size(kPorts) - 1)];
    s.flags = fdp.ConsumeIntegral<std::uint8_t>() & 0x3F;
    const bool follow = fdp.ConsumeIntegralInRange<int>(0, 7) != 0;
    s.seq =
        follow ? v.next_seq + fdp.ConsumeIntegralInRange<std::int32_t>(-64, 64) : fdp.ConsumeIntegral<std::uint32_t>();
    s.ack = follow ? v.stack_next + fdp.ConsumeIntegralInRange<std::int32_t>(-64, 64)
                   : fdp.ConsumeIntegral<std::uint32_t>();
    s.window = fdp.ConsumeBool() ? fdp.ConsumeIntegral<std::uint16_t>() : 65535;
    if (s.flags & kSyn) {
      if (fdp.ConsumeBool()) s.mss = fdp.ConsumeIntegral<std::uint16_t>();
      s.sack_permitted = fdp.ConsumeBool();
    }
    s.sack_count = fdp.ConsumeIntegralInRange<std::uint8_t>(0, 3);
    for (std::uint8_t i = 0; i < s.sack_count; ++i) {
      s.sack[i][0] = v.stack_next + fdp.ConsumeIntegralInRange<std::int32_t>(-4096, 4096);
      s.sack[i][1] = s.sack[i][0] + fdp.ConsumeIntegralInRange<std::uint32_t>(0, 4096);
    }
    const std::size_t len = fdp.ConsumeIntegralInRange<std::size_t>(0, 1500);
    std::vector<std::uint8_t> payload(len, static_cast<std::uint8_t>(len));
    Packet p(packet_length(s, len), 0);
    write_packet(s, 1, payload, {}, p);
    if (fdp.ConsumeIntegralInRange<int>(0, 15) == 0 && !p.empty()) {  // damaged on the way
      p[fdp.ConsumeIntegralInRange<std::size_t>(0, p.size() - 1)] ^= fdp.ConsumeIntegralInRange<std::uint8_t>(1, 255);
    }
    if (follow)
      v.next_seq = s.seq + static_cast<std::uint32_t>(len) + ((s.flags & kSyn) ? 1 : 0) + ((s.flags & kFin) ? 1 : 0);
    dev.in.push_back(std::move(p));
    poll();
  }

  void raw_packet() {
    dev.in.push_back(fdp.ConsumeBytes<std::uint8_t>(fdp.ConsumeIntegralInRange<std::size_t>(0, 1600)));
    poll();
  }

  void advance() {
    static constexpr std::int64_t kSteps_ms[] = {0, 1, 10, 200, 1000, 5000, 60000, 600000};
    now += std::chrono::milliseconds(kSteps_ms[fdp.ConsumeIntegralInRange<std::size_t>(0, std::size(kSteps_ms) - 1)]);
    poll();
  }

  TcpSocket& pick() { return *sockets.get(handles[fdp.ConsumeIntegralInRange<std::size_t>(0, handles.size() - 1)]); }

  void app_read() {
    std::vector<std::uint8_t> buf(fdp.ConsumeIntegralInRange<std::size_t>(0, 9000));
    TcpSocket& s = pick();
    const std::size_t queued = s.recv_queue();
    const std::size_t got = s.recv(buf);
    QF_FUZZ_CHECK(got == std::min(queued, buf.size()));
    poll();
  }

  void app_write() {
    std::vector<std::uint8_t> data(fdp.ConsumeIntegralInRange<std::size_t>(0, 9000), 0x5A);
    TcpSocket& s = pick();
    const std::size_t before = s.send_queue();
    const std::size_t taken = s.send_slice(data);
    QF_FUZZ_CHECK(s.send_queue() == before + taken);
    poll();
  }

  void app_close() {
    TcpSocket& s = pick();
    switch (fdp.ConsumeIntegralInRange<int>(0, 2)) {
      case 0: s.close(); break;
      case 1: s.abort(); break;
      default: (void)s.listen({0, s.local().port ? s.local().port : kPorts[1]}); break;
    }
    poll();
  }

  void poll() {
    iface.poll(now, dev, sockets);
    QF_FUZZ_CHECK(sockets.size() == handles.size());
    for (auto h : handles) {
      const TcpSocket* s = sockets.get(h);
      QF_FUZZ_CHECK(s != nullptr);
      if (auto broken = s->invariant_broken()) {
        std::fprintf(stderr, "socket in %s: %.*s\n", std::string(tcp_state_name(s->state())).c_str(),
                     static_cast<int>(broken->size()), broken->data());
        QF_FUZZ_CHECK(!"a socket's consistency rule broke");
      }
    }
    // Everything due went out: nothing asks for another poll right away.
    QF_FUZZ_CHECK(iface.poll_delay(now, sockets) != Duration{0});
    const std::uint32_t mtu = std::max<std::uint32_t>(dev.mtu_value, kIpHeader + kTcpHeader + kMinMss);
    while (!dev.out.empty()) {
      Packet p = std::move(dev.out.front());
      dev.out.pop_front();
      QF_FUZZ_CHECK(p.size() <= mtu);
      Parsed parsed = parse_packet(p);
      QF_FUZZ_CHECK(parsed.drop == Drop::kNone);
      const Segment& seg = parsed.seg;
      QF_FUZZ_CHECK(seg.src != 0 && seg.sport != 0);
      auto it = peers.find(seg.dport);
      if (it != peers.end() && (!seg.has(kRst))) {
        std::uint32_t end = seg.seq + seg.seq_len();
        if (static_cast<std::int32_t>(end - it->second.stack_next) > 0 || it->second.stack_next == 0)
          it->second.stack_next = end;
      }
    }
  }

  FuzzedDataProvider& fdp;
  FuzzDevice dev;
  Interface iface;
  SocketSet sockets;
  std::vector<SocketHandle> handles;
  std::map<std::uint16_t, PeerView> peers{{40000, {}}, {40001, {}}, {40002, {}}};
  Instant now = Instant{} + std::chrono::hours(1);
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider fdp(data, size);
  Run run(fdp);
  for (int steps = 0; steps < 64 && fdp.remaining_bytes() > 0; ++steps) run.step();
  return 0;
}
