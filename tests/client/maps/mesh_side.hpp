#pragma once
// The mesh side of the mapping stack for namespace tests: a kernel client
// behind a TUN device, and an engine stand-in that speaks the engine's side
// of the hook (a match test and a delivery per packet, a reset of the wake
// event, at most 64 packets taken from the stack per turn). The stack runs
// in a second namespace and reaches LAN hosts in a third over a veth pair.

#include "client/maps/map_stack.hpp"
#include "mesh0/base/ipv4_text.hpp"
#include "tests/client/maps/lan_server.hpp"
#include "tests/client/tcpip/tun_stack.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace qf::client::test {

inline constexpr std::uint32_t kLanHost = 0xC0A8320A;              // 192.168.50.10
inline constexpr MapRule kLanRule{1, 0x64400500, 0xC0A83200, 24};  // 100.64.5.0/24 -> 192.168.50.0/24

class EngineStandIn {
 public:
  EngineStandIn(qf::test::TunLink& link, std::shared_ptr<StackHook> hook, mesh0::WakeEvent wake)
      : link_(link), hook_(std::move(hook)), wake_(std::move(wake)) {
    thread_ = std::thread([this] { run(); });
  }
  ~EngineStandIn() {
    stop_ = true;
    thread_.join();
  }
  std::atomic<std::uint64_t> delivered{0}, to_adapter{0}, taken{0}, max_turn{0};

 private:
  void run() {
    while (!stop_) {
      pollfd fds[2] = {{link_.fd(), POLLIN, 0}, {static_cast<int>(wake_->wait_handle().native()), POLLIN, 0}};
      ::poll(fds, 2, more_ ? 0 : 20);
      if (wake_->is_set()) wake_->reset();
      while (auto p = link_.read()) {
        if (p->size() >= 20 && ((*p)[0] >> 4) == 4 &&
            hook_->local_stack_matches(mesh0::ipv4_from_bytes(p->data() + 16))) {
          hook_->local_stack_deliver(*p);
          ++delivered;
        } else if (p->size() >= 20 && ((*p)[0] >> 4) == 4) {
          ++to_adapter;  // IPv4 the engine would write to its adapter (the kernel's own IPv6 chatter aside)
        }
      }
      std::uint64_t n = 0;
      for (; n < 64; ++n) {
        auto p = hook_->local_stack_poll_outbound();
        if (!p) break;
        link_.write(std::move(*p));
      }
      more_ = n == 64;
      taken += n;
      if (n > max_turn) max_turn = n;
      link_.flush();
    }
  }
  qf::test::TunLink& link_;
  std::shared_ptr<StackHook> hook_;
  mesh0::WakeEvent wake_;
  std::atomic<bool> stop_{false};
  bool more_ = false;
  std::thread thread_;
};

// Client, stack and LAN namespaces with the stack running.
struct MeshRig {
  MeshRig(std::string_view tag, StackClock clock = {})
      : cns(std::string(tag) + "c"), sns(std::string(tag) + "s"), lns(std::string(tag) + "l") {
    std::string why;
    link = qf::test::TunLink::open(cns, "qft0", tcpip::test::kLinkMtu, {"100.64.5.0/24"}, why);
    EXPECT_TRUE(link) << why;
    if (!link) return;
    cns.exec("ip addr add 10.99.0.2/24 dev qft0");
    const int pid = ::getpid() % 100000;
    qf::test::veth_link(sns, fmt::format("qs{}", pid), "192.168.50.1/24", lns, fmt::format("ql{}", pid),
                        "192.168.50.10/24");
    run_in(sns, [&] {
      auto s = stack_start(0x0A630001, 24, tcpip::test::kLinkMtu, std::move(clock));
      EXPECT_TRUE(s) << (s ? "" : s.error());
      if (s) stack = std::move(*s);
    });
    if (!stack.hook) return;
    auto w = mesh0::wake_event_new();
    EXPECT_TRUE(w);
    wake = *w;
    stack_set_engine_wake(*stack.hook, wake);
    map_rules_replace(*stack.hook, {kLanRule});
    engine = std::make_unique<EngineStandIn>(*link, stack.hook, wake);
  }
  ~MeshRig() { stop(); }
  // Stops the stack (its LAN sockets close) and the engine stand-in.
  void stop() {
    if (stack.hook) stack_stop(*stack.hook);
    if (stack.thread.joinable()) stack.thread.join();
    engine.reset();
  }
  bool ok() const { return engine != nullptr; }
  const MapStats& stats() const { return *stack.hook->shared()->stats; }

  qf::test::NetNs cns, sns, lns;
  std::unique_ptr<qf::test::TunLink> link;
  MapStack stack;
  mesh0::WakeEvent wake;
  std::unique_ptr<EngineStandIn> engine;
};

}  // namespace qf::client::test
