// What half-open QUIC connections cost the accepting side in memory: 16
// diallers whose certificates the acceptor knows, that never send their
// self-report and fill their flow-control windows with stream data, once in
// STREAM frames as large as fit and once in frames of one byte (many to a
// packet). The acceptor runs in this program, the diallers in a child
// process (this program again, with --dial), in two throw-away namespaces
// joined by a veth pair, so that the figures are the acceptor's alone: the
// allocator's own bytes in use and the resident size, grown from the moment
// before the diallers' first packet.
//
//   build/bin/half_open_hold_bench
//
// Needs root. Prints figures; not a test.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mesh0/quic/quic.hpp"
#include "mesh0/quic/quic_conn.hpp"
#include "mesh0/quic/quic_endpoint.hpp"
#include "mesh0/quic/quic_transport_config.hpp"
#include "platform/child_process.hpp"
#include "platform/exe_path.hpp"
#include "tests/support/heap_stats.hpp"
#include "tests/support/netns.hpp"

namespace {

using namespace qf::mesh0;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::size_t kConns = 16;
constexpr double kMiB = 1024.0 * 1024.0;
// The target: each connection costs the acceptor at most its window and 1 MiB more.
constexpr double kTargetPerConn = (kQuicConnWindow + 1024.0 * 1024.0) / kMiB;
const SockAddr kAcceptorKey = SockAddr::v4({10, 78, 0, 2}, 41000);

std::size_t rss_bytes() {
  std::ifstream f("/proc/self/status");
  std::string key;
  while (f >> key) {
    if (key == "VmRSS:") {
      std::size_t kb = 0;
      f >> kb;
      return kb * 1024;
    }
  }
  return 0;
}

std::string hex(const Fingerprint& fp) {
  std::string out;
  for (auto b : fp) out += fmt::format("{:02x}", b);
  return out;
}

Fingerprint unhex(const std::string& text) {
  Fingerprint fp{};
  for (std::size_t i = 0; i < fp.size() && 2 * i + 1 < text.size(); ++i)
    fp[i] = static_cast<std::uint8_t>(std::stoul(text.substr(2 * i, 2), nullptr, 16));
  return fp;
}

bool wait_for(const std::function<bool()>& cond, std::chrono::seconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

// The child: binds the diallers (in the namespace it was started in), names
// them in `dir`/diallers, waits for `dir`/go, then dials and sends until it
// is ended.
int run_diallers(const Fingerprint& acceptor_fp, std::uint16_t acceptor_port, std::size_t frame_bytes,
                 const fs::path& dir) {
  std::vector<std::unique_ptr<QuicHandle>> diallers;
  {
    std::ofstream list(dir / "diallers.tmp");
    for (std::size_t i = 0; i < kConns; ++i) {
      auto h = quic_bind(static_cast<std::uint16_t>(42000 + 10 * i), QuicMode::Reliable, 1);
      if (!h) return std::fprintf(stderr, "bind: %s\n", h.error().c_str()), 1;
      list << (*h)->listen_port << ' ' << (*h)->port << ' ' << hex((*h)->fingerprint) << '\n';
      diallers.push_back(std::move(*h));
    }
  }
  fs::rename(dir / "diallers.tmp", dir / "diallers");
  wait_for([&] { return fs::exists(dir / "go"); }, 600s);
  const SockAddr target = qf::platform::sockaddr_v4_mapped(SockAddr::v4({10, 78, 0, 2}, acceptor_port));
  for (auto& d : diallers) {
    QuicDialRequest req{kAcceptorKey, target, acceptor_fp, d->cert_der, d->key_der, d->listen_port, "", true};
    req.stream_frame_bytes_for_test = frame_bytes;
    d->endpoint->dial(std::move(req));
  }
  for (;;) {  // a full queue refuses some sends meanwhile
    for (auto& d : diallers)
      for (int i = 0; i < 64; ++i) (void)quic_send(*d->shared, kAcceptorKey, std::vector<std::uint8_t>(64, 0x5a), 0);
    std::this_thread::sleep_for(5ms);
  }
}

std::unique_ptr<QuicHandle> bind_in(const qf::test::NetNs& ns, std::uint16_t port, QuicMode mode) {
  std::unique_ptr<QuicHandle> out;
  std::thread([&] {
    if (!ns.enter_this_thread()) return;
    if (auto h = quic_bind(port, mode, 1)) out = std::move(*h);
    else std::fprintf(stderr, "bind: %s\n", h.error().c_str());
  }).join();
  return out;
}

struct Figures {
  double held_mib = 0, heap_mib = 0, rss_mib = 0, seconds = 0;
  std::size_t half_open = 0;
  bool complete = false;
};

Figures run(const qf::test::NetNs& na, const qf::test::NetNs& nb, std::size_t frame_bytes) {
  auto acceptor = bind_in(nb, kAcceptorKey.port, QuicMode::Fast);
  if (!acceptor) return {};
  acceptor->endpoint->set_half_open_limits(kQuicHalfOpenMax, std::chrono::hours(1));
  const fs::path dir =
      fs::temp_directory_path() / fmt::format("qf-half-open-{}", Clock::now().time_since_epoch().count());
  fs::create_directories(dir);
  const std::vector<std::string> args{"netns",
                                      "exec",
                                      na.name(),
                                      qf::platform::exe_path().string(),
                                      "--dial",
                                      hex(acceptor->fingerprint),
                                      std::to_string(acceptor->port),
                                      std::to_string(frame_bytes),
                                      dir.string()};
  auto child = qf::platform::child_start("ip", args);
  if (!child) return {};
  std::thread out([&] { (void)child->read_all(qf::platform::ChildStream::Out); });
  std::thread err([&] { (void)child->read_all(qf::platform::ChildStream::Err); });
  Figures f;
  if (wait_for([&] { return fs::exists(dir / "diallers"); }, 60s)) {
    std::ifstream list(dir / "diallers");
    std::uint16_t listen_port = 0, port = 0;
    std::string fp;
    while (list >> listen_port >> port >> fp)
      quic_on_announce(*acceptor, SockAddr::v4({10, 78, 0, 1}, listen_port), {port, unhex(fp)}, false, Clock::now());
    const std::size_t heap0 = qf::test::heap_in_use(), rss0 = rss_bytes();
    const auto t0 = Clock::now();
    std::ofstream(dir / "go").put('\n');
    f.complete = wait_for(
        [&] {
          const auto st = acceptor->endpoint->stats();
          f.heap_mib = std::max(f.heap_mib, qf::test::heap_grown_since(heap0) / kMiB);
          f.rss_mib = std::max(f.rss_mib, (std::max(rss_bytes(), rss0) - rss0) / kMiB);
          f.held_mib = std::max(f.held_mib, st.held_bytes / kMiB);
          f.half_open = std::max(f.half_open, st.half_open);
          return st.held_bytes >= kConns * kQuicConnWindow;
        },
        600s);
    f.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  }
  child->kill_group();
  child->wait();
  out.join();
  err.join();
  fs::remove_all(dir);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--dial") {
    return run_diallers(unhex(argv[2]), static_cast<std::uint16_t>(std::stoul(argv[3])), std::stoul(argv[4]), argv[5]);
  }
  if (!qf::test::is_root()) {
    std::fprintf(stderr, "needs root (network namespaces)\n");
    return 1;
  }
  qf::test::NetNs na("qfhoa"), nb("qfhob");
  qf::test::veth_link(na, "ha0", "10.78.0.1/24", nb, "hb0", "10.78.0.2/24");
  na.exec("ip link set ha0 up");
  nb.exec("ip link set hb0 up");
  std::printf("%zu half-open connections, each filling a window of %.1f MiB with 64-byte packets\n\n", kConns,
              kQuicConnWindow / kMiB);
  std::printf("%-24s %9s %10s %12s %12s %14s %8s\n", "STREAM frames of", "half-open", "held MiB", "heap +MiB",
              "RSS +MiB", "heap MiB/conn", "seconds");
  struct Row {
    const char* name;
    std::size_t frame_bytes;
  };
  double worst = 0;
  for (const Row r : {Row{"as many bytes as fit", 0}, Row{"1 byte", 1}}) {
    const Figures f = run(na, nb, r.frame_bytes);
    std::printf("%-24s %9zu %10.2f %12.1f %12.1f %14.2f %8.1f%s\n", r.name, f.half_open, f.held_mib, f.heap_mib,
                f.rss_mib, f.heap_mib / kConns, f.seconds, f.complete ? "" : "  (did not complete)");
    worst = std::max(worst, f.complete ? f.heap_mib / kConns : 1e9);
  }
  std::printf("\n%-44s %14s %14s %8s  %s\n", "target", "figure", "target", "ratio", "met");
  std::printf("%-44s %14.2f %14.2f %8.2f  %s\n", "acceptor heap MiB per half-open connection", worst, kTargetPerConn,
              worst / kTargetPerConn, worst <= kTargetPerConn ? "yes" : "NO");
  return 0;
}
