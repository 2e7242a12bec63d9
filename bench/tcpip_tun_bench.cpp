// One connection's throughput through the user-space TCP stack, with the
// kernel's TCP as the peer across a TUN device in a throw-away namespace
// (the harness of the stack's tests): kernel -> stack and stack -> kernel.
// Needs root. Prints figures; not a test.

#include "tests/client/tcpip/tun_stack.hpp"

#include <benchmark/benchmark.h>

namespace {

using namespace std::chrono_literals;
using namespace qf::tcpip;
using namespace qf::tcpip::test;

// 256 MiB, moved in 1 MiB chunks on the kernel side and in slices of up to 64 KiB on the stack
// side.
constexpr std::size_t kBytes = 256u << 20;

// Moves kBytes one way; returns false on failure.
bool transfer(bool to_kernel) {
  qf::test::NetNs ns("tcpbench");
  TunStack stack(ns);
  if (!stack.ok()) return false;
  auto h = stack.listen(8080);
  KernelClient c;
  std::atomic<bool> done{false};
  std::atomic<std::int64_t> moved{0};
  // The kernel side runs on its own thread, since stack.run drives the stack on this one. done
  // tells the callback that this side has finished or failed to connect.
  std::thread t([&] {
    if (c.connect(ns, 8080) != 0) return void(done = true);
    if (to_kernel) {
      Sha256 sha;
      moved = c.read_to_end(sha, 120000);
    } else {
      std::vector<std::uint8_t> chunk(1 << 20, 0x5A);
      for (std::size_t n = 0; n < kBytes; n += chunk.size())
        if (!c.send_all(chunk.data(), chunk.size(), 120000)) break;
      c.shutdown_write();
    }
    done = true;
  });
  std::vector<std::uint8_t> chunk(65536, 0xA5);
  std::size_t sent = 0, received = 0;
  // The callback keeps being called by stack.run for up to 120 s. It reports true once the kernel
  // thread is done and, when the stack receives, all kBytes have arrived.
  bool ok = stack.run(120s, [&] {
    auto& s = *stack.sockets.get(h);
    if (to_kernel) {
      while (sent < kBytes && s.can_send()) {
        // send_slice can take fewer bytes than offered, and the last slice is trimmed, so exactly
        // kBytes are queued in total.
        std::size_t n = s.send_slice(std::span(chunk).first(std::min(chunk.size(), kBytes - sent)));
        if (n == 0) break;
        sent += n;
      }
      // Closing only after every byte is queued gives the kernel reader its end of stream.
      if (sent == kBytes && s.state() == TcpState::kEstablished) s.close();
    } else {
      // This drains everything queued, counting bytes without copying them out.
      while (s.recv_queue()) {
        std::size_t n = s.recv_peek().size();
        s.recv_consume(n);
        received += n;
      }
      // CloseWait means the kernel has shut its write side; closing this side completes the
      // teardown.
      if (s.state() == TcpState::kCloseWait) s.close();
    }
    return done && (to_kernel || received == kBytes);
  });
  t.join();
  // Stack to kernel passes only if the kernel reader counted exactly kBytes.
  if (to_kernel) return ok && moved == static_cast<std::int64_t>(kBytes);
  return ok && received == kBytes;
}

void run(benchmark::State& state, bool to_kernel) {
  if (!qf::test::is_root()) {
    state.SkipWithError("needs root (network namespaces, TUN)");
    return;
  }
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    bool ok = transfer(to_kernel);
    // The measured time includes namespace and TUN set-up as well as the transfer itself.
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (!ok) {
      state.SkipWithError("transfer failed");
      return;
    }
    state.SetIterationTime(took.count());
    state.counters["MiB/s"] = static_cast<double>(kBytes) / (1 << 20) / took.count();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}

void BM_KernelToStack(benchmark::State& state) { run(state, false); }
void BM_StackToKernel(benchmark::State& state) { run(state, true); }

BENCHMARK(BM_KernelToStack)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StackToKernel)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
