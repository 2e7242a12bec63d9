#pragma once
// A stack in memory for crafted-packet tests: a device whose packets the
// test writes and reads, an interface with a fixed key, and a clock the test
// moves.

#include "client/tcpip/interface.hpp"

#include <deque>
#include <gtest/gtest.h>

namespace qf::tcpip::test {

inline constexpr std::uint32_t kOurAddr = 0x0A630001;   // 10.99.0.1
inline constexpr std::uint32_t kServAddr = 0x6440050A;  // 100.64.5.10
inline constexpr std::uint32_t kPeerAddr = 0x0A630002;  // 10.99.0.2
inline constexpr std::uint16_t kServPort = 8080;
inline constexpr std::uint16_t kPeerPort = 40000;

class MemDevice : public Device {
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

// Builds one packet from the peer's side.
inline Packet make_packet(SegmentOut s, std::span<const std::uint8_t> payload = {}) {
  Packet p(packet_length(s, payload.size()), 0);
  write_packet(s, 1, payload, {}, p);
  return p;
}

struct StackFixture : ::testing::Test {
  StackFixture() : iface(config()) {
    iface.set_any_ip(true);
    EXPECT_TRUE(iface.add_default_route(kOurAddr).has_value());
  }
  static InterfaceConfig config() {
    InterfaceConfig c{kOurAddr, 24, {}};
    c.isn_key.fill(7);
    return c;
  }

  SocketHandle listener(std::uint32_t addr = kServAddr, std::uint16_t port = kServPort, std::size_t buf = 65536) {
    TcpSocket s{std::vector<std::uint8_t>(buf), std::vector<std::uint8_t>(buf)};
    EXPECT_TRUE(s.listen({addr, port}));
    return sockets.add(std::move(s));
  }
  TcpSocket& sock(SocketHandle h) { return *sockets.get(h); }

  // A segment from the peer to the served endpoint.
  SegmentOut from_peer(std::uint8_t flags, std::uint32_t seq, std::uint32_t ack = 0, std::uint16_t window = 65535) {
    return SegmentOut{kPeerAddr, kServAddr, kPeerPort, kServPort, seq, ack, flags, window, std::nullopt};
  }
  void inject(const Packet& p) { dev.in.push_back(p); }
  void inject(SegmentOut s, std::span<const std::uint8_t> payload = {}) { inject(make_packet(s, payload)); }

  // Polls and returns what the stack sent.
  std::vector<Segment> poll() {
    iface.poll(now, dev, sockets);
    std::vector<Segment> segs;
    sent.clear();
    while (!dev.out.empty()) {
      sent.push_back(std::move(dev.out.front()));
      dev.out.pop_front();
    }
    for (const auto& p : sent) {
      auto parsed = parse_packet(p);
      EXPECT_EQ(parsed.drop, Drop::kNone) << "the stack sent a packet it would not read itself";
      segs.push_back(parsed.seg);
    }
    return segs;
  }
  void advance(Duration d) { now += d; }

  // Opens a connection from the peer (SYN, SYN-ACK, ACK); returns our ISN.
  std::uint32_t establish(SocketHandle h, std::uint32_t peer_isn = 1000, std::uint16_t peer_mss = 1460) {
    auto syn = from_peer(kSyn, peer_isn);
    syn.mss = peer_mss;
    inject(syn);
    auto out = poll();
    EXPECT_EQ(out.size(), 1u);
    if (out.empty()) return 0;
    std::uint32_t iss = out[0].seq;
    inject(from_peer(kAck, peer_isn + 1, iss + 1));
    poll();
    EXPECT_EQ(sock(h).state(), TcpState::kEstablished);
    return iss;
  }

  MemDevice dev;
  Interface iface;
  SocketSet sockets;
  Instant now = Instant{} + std::chrono::hours(1);
  std::vector<Packet> sent;
};

}  // namespace qf::tcpip::test
