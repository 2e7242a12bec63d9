#pragma once
// The state one mapping stack shares between the engine thread, the stack
// thread, the reconciler and the status reader: the live rules, three packet
// queues, the counters, the engine's wake event and the stop flag; and the
// engine's hook and the stack's packet device over it.

#include "client/maps/locked.hpp"
#include "client/maps/map_rules.hpp"
#include "client/tcpip/device.hpp"
#include "mesh0/engine/engine.hpp"
#include "mesh0/engine/engine_ports.hpp"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace qf::client {

using Packet = std::vector<std::uint8_t>;

// Counters of one mapping stack; the status shows the first six, in this
// order.
struct MapStats {
  std::atomic<std::uint64_t> accepted{0};
  std::atomic<std::uint64_t> active{0};
  std::atomic<std::uint64_t> failed{0};
  std::atomic<std::uint64_t> bytes_in{0};
  std::atomic<std::uint64_t> bytes_out{0};
  std::atomic<std::uint64_t> non_tcp_dropped{0};
  // SYNs dropped at admission: ones the interface would drop too (a bad
  // checksum, a fragment, an address it never takes, ...), and ones over a
  // bound (per source, per key, in all, or the LAN probes a source may
  // start).
  std::atomic<std::uint64_t> syn_corrupt{0};
  std::atomic<std::uint64_t> syn_limited{0};
};

inline constexpr std::size_t kMapQueueLimit = 1024;

struct StackShared {
  std::shared_ptr<MapStats> stats = std::make_shared<MapStats>();
  // Wakes the stack thread out of its wait (the poller's token 0).
  std::function<void()> waker;
  Locked<std::vector<MapRule>> rules;
  Locked<std::deque<Packet>> inbound;   // from the engine, at most 1024
  Locked<std::deque<Packet>> admitted;  // for the stack's interface
  Locked<std::deque<Packet>> outbound;  // for the engine, at most 1024
  Locked<std::optional<mesh0::WakeEvent>> engine_wake;
  std::atomic<bool> stop{false};

  void wake() const {
    if (waker) waker();
  }
};

// The engine's hook into the mapping stack.
class StackHook : public mesh0::LocalStack {
 public:
  explicit StackHook(std::shared_ptr<StackShared> shared) : shared_(std::move(shared)) {}
  bool local_stack_matches(std::uint32_t dst) override;
  void local_stack_deliver(std::span<const std::uint8_t> packet) override;
  std::optional<Packet> local_stack_poll_outbound() override;
  const std::shared_ptr<StackShared>& shared() const { return shared_; }

 private:
  std::shared_ptr<StackShared> shared_;
};

void stack_set_engine_wake(StackHook& hook, mesh0::WakeEvent wake);
// Sets the stop flag and wakes the stack thread; does not wait for it.
void stack_stop(StackHook& hook);
std::vector<MapRule> map_rules_snapshot(const StackHook& hook);
std::vector<MapRule> map_rules_snapshot(const StackShared& shared);
void map_rules_replace(StackHook& hook, std::vector<MapRule> rules);

// The packet device of the stack's interface: reads `admitted`, writes
// `outbound` and signals the engine.
class StackDevice : public tcpip::Device {
 public:
  StackDevice(std::shared_ptr<StackShared> shared, std::uint32_t mtu) : shared_(std::move(shared)), mtu_(mtu) {}
  std::optional<tcpip::Packet> receive() override;
  void transmit(std::size_t length, tcpip::FillStep fill) override;
  std::uint32_t mtu() const override { return mtu_; }

 private:
  std::shared_ptr<StackShared> shared_;
  std::uint32_t mtu_;
};

}  // namespace qf::client
