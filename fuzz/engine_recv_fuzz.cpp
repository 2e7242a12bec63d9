// The engine's receive dispatch as a whole: datagrams from a fuzzed source
// (the peer's own address or a stranger's) into an engine with one
// established peer, a stand-in adapter and an injected clock. Nobody
// without the keys changes anything that matters: the peer table, the
// endpoints, the sessions and their indexes stay as they were, and nothing
// reaches the adapter.
#include <fmt/format.h>
#include <fuzzer/FuzzedDataProvider.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <map>

#include "fuzz/fuzz_check.hpp"
#include "mesh0/base/ipv4_text.hpp"
#include "mesh0/device/obfs.hpp"
#include "mesh0/engine/engine.hpp"
#include "mesh0/engine/engine_internal.hpp"
#include "platform/process_id.hpp"
#include "mesh0/log.hpp"

using namespace qf::mesh0;

namespace {

// Adapter that takes nothing in and only counts what the engine hands it; each input compares
// `written` before and after, so any packet that reaches the adapter fails the run.
class FakeTun : public TunPort {
 public:
  std::size_t written = 0;
  std::string name_ = "fuzz0";
  std::expected<std::size_t, std::string> recv(std::span<std::uint8_t>) override { return 0; }
  std::expected<bool, std::string> send(std::span<const std::uint8_t>) override {
    ++written;
    return true;
  }
  void flush() override {}
  std::expected<qf::platform::WaitHandle, std::string> read_wait() const override { return qf::platform::WaitHandle{}; }
  std::uint32_t mtu() const override { return 1372; }
  const std::string& name() const override { return name_; }
};

// One side of the pair: id and mesh address go into its config, its key pair is written to a file
// the config names, and port is filled only once its socket is bound.
struct Node {
  std::int64_t id;
  std::uint32_t vtep;
  std::string pub, priv;
  std::uint16_t port = 0;
  FakeTun* tun = nullptr;
  std::optional<Engine> engine;
  StepScratch scratch;
};

// Two engines on the loopback, handshake done, driven at a fixed instant.
struct Pair {
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / fmt::format("qf-fuzz-engine-{}", qf::platform::process_id());
  Node a{1, 0x0A090001, {}, {}}, b{2, 0x0A090002, {}, {}};
  // One fixed instant for every step and for the turn, so no run depends on the wall clock.
  Instant t0 = clock_origin() + std::chrono::hours(1);
  std::optional<TurnBetween> turn;  // one for every input: its buffers are large

  // Keys are written to files before either engine starts, because start only passes the engine
  // the key file's path.
  Pair() {
    qf::log::set_filter("off");
    std::filesystem::create_directories(dir);
    for (Node* n : {&a, &b}) {
      auto kp = keypair_generate();
      QF_FUZZ_CHECK(kp.has_value());
      n->pub = kp->first;
      n->priv = kp->second;
      std::ofstream(dir / fmt::format("node{}.key", n->id)) << n->priv << "\n";
    }
    // b starts first and does not dial: a's peer entry needs b's port, which exists only after b's
    // socket is bound.
    start(b, a, false);
    start(a, b, true);
    // Eight rounds of stepping both engines carry the handshake over the loopback; the check below
    // aborts if a still has no session with b.
    for (int i = 0; i < 8; ++i) {
      engine_step(*a.engine, t0, a.scratch);
      engine_step(*b.engine, t0, b.scratch);
    }
    QF_FUZZ_CHECK(a.engine->sessions.contains(b.id));
    std::filesystem::remove_all(dir);
    turn.emplace(*a.engine, t0);
  }

