/*
 * Runs the mapping stack thread. `stack_run` builds a StackThread through `create`, then
 * alternates one `cycle` and one poller `wait` until the shared stop flag is set, and closes the
 * LAN sockets through `stop`. Each cycle snapshots the rules, handles admission and probes, and
 * polls the user-space interface. It then takes a second snapshot for pool expiry, accepting and
 * serving relays, and polls again. The wait is short while any pool, relay or probe exists and
 * long otherwise, bounded by the interface's own timer.
 */
#include "client/maps/stack_thread.hpp"

#include "mesh0/base/ipv4_text.hpp"
#include "mesh0/crypto/crypto.hpp"
#include "mesh0/log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace qf::client {

namespace {
constexpr std::size_t kEventBuffer = 64;

// The interface's prefix: 0 reads as 1, above 32 as 32.
std::uint8_t clamp_prefix(std::uint8_t p) { return p == 0 ? 1 : std::min<std::uint8_t>(p, 32); }
}  // namespace

StackThread::StackThread(std::shared_ptr<platform::Poller> poller, std::shared_ptr<StackShared> shared,
                         const StackConfig& config, const tcpip::InterfaceConfig& iface_config)
    : poller_(std::move(poller)),
      shared_(std::move(shared)),
      config_(config),
      device_(shared_, config.mtu),
      iface_(iface_config) {}

StackThread::~StackThread() = default;

std::expected<std::unique_ptr<StackThread>, std::string> StackThread::create(std::shared_ptr<platform::Poller> poller,
                                                                             std::shared_ptr<StackShared> shared,
                                                                             const StackConfig& config) {
  tcpip::InterfaceConfig ic{config.address, clamp_prefix(config.prefix_len), {}};
  // Without a random source the sequence numbers still differ per tuple and
  // over time; only their secrecy suffers.
  (void)mesh0::random_bytes(ic.isn_key);
  // The constructor is private, so `make_unique` cannot reach it; any-IP is set before the default
  // route is added.
  std::unique_ptr<StackThread> st(new StackThread(std::move(poller), std::move(shared), config, ic));
  st->iface_.set_any_ip(true);
  if (auto r = st->iface_.add_default_route(config.address); !r) return std::unexpected(r.error());
  return st;
}

void StackThread::cycle(Instant now) {
  auto rules_a = map_rules_snapshot(*shared_);
  purge_negative_cache(now);
  intake(now, rules_a);
  check_probes(now);
  poll_interface(now);
  remove_pending();
  // Taken again after the first interface poll, so a rule replacement that landed meanwhile is
  // already seen by accept and service.
  auto rules_b = map_rules_snapshot(*shared_);
  expire_pools(now);
  accept(now, rules_b);
  service(now, rules_b);
  remove_finished();
  poll_interface(now);
}

void StackThread::poll_interface(Instant now) { iface_.poll(now, device_, sockets_); }

void StackThread::remove_pending() {
  // Handles queued for removal are removed only after the cycle's first interface poll.
  for (auto h : pending_removal_) sockets_.remove(h);
  pending_removal_.clear();
}

std::chrono::milliseconds StackThread::wait_time(Instant now) const {
  bool pending = !adm_.pools.empty() || !relays_.empty() || !adm_.probes.empty();
  // Example: with one relay open the wait is 200 ms; if the interface wants a poll in 1.2 ms, ceil
  // makes it 2 ms.
  std::chrono::milliseconds wait = pending ? StackLimits::kWaitBusy : StackLimits::kWaitIdle;
  if (auto d = iface_.poll_delay(now, sockets_))
    wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*d));
  return wait;
}

void StackThread::wait(Instant now) {
  std::array<std::uint64_t, kEventBuffer> events{};
  (void)poller_->wait(wait_time(now), events);  // which socket woke us does not matter
}

void StackThread::stop() {
  // Each relay's LAN leg is shut down, taken off the poller and closed before the list is cleared;
  // the probe and spare legs follow, then the admission tables are reset.
  for (auto& r : relays_) {
    (void)r.upstream.sock.shutdown_both();
    (void)poller_->remove(r.upstream.sock.handle());
    r.upstream.sock.close();
  }
  relays_.clear();
  log::info(kStackLog, "映射协议栈已停");
  for (auto& [key, probe] : adm_.probes) close_lan(probe.leg);
  for (auto& [key, legs] : adm_.spare_upstreams)
    for (auto& leg : legs) close_lan(leg);
  adm_ = Admission{};
}

void stack_run(std::shared_ptr<platform::Poller> poller, std::shared_ptr<StackShared> shared, StackConfig config,
               StackClock clock) {
  // An empty clock falls back to the engine's clock.
  if (!clock) clock = mesh0::clock_now;
  auto st = StackThread::create(poller, shared, config);
  if (!st) {
    log::error(kStackLog, fmt::format("映射协议栈:装默认路由失败:{},整机映射将不可用", st.error()));
    return;
  }
  log::info(kStackLog, fmt::format("映射协议栈已起:接口地址 {}/{},MTU {}", mesh0::ipv4_text(config.address),
                                   config.prefix_len, config.mtu));
  try {
    while (!shared->stop.load()) {
      (*st)->cycle(clock());
      (*st)->wait(clock());
    }
    (*st)->stop();
  } catch (const std::exception& e) {
    // Only an allocation can fail here; the thread ends rather than the process.
    log::error(kStackLog, fmt::format("映射协议栈异常结束:{}", e.what()));
  }
}

}  // namespace qf::client
