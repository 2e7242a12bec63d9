// A UDP load generator and counter for the tunnel benchmarks.
//
//   udp_blast_tool send <ip> <port> <bytes> <seconds> <threads> <rate>
//     Each thread sends fixed-size datagrams in runs of 64 per system call
//     (sendmmsg) to port+thread; `rate` is the total offered datagrams per
//     second (0: as fast as the threads go). Prints "offered <pps>".
//   udp_blast_tool recv <port> <seconds> <threads>
//     Counts datagrams arriving on port..port+threads-1 for `seconds`.
//     Prints "delivered <count>".

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/udp_socket.hpp"
#include "platform/wait.hpp"

namespace {

using qf::platform::SockAddr;
using qf::platform::UdpSocket;
using Clock = std::chrono::steady_clock;
// Datagrams per send_batch call and per recv_batch call.
constexpr std::size_t kRun = 64;

// Sends runs of kRun copies of a len-byte payload to `to` until secs have passed, and returns how
// many datagrams went out. If the socket cannot be created, it returns 0.
std::size_t send_thread(SockAddr to, std::size_t len, double secs, double rate) {
  auto s = UdpSocket::create(to.family);
  if (!s) return 0;
  std::vector<std::uint8_t> payload(len, 0x5a);
  std::vector<UdpSocket::Bytes> run(kRun, UdpSocket::Bytes(payload));
  std::size_t total = 0;
  const auto start = Clock::now();
  for (;;) {
    const double t = std::chrono::duration<double>(Clock::now() - start).count();
    if (t >= secs) break;
    // Pacing: once the count sent reaches t × rate, it sleeps 100 µs. Example: at 10,000/s and t =
    // 0.5 s, it pauses after 5,000. A whole run is sent at once, so the count can pass the target
    // by up to 63.
    if (rate > 0 && double(total) >= t * rate) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
      continue;
    }
    // send_batch's result is ignored; only `sent` is added, so a failed call adds nothing.
    std::size_t sent = 0;
    (void)s->send_batch(run, to, sent);
    total += sent;
  }
  return total;
}

std::size_t recv_thread(std::uint16_t port, double secs) {
  auto s = UdpSocket::create(SockAddr::Family::V4);
  if (!s || !s->bind(SockAddr::v4({0, 0, 0, 0}, port)) || !s->set_nonblocking(true)) return 0;
  std::vector<std::uint8_t> bytes(kRun * 2048);
  std::vector<UdpSocket::RecvSlot> slots(kRun);
  for (std::size_t i = 0; i < kRun; ++i) slots[i].buf = std::span(bytes).subspan(i * 2048, 2048);
  qf::platform::WaitHandle h[1] = {s->read_wait_handle()};
  std::size_t total = 0;
  const auto end = Clock::now() + std::chrono::duration<double>(secs);
  while (Clock::now() < end) {
    auto r = s->recv_batch(slots);
    // While datagrams keep coming, the loop reads again at once. An empty or failed read waits up
    // to 50 ms for readability, so the deadline is checked at least that often.
    if (r && *r) {
      total += *r;
      continue;
    }
    (void)qf::platform::wait_any(h, 50);
  }
  return total;
}

// Runs f(0) to f(n-1) on n threads and returns the sum. Each thread writes only its own element of
// counts, so no lock is needed.
template <class F>
std::size_t in_threads(int n, F f) {
  std::vector<std::size_t> counts(static_cast<std::size_t>(n));
  std::vector<std::thread> ts;
  for (int i = 0; i < n; ++i) ts.emplace_back([&, i] { counts[static_cast<std::size_t>(i)] = f(i); });
  for (auto& t : ts) t.join();
  std::size_t sum = 0;
  for (auto c : counts) sum += c;
  return sum;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "send" && argc == 8) {
    // The ":0" lets sockaddr_parse accept a bare IP; each thread sets its own port below.
    const auto base = qf::platform::sockaddr_parse(std::string(argv[2]) + ":0");
    if (!base) return 2;
    const auto port = static_cast<std::uint16_t>(std::stoul(argv[3]));
    const std::size_t len = std::stoul(argv[4]);
    const double secs = std::stod(argv[5]);
    const int threads = std::stoi(argv[6]);
    // The total rate is split evenly: 100,000/s over 4 threads gives 25,000 each. A rate of 0
    // stays 0, meaning unpaced.
    const double rate = std::stod(argv[7]) / threads;
    const std::size_t sent = in_threads(threads, [&](int i) {
      SockAddr to = *base;
      to.port = static_cast<std::uint16_t>(port + i);
      return send_thread(to, len, secs, rate);
    });
    // The rate is the total sent over the requested duration: 3,000,000 datagrams in 10 s prints
    // "offered 300000".
    std::printf("offered %.0f\n", double(sent) / secs);
    return 0;
  }
  if (mode == "recv" && argc == 5) {
    const auto port = static_cast<std::uint16_t>(std::stoul(argv[2]));
    const double secs = std::stod(argv[3]);
    const int threads = std::stoi(argv[4]);
    const std::size_t got =
        in_threads(threads, [&](int i) { return recv_thread(static_cast<std::uint16_t>(port + i), secs); });
    std::printf("delivered %zu\n", got);
    return 0;
  }
  std::fprintf(stderr,
               "usage: udp_blast_tool send <ip> <port> <bytes> <seconds> <threads> <rate>\n"
               "       udp_blast_tool recv <port> <seconds> <threads>\n");
  return 2;
}
