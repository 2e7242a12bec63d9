/*
 * Carries packets and rules between the engine and the mapping stack thread through the locked
 * StackShared state. The engine asks StackHook whether a destination is mapped, pushes TCP packets
 * into `inbound` and drains `outbound`. The stack's StackDevice reads `admitted`, writes
 * `outbound` and signals the engine's wake event. Rule replacement, stopping and setting the
 * engine's wake event go through free functions that lock the same state and wake the stack
 * thread.
 */
#include "client/maps/stack_shared.hpp"

namespace qf::client {

bool StackHook::local_stack_matches(std::uint32_t dst) {
  bool hit = false;
  shared_->rules.with_shared([&](const std::vector<MapRule>& rules) {
    for (const auto& r : rules) {
      // The first rule that holds ends the scan; `return` only leaves the lambda.
      if (map_rule_holds(r, dst)) {
        hit = true;
        return;
      }
    }
  });
  return hit;
}

void StackHook::local_stack_deliver(std::span<const std::uint8_t> packet) {
  // Byte 9 is the IPv4 protocol field and 6 is TCP; a packet shorter than 10 bytes is counted as
  // non-TCP too.
  if (packet.size() < 10 || packet[9] != 6) {
    shared_->stats->non_tcp_dropped.fetch_add(1);
    return;
  }
  bool queued = false;
  bool broken = !shared_->inbound.with([&](std::deque<Packet>& q) {
    // On a full queue the packet is dropped without being counted and, unless `with` returned
    // false, without a wake.
    if (q.size() >= kMapQueueLimit) return;
    q.emplace_back(packet.begin(), packet.end());
    queued = true;
  });
  if (queued || broken) shared_->wake();
}

std::optional<Packet> StackHook::local_stack_poll_outbound() {
  std::optional<Packet> p;
  shared_->outbound.with([&](std::deque<Packet>& q) {
    if (q.empty()) return;
    p = std::move(q.front());
    q.pop_front();
  });
  return p;
}

void stack_set_engine_wake(StackHook& hook, mesh0::WakeEvent wake) {
  hook.shared()->engine_wake.with([&](std::optional<mesh0::WakeEvent>& held) { held = std::move(wake); });
}

void stack_stop(StackHook& hook) {
  hook.shared()->stop.store(true);
  hook.shared()->wake();
}

std::vector<MapRule> map_rules_snapshot(const StackHook& hook) { return map_rules_snapshot(*hook.shared()); }

std::vector<MapRule> map_rules_snapshot(const StackShared& shared) {
  std::vector<MapRule> copy;
  shared.rules.with_shared([&](const std::vector<MapRule>& rules) { copy = rules; });
  return copy;
}

void map_rules_replace(StackHook& hook, std::vector<MapRule> rules) {
  // After the swap `rules` holds the old list, which is destroyed when this function returns,
  // outside the lock; the wake lets the stack thread's next cycle snapshot the new list.
  hook.shared()->rules.with([&](std::vector<MapRule>& live) { live.swap(rules); });
  hook.shared()->wake();
}

std::optional<tcpip::Packet> StackDevice::receive() {
  std::optional<tcpip::Packet> p;
  shared_->admitted.with([&](std::deque<Packet>& q) {
    if (q.empty()) return;
    p = std::move(q.front());
    q.pop_front();
  });
  return p;
}

void StackDevice::transmit(std::size_t length, tcpip::FillStep fill) {
  Packet p(length, 0);
  // `fill` writes into a zero-filled buffer of exactly `length` bytes; once the queue holds 1024
  // packets, new ones are dropped.
  fill(p);
  shared_->outbound.with([&](std::deque<Packet>& q) {
    if (q.size() < kMapQueueLimit) q.push_back(std::move(p));
  });
  // The engine is signalled whether the packet was queued or dropped.
  shared_->engine_wake.with([](std::optional<mesh0::WakeEvent>& wake) {
    if (wake && *wake) mesh0::wake_event_set(*wake);
  });
}

}  // namespace qf::client