  void start(Node& n, const Node& peer, bool dial) {
    auto sock = udp_bind(0);
    QF_FUZZ_CHECK(sock.has_value());
    // Non-blocking, so an engine_step with no datagram waiting returns instead of stalling the
    // loop above.
    QF_FUZZ_CHECK(udp_set_nonblocking(*sock, true).has_value());
    EngineObfs obfs = obfs_state_new(std::move(*sock), false);
    n.port = obfs_local_port(obfs);
    NodeConfig cfg;
    cfg.node_id = n.id;
    cfg.underlay.kind = "mesh0";
    cfg.underlay.interface = "fuzz0";
    cfg.underlay.listen_port = n.port;
    cfg.underlay.vtep_ip = ipv4_text(n.vtep);
    cfg.underlay.private_key_file = (dir / fmt::format("node{}.key", n.id)).string();
    UnderlayPeer p;
    p.node_id = peer.id;
    p.public_key = peer.pub;
    // Only the dialing side is given an endpoint for its peer.
    if (dial) p.endpoint = fmt::format("127.0.0.1:{}", peer.port);
    p.vtep_ip = ipv4_text(peer.vtep);
    cfg.underlay.peers.push_back(p);
    auto tun = std::make_unique<FakeTun>();
    // The raw pointer is taken before the unique_ptr moves into engine_new, so the send counter
    // stays reachable from the fuzz entry.
    n.tun = tun.get();
    auto e = engine_new(cfg, std::move(tun), std::move(obfs));
    QF_FUZZ_CHECK(e.has_value());
    n.engine.emplace(std::move(*e));
  }
};

// Built once, on the first input, and shared by all later ones; engine state carries over, which
// is why each input takes its own snapshot.
Pair& pair() {
  static Pair p;
  return p;
}

// What unauthenticated input must leave alone.
struct Snapshot {
  std::vector<std::int64_t> peers;
  std::map<std::int64_t, std::string> endpoints;
  std::map<std::int64_t, std::pair<std::uint32_t, std::uint32_t>> sessions, prev;
  std::map<std::int64_t, std::vector<std::pair<std::uint32_t, std::uint32_t>>> answered;
  std::map<std::uint32_t, std::int64_t> index_map;
  std::size_t pending = 0;
  bool operator==(const Snapshot&) const = default;
};

// Peer ids are sorted so equal tables compare equal whatever order e.peers yields; a peer with no
// endpoint records an empty string, so gaining one shows as a change.
Snapshot snapshot(const Engine& e) {
  Snapshot s;
  for (const auto& [id, p] : e.peers) {
    s.peers.push_back(id);
    auto ep = endpoint_get(e.transport.endpoints, id);
    s.endpoints[id] = ep ? qf::platform::to_string(*ep) : "";
  }
  std::sort(s.peers.begin(), s.peers.end());
  for (const auto& [id, x] : e.sessions) s.sessions[id] = {x.local_index, x.remote_index};
  for (const auto& [id, x] : e.prev_sessions) s.prev[id] = {x.local_index, x.remote_index};
  for (const auto& [id, list] : e.handshakes.answered.all())
    for (const auto& x : list) s.answered[id].emplace_back(x.local_index, x.remote_index);
  for (const auto& [i, id] : e.handshakes.index_map) s.index_map[i] = id;
  s.pending = e.handshakes.pending.size();
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Pair& p = pair();
  Engine& e = *p.a.engine;
  const Snapshot before = snapshot(e);
  const std::size_t written = p.a.tun->written;
  const SockAddr peer = *qf::platform::sockaddr_parse(fmt::format("127.0.0.1:{}", p.b.port));
  const SockAddr stranger = *qf::platform::sockaddr_parse("127.0.0.1:9");

  FuzzedDataProvider in(data, size);
  while (in.remaining_bytes() > 0) {
    // Each datagram costs one bool for the source, then a length from 0 to 1600, then up to that
    // many bytes (fewer once the input runs out).
    const SockAddr& from = in.ConsumeBool() ? peer : stranger;
    auto d = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 1600));
    if (d.size() > e.udp_buf.size()) continue;  // the receive stage drops what does not fit its buffer
    std::copy(d.begin(), d.end(), e.udp_buf.begin());
    // Stripped in place in the engine's own buffer, as the receive stage does, giving the length
    // dispatch sees.
    const std::size_t len = obfs_strip(e.udp_buf, d.size());
    packet_dispatch(e, len, from, p.turn->turn);
  }
  // After every datagram of the input, a's tables must match the snapshot exactly.
  QF_FUZZ_CHECK(snapshot(e) == before);
  QF_FUZZ_CHECK(p.a.tun->written == written);
  return 0;
}
