// How many HandshakeInits one engine answers per second of its own CPU time
// under a flood of valid ones (each from the engine's one configured peer,
// each with a fresh ephemeral key), sent over the loopback from 1024 source
// addresses (127.1.x.y) so that the per-address budget does not cap the
// rate. The engine runs on this thread exactly as its run loop drives it:
// one turn, and a wait on its socket whenever a turn found nothing.
//
//   taskset -c 2,3 build/bench/init_flood_bench [seconds] [offered per second]
//
// Prints the offered rate, the answers per second of wall time and per
// second of the engine thread's CPU time, the drops by kind, and the target.
// Not a test: it prints figures.

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "mesh0/base/ipv4_text.hpp"
#include "mesh0/crypto/handshake.hpp"
#include "mesh0/crypto/keys.hpp"
#include "mesh0/engine/engine.hpp"
#include "mesh0/engine/engine_internal.hpp"
#include "mesh0/wire/wire.hpp"
#include "platform/wait.hpp"

namespace {

using namespace qf::mesh0;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double kTargetPerCore = 5000;
constexpr int kSources = 1024;

class NullTun : public TunPort {
 public:
  std::expected<std::size_t, std::string> recv(std::span<std::uint8_t>) override { return 0; }
  std::expected<bool, std::string> send(std::span<const std::uint8_t>) override { return true; }
  std::expected<qf::platform::WaitHandle, std::string> read_wait() const override { return qf::platform::WaitHandle{}; }
  std::uint32_t mtu() const override { return 1420; }
  const std::string& name() const override { return name_; }

 private:
  std::string name_ = "null0";
};

// CPU time of the calling thread, in seconds (the kernel's own account).
double thread_cpu_seconds() {
  std::ifstream f("/proc/thread-self/schedstat");
  double ns = 0;
  f >> ns;
  return ns / 1e9;
}

std::vector<std::vector<std::uint8_t>> make_inits(const StaticKeyPair& from, const Key32& to, std::size_t n) {
  std::vector<std::vector<std::uint8_t>> out(n);
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency() / 2);
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      for (std::size_t i = t; i < n; i += threads) {
        auto hs = handshake_initiator_new(from, to);
        auto msg = handshake_write(*hs);
        header_append(out[i], Header{PacketType::HandshakeInit, 0, static_cast<std::uint32_t>(i + 1), 0});
        out[i].insert(out[i].end(), msg->begin(), msg->end());
      }
    });
  for (auto& w : workers) w.join();
  return out;
}

// Sends the inits in order, paced to `rate` a second, from kSources sockets
// in turn, until `stop`; returns how many went out.
std::size_t flood(const std::vector<std::vector<std::uint8_t>>& inits, const SockAddr& to, double rate,
                  const std::atomic<bool>& stop) {
  std::vector<qf::platform::UdpSocket> socks;
  for (int i = 0; i < kSources; ++i) {
    auto s = qf::platform::UdpSocket::create(SockAddr::Family::V4);
    if (!s) continue;
    const auto a = static_cast<std::uint8_t>(i / 250), b = static_cast<std::uint8_t>(1 + i % 250);
    if (s->bind(SockAddr::v4({127, 1, a, b}, 0)) && s->set_nonblocking(true)) socks.push_back(std::move(*s));
  }
  std::size_t sent = 0;
  const auto start = Clock::now();
  while (!stop.load() && sent < inits.size() && !socks.empty()) {
    const double due = std::chrono::duration<double>(Clock::now() - start).count() * rate;
    if (double(sent) >= due) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      continue;
    }
    (void)socks[sent % socks.size()].send_to(inits[sent], to);
    ++sent;
  }
  return sent;
}

struct Setup {
  fs::path dir = fs::temp_directory_path() / fmt::format("qf-init-flood-{}", std::random_device{}());
  StaticKeyPair initiator, responder;
  std::optional<Engine> engine;
};

