// The mapping stack end to end (kernel client, TUN, engine stand-in, stack
// thread, kernel LAN host in a third namespace): one relay's throughput each
// way, and the stack thread's CPU share while twenty relays sit idle (it
// wakes at most every 200 ms then, so the share stays near zero). Needs
// root. Prints figures; not a test.

#include "tests/client/maps/mesh_side.hpp"
#include "tests/client/maps/thread_cpu.hpp"

#include <benchmark/benchmark.h>

namespace {

using namespace std::chrono_literals;
using namespace qf::client;
using namespace qf::client::test;
using qf::tcpip::test::KernelClient;

// 128 MiB each way (128 × 1,048,576 bytes); the 1 MiB chunk loops below make exactly 128 writes.
constexpr std::size_t kBytes = 128u << 20;

// This handler is the LAN side for the to-LAN case and for the idle relays. It discards whatever
// arrives until recv returns 0 (peer closed) or an error.
void sink(int fd) {
  std::vector<std::uint8_t> buf(65536);
  while (::recv(fd, buf.data(), buf.size(), 0) > 0) {
  }
}

// This handler is the LAN side for the from-LAN case: it writes kBytes in 1 MiB chunks and stops
// early if a write fails. Returning ends the stream the client reads to its end.
void source(int fd) {
  std::vector<std::uint8_t> chunk(1 << 20, 0x5A);
  for (std::size_t n = 0; n < kBytes; n += chunk.size())
    if (!write_all(fd, chunk.data(), chunk.size())) return;
}

void BM_Throughput(benchmark::State& state) {
  // Arg 1 measures client to LAN, and Arg 0 measures LAN to client.
  const bool to_lan = state.range(0) == 1;
  if (!qf::test::is_root()) return state.SkipWithError("needs root (network namespaces, TUN)");
  for (auto _ : state) {
    MeshRig rig("qfmb");
    if (!rig.ok()) return state.SkipWithError("set-up failed");
    LanServer lan(&rig.lns, kLanHost, 8080, to_lan ? sink : source);
    KernelClient c;
    if (c.connect(rig.cns, 8080) != 0) return state.SkipWithError("connect failed");
    auto start = std::chrono::steady_clock::now();
    if (to_lan) {
      std::vector<std::uint8_t> chunk(1 << 20, 0xA5);
      for (std::size_t n = 0; n < kBytes; n += chunk.size())
        if (!c.send_all(chunk.data(), chunk.size(), 120000)) return state.SkipWithError("send failed");
      c.shutdown_write();
      // After the last send, the bytes may still sit in the stack, so the clock stops only when
      // the rig's bytes_out counter reaches kBytes, or after 120 s.
      while (rig.stats().bytes_out.load() < kBytes && std::chrono::steady_clock::now() - start < 120s)
        std::this_thread::sleep_for(1ms);
    } else {
      qf::tcpip::test::Sha256 sha;
      // read_to_end returns the number of bytes read up to end of stream; any count other than
      // kBytes skips the run.
      if (c.read_to_end(sha, 120000) != static_cast<std::int64_t>(kBytes)) return state.SkipWithError("short read");
    }
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(took.count());
    // Example: 128 MiB in 2.0 s gives 64 MiB/s.
    state.counters["MiB/s"] = static_cast<double>(kBytes) / (1 << 20) / took.count();
    rig.stop();
  }
}

void BM_TwentyIdleRelays(benchmark::State& state) {
  if (!qf::test::is_root()) return state.SkipWithError("needs root (network namespaces, TUN)");
  for (auto _ : state) {
    MeshRig rig("qfmi");
    if (!rig.ok()) return state.SkipWithError("set-up failed");
    LanServer lan(&rig.lns, kLanHost, 8080, sink);
    std::vector<std::unique_ptr<KernelClient>> clients;
    // Measuring starts only after the rig counts all twenty relays as active, and then after a
    // further half second, so the CPU sample covers the idle period alone.
    for (int i = 0; i < 20; ++i) {
      clients.push_back(std::make_unique<KernelClient>());
      if (clients.back()->connect(rig.cns, 8080) != 0) return state.SkipWithError("connect failed");
    }
    while (rig.stats().active.load() < 20) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(500ms);
    const auto span = 10s;
    // The CPU time of the thread named qfc-mapstack is sampled before and after the span; the
    // difference is its use while the relays sit idle.
    double before = thread_cpu("qfc-mapstack");
    std::this_thread::sleep_for(span);
    double used = thread_cpu("qfc-mapstack") - before;
    state.SetIterationTime(std::chrono::duration<double>(span).count());
    // Example: 0.05 s of CPU over the 10 s span gives 0.5 cpu_%.
    state.counters["cpu_%"] = 100.0 * used / std::chrono::duration<double>(span).count();
    state.counters["relays"] = static_cast<double>(rig.stats().active.load());
    clients.clear();
    rig.stop();
  }
}

BENCHMARK(BM_Throughput)
    ->Arg(1)
    ->Arg(0)
    ->ArgName("to_lan")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TwentyIdleRelays)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
