#pragma once
// Two engines in one process, each with a stand-in adapter and a real UDP
// socket on the loopback, driven turn by turn with an injected clock.

#include "mesh0/engine/engine.hpp"
#include "mesh0/engine/engine_internal.hpp"
#include "mesh0/base/ipv4_text.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>
#include <functional>
#include <filesystem>
#include <fstream>

namespace qf::mesh0::test {

class FakeTun : public TunPort {
 public:
  std::deque<std::vector<std::uint8_t>> inbound;   // packets the engine will read
  std::vector<std::vector<std::uint8_t>> written;  // packets the engine wrote and flushed
  std::vector<std::vector<std::uint8_t>> held;     // written, not yet flushed (as a batching adapter holds them)
  std::string name_ = "fake0";
  std::uint32_t mtu_ = 1372;

  std::expected<std::size_t, std::string> recv(std::span<std::uint8_t> buf) override {
    if (inbound.empty()) return 0;
    auto p = std::move(inbound.front());
    inbound.pop_front();
    std::copy(p.begin(), p.end(), buf.begin());
    return p.size();
  }
  std::expected<bool, std::string> send(std::span<const std::uint8_t> p) override {
    held.emplace_back(p.begin(), p.end());
    return true;
  }
  void flush() override {
    for (auto& p : held) written.push_back(std::move(p));
    held.clear();
  }
  std::expected<platform::WaitHandle, std::string> read_wait() const override { return platform::WaitHandle{}; }
  std::uint32_t mtu() const override { return mtu_; }
  const std::string& name() const override { return name_; }
};

// A minimal IPv4 packet from `src` to `dst` (host-order addresses) of `len` bytes.
inline std::vector<std::uint8_t> ipv4_packet(std::uint32_t src, std::uint32_t dst, std::size_t len = 60,
                                             std::uint8_t fill = 0xAB) {
  std::vector<std::uint8_t> p(len, fill);
  p[0] = 0x45;
  p[9] = 17;
  for (int i = 0; i < 4; ++i) {
    p[12 + i] = static_cast<std::uint8_t>(src >> (24 - 8 * i));
    p[16 + i] = static_cast<std::uint8_t>(dst >> (24 - 8 * i));
  }
  return p;
}

struct Node {
  std::int64_t id = 0;
  std::string pub, priv;
  std::uint32_t vtep = 0;
  std::uint16_t port = 0;
  FakeTun* tun = nullptr;
  Compress compress;  // the [compress] table of its configuration
  std::optional<Engine> engine;
  StepScratch scratch;
};

inline std::uint16_t bound_port(const EngineObfs& o) { return obfs_local_port(o); }

class EnginePair : public ::testing::Test {
 protected:
  std::filesystem::path dir;
  Node a, b;
  Instant t0 = clock_origin() + std::chrono::hours(1);
  bool camouflage = false;  // engines started from here on wrap their datagrams
  bool batch_io = false;    // engines started from here on ask for batched I/O
  // Last changes to a node's configuration before its engine is built.
  std::function<void(NodeConfig&)> tweak;

  void SetUp() override {
    dir = std::filesystem::temp_directory_path() /
          fmt::format("qf-engine-{}-{}", ::getpid(), ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir);
    init_node(a, 1, 0x0A090001);
    init_node(b, 2, 0x0A090002);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  void init_node(Node& n, std::int64_t id, std::uint32_t vtep) {
    n.id = id;
    n.vtep = vtep;
    auto kp = keypair_generate();
    ASSERT_TRUE(kp);
    n.pub = kp->first;
    n.priv = kp->second;
    std::ofstream(dir / fmt::format("node{}.key", id)) << n.priv << "\n";
  }

  // Binds a fresh socket for `n` (on `port`, 0 for any) and builds its engine
  // with `peer` as its one configured peer.
  void start(Node& n, const Node& peer, std::uint16_t port = 0, bool dial = true) {
    auto sock = udp_bind(port);
    ASSERT_TRUE(sock) << sock.error();
    ASSERT_TRUE(udp_set_nonblocking(*sock, true));
    EngineObfs obfs = obfs_state_new(std::move(*sock), camouflage);
    n.port = bound_port(obfs);
    NodeConfig cfg;
    cfg.node_id = n.id;
    cfg.underlay.kind = "mesh0";
    cfg.underlay.interface = "fake0";
    cfg.underlay.listen_port = n.port;
    if (camouflage) cfg.underlay.obfs = "quic";
    cfg.underlay.batch_io = batch_io;
    cfg.underlay.vtep_ip = ipv4_text(n.vtep);
    cfg.underlay.private_key_file = (dir / fmt::format("node{}.key", n.id)).string();
    UnderlayPeer p;
    p.node_id = peer.id;
    p.public_key = peer.pub;
    if (dial) p.endpoint = fmt::format("127.0.0.1:{}", peer.port);
    p.vtep_ip = ipv4_text(peer.vtep);
    cfg.underlay.peers.push_back(p);
    cfg.compress = n.compress;
    if (tweak) tweak(cfg);
    auto tun = std::make_unique<FakeTun>();
    n.tun = tun.get();
    auto e = engine_new(cfg, std::move(tun), std::move(obfs));
    ASSERT_TRUE(e) << e.error();
    n.engine.emplace(std::move(*e));
  }

  StepCounts step(Node& n, Instant t) { return engine_step(*n.engine, t, n.scratch); }

  // Both engines started (b first, so a knows b's port, then b learns a's).
  void start_both() {
    b.port = 0;
    start(b, a, 0, false);
    start(a, b);
  }

  // Turns both engines until nothing moves.
  void settle(Instant t) {
    for (int i = 0; i < 8; ++i) {
      auto ca = step(a, t);
      auto cb = step(b, t);
      if (!ca.inbound && !cb.inbound && !ca.handshakes && !cb.handshakes && !ca.control && !cb.control) break;
    }
  }

  void connect() {
    start_both();
    settle(t0);
    ASSERT_TRUE(a.engine->sessions.contains(b.id));
    ASSERT_TRUE(b.engine->sessions.contains(a.id));
  }

  // Connects a and b with a third peer in a's configuration (node 3 at
  // 10.9.0.3, key `pub`) that has no endpoint, so a does not dial it.
  void connect_with_third_peer_of_a(const std::string& pub) {
    tweak = [this, pub](NodeConfig& c) {
      if (c.node_id != a.id) return;
      UnderlayPeer p;
      p.node_id = 3;
      p.public_key = pub;
      p.vtep_ip = "10.9.0.3";
      c.underlay.peers.push_back(p);
    };
    connect();
  }
};

// 127.0.0.1:`port`.
// A HandshakeInit from `from` to `to`, made outside `from`'s engine, as an
// eavesdropper could capture and replay it.
inline std::vector<std::uint8_t> init_from(const Node& from, const Node& to, std::uint32_t index) {
  auto hs = handshake_initiator_new(*key_from_base64(from.priv), *key_from_base64(to.pub));
  auto msg = handshake_write(*hs);
  std::vector<std::uint8_t> pkt;
  header_append(pkt, Header{PacketType::HandshakeInit, 0, index, 0});
  pkt.insert(pkt.end(), msg->begin(), msg->end());
  return pkt;
}

inline platform::SockAddr loopback(std::uint16_t port) {
  return *platform::sockaddr_parse(fmt::format("127.0.0.1:{}", port));
}

}  // namespace qf::mesh0::test