bool build_engine(Setup& s) {
  fs::create_directories(s.dir);
  auto kp_a = keypair_generate(), kp_b = keypair_generate();
  if (!kp_a || !kp_b) return false;
  s.initiator = *static_key_pair(*key_decode(kp_a->second));
  s.responder = *static_key_pair(*key_decode(kp_b->second));
  std::ofstream(s.dir / "node.key") << kp_b->second << "\n";
  auto sock = udp_bind(0);
  if (!sock || !udp_set_nonblocking(*sock, true)) return false;
  EngineObfs obfs = obfs_state_new(std::move(*sock), false);
  NodeConfig cfg;
  cfg.node_id = 2;
  cfg.underlay.kind = "mesh0";
  cfg.underlay.interface = "null0";
  cfg.underlay.listen_port = obfs_local_port(obfs);
  cfg.underlay.vtep_ip = "10.9.0.2";
  cfg.underlay.private_key_file = (s.dir / "node.key").string();
  UnderlayPeer p;
  p.node_id = 1;
  p.public_key = kp_a->first;
  p.vtep_ip = "10.9.0.1";
  cfg.underlay.peers.push_back(p);
  auto e = engine_new(cfg, std::make_unique<NullTun>(), std::move(obfs));
  if (!e) {
    std::fprintf(stderr, "engine: %s\n", e.error().c_str());
    return false;
  }
  s.engine.emplace(std::move(*e));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const double secs = argc > 1 ? std::stod(argv[1]) : 3;
  const double rate = argc > 2 ? std::stod(argv[2]) : 15000;
  Setup s;
  if (!build_engine(s)) return 1;
  Engine& e = *s.engine;
  const auto inits = make_inits(s.initiator, s.responder.public_key, std::size_t(secs * rate) + 1);
  const SockAddr to = *qf::platform::sockaddr_parse(fmt::format("127.0.0.1:{}", e.listen_port));
  std::atomic<bool> stop{false};
  std::size_t offered = 0;
  std::thread sender([&] { offered = flood(inits, to, rate, stop); });
  StepScratch scratch;
  qf::platform::WaitHandle sock[1] = {obfs_read_wait(e.transport.obfs)};
  const auto start = Clock::now();
  const double cpu0 = thread_cpu_seconds();
  while (Clock::now() - start < std::chrono::duration<double>(secs)) {
    auto c = engine_step(e, clock_now(), scratch);
    if (!c.inbound) (void)qf::platform::wait_any(sock, 5);
  }
  const double cpu = thread_cpu_seconds() - cpu0;
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  stop = true;
  sender.join();
  const auto& k = e.counters;
  const double per_core = cpu > 0 ? double(k.handshake_answers_tx) / cpu : 0;
  std::printf("offered %.0f inits/s (%zu in %.1f s from %d addresses)\n", double(offered) / wall, offered, wall,
              kSources);
  std::printf("answered %llu: %.0f /s of wall time, engine thread CPU %.2f s (%.0f %%)\n",
              static_cast<unsigned long long>(k.handshake_answers_tx), double(k.handshake_answers_tx) / wall, cpu,
              100 * cpu / wall);
  std::printf("dropped: budget %llu, replayed %llu, rejected %llu (the rest was lost in the socket buffer)\n",
              static_cast<unsigned long long>(k.handshake_rate_drops),
              static_cast<unsigned long long>(k.replayed_inits),
              static_cast<unsigned long long>(k.rejected_handshakes));
  std::printf("\n%-44s %14s %14s %8s  %s\n", "target", "figure", "target", "ratio", "met");
  std::printf("%-44s %14.0f %14.0f %8.2f  %s\n", "init answers per second per core", per_core, kTargetPerCore,
              per_core / kTargetPerCore, per_core >= kTargetPerCore ? "yes" : "NO");
  s.engine.reset();
  fs::remove_all(s.dir);
  return 0;
}
