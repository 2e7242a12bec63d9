/*
 * Turns the controller's mapping entries into live stack rules and published rejects, and runs the
 * reconciler loop around that. maps_sync_run applies the initial list once, then alternates
 * maps_wait with a fetch; a fetched list goes through maps_apply, while a failed fetch leaves the
 * rules as they are. Kicks and waits share the MapsKick mutex and condition variable, and the stop
 * flag is polled. On a stop, or an exception caught in the thread, the live rules are emptied.
 */
#include "client/maps/maps_sync.hpp"

#include "mesh0/base/text.hpp"
#include "mesh0/base/ipv4_text.hpp"
#include "mesh0/log.hpp"
#include "platform/thread_name.hpp"

#include <fmt/format.h>

#include <stdexcept>
#include <system_error>

namespace qf::client {

namespace {

constexpr std::string_view kLog = "qf_client::maps";

struct Candidate {
  std::uint32_t mesh = 0;
  std::uint32_t lan = 0;
  std::uint8_t prefix = 0;
};

// Both addresses are trimmed and parsed; an unparsable address or a prefix outside 1 to 32 yields
// nothing, which maps_apply turns into a reject.
std::optional<Candidate> read_entry(const MapEntry& e) {
  auto mesh = mesh0::ipv4_parse(mesh0::trim(e.mesh_addr));
  auto lan = mesh0::ipv4_parse(mesh0::trim(e.lan_addr));
  if (!mesh || !lan || e.prefix_len < 1 || e.prefix_len > 32) return std::nullopt;
  return Candidate{*mesh, *lan, static_cast<std::uint8_t>(e.prefix_len)};
}

// Skips invalid entries as maps_apply does and compares the rest in order. For example, entries
// [A, bad, B] equal live [A, B], but not [B, A] or [A, B, C].
bool same_rules(const std::vector<MapRule>& live, const std::vector<MapEntry>& entries) {
  std::size_t i = 0;
  for (const auto& e : entries) {
    auto c = read_entry(e);
    if (!c) continue;
    if (i >= live.size()) return false;
    const auto& r = live[i++];
    if (r.id != e.id || r.prefix_len != c->prefix || r.mesh_addr != c->mesh || r.lan_addr != c->lan) return false;
  }
  return i == live.size();
}

// The first address of the LAN range the check refuses, with its reason.
std::optional<std::string> check_range(const MapCheck& check, const Candidate& c) {
  std::uint32_t last = c.lan | ~map_prefix_mask(c.prefix);
  for (std::uint32_t a : {c.lan, last}) {
    if (auto r = check(a); !r) return fmt::format("{}:{}", mesh0::ipv4_text(a), r.error());
    // When lan already equals last, as for /32, this stops the same address from being checked
    // twice.
    if (a == last) break;
  }
  return std::nullopt;
}

}  // namespace

void maps_apply(StackHook& stack, const std::vector<MapEntry>& entries, const MapCheck& check, bool initial) {
  // Outside the initial apply, an unchanged list also leaves the rejects and the log untouched.
  if (!initial && same_rules(map_rules_snapshot(stack), entries)) return;
  std::vector<MapRule> rules;
  std::vector<MapReject> refused;
  for (const auto& e : entries) {
    auto c = read_entry(e);
    if (!c) {
      std::string why = fmt::format("地址非法({} / {})", e.mesh_addr, e.lan_addr);
      log::warn(kLog, fmt::format("临时映射 #{}:{},跳过", e.id, why));
      refused.push_back({e.id, std::move(why)});
      continue;
    }
    if (check) {
      if (auto why = check_range(check, *c)) {
        log::warn(kLog, fmt::format("临时映射 #{} 目标复核不通过:{};不生效", e.id, *why));
        refused.push_back({e.id, std::move(*why)});
        continue;
      }
    }
    rules.push_back({e.id, c->mesh, c->lan, c->prefix});
  }
  std::string suffix = refused.empty() ? "" : fmt::format(",{} 条被拒", refused.size());
  log::info(kLog, fmt::format("临时映射对账:生效 {} 条{}", rules.size(), suffix));
  for (const auto& r : rules) {
    log::info(kLog, fmt::format("  #{} {}/{} → {}/{}", r.id, mesh0::ipv4_text(r.mesh_addr), r.prefix_len,
                                mesh0::ipv4_text(r.lan_addr), r.prefix_len));
  }
  // Both lists are replaced whole, so an earlier reject disappears once its entry becomes valid or
  // leaves the list.
  map_rejects_replace(std::move(refused));
  map_rules_replace(stack, std::move(rules));
}

void maps_kick(MapsKick& kick) {
  {
    std::lock_guard lock(kick.mu);
    kick.kicked = true;
  }
  kick.cv.notify_all();
}

void maps_wait(MapsKick& kick, std::chrono::milliseconds duration, const std::atomic<bool>& stop,
               std::chrono::milliseconds stop_poll) {
  // The deadline is fixed once, so a wakeup for the stop poll, or a spurious one, never lengthens
  // the total wait.
  auto deadline = std::chrono::steady_clock::now() + duration;
  std::unique_lock lock(kick.mu);
  for (;;) {
    if (kick.kicked) {
      kick.kicked = false;
      return;
    }
    if (stop.load()) {
      kick.kicked = false;
      return;
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return;
    // The stop flag is set without a notify, so it is polled.
    kick.cv.wait_for(lock, std::min<std::chrono::steady_clock::duration>(deadline - now, stop_poll));
  }
}

void maps_sync_run(MapsSync sync) {
  if (!sync.fetch) sync.fetch = maps_fetch_controller;
  // Applied with initial set, so the list is applied even when it matches the live rules.
  maps_apply(*sync.stack, sync.initial, sync.check, true);
  std::uint32_t failures = 0;
  for (;;) {
    if (sync.stop->load()) break;
    // The interval is chosen from the rules live before the wait: by default 15 s with rules and
    // 60 s without.
    bool live = !map_rules_snapshot(*sync.stack).empty();
    maps_wait(*sync.kick, live ? sync.timing.with_rules : sync.timing.without_rules, *sync.stop, sync.timing.stop_poll);
    if (sync.stop->load()) break;
    auto fetched = sync.fetch();
    if (fetched) {
      failures = 0;
      maps_apply(*sync.stack, *fetched, sync.check, false);
      continue;
    }
    ++failures;
    // Warns on the 1st failure and on every 20th after it (20, 40, …); a successful fetch resets
    // the count.
    if (failures == 1 || failures % 20 == 0)
      log::warn(kLog, fmt::format("拉取临时映射清单失败({} 次):{};维持现状", failures, fetched.error()));
  }
  // The loop is left only on a stop, and the live rules are emptied on the way out.
  map_rules_replace(*sync.stack, {});
  log::info(kLog, "临时映射对账已停");
}

std::thread maps_sync_start(std::shared_ptr<StackHook> stack, std::vector<MapEntry> initial, MapCheck check,
                            mesh0::StopFlag stop, std::shared_ptr<MapsKick> kick, MapsFetch fetch, MapsTiming timing) {
  MapsSync sync{std::move(initial), std::move(stack), std::move(stop), std::move(kick),
                std::move(check),   std::move(fetch), timing};
  try {
    return std::thread([sync = std::move(sync)]() mutable {
      platform::set_current_thread_name("qfc-maps-sync");
      // Nothing may leave the thread: a fault in a fetch or an apply ends
      // the reconciler with the rules emptied, as a stop would.
      std::shared_ptr<StackHook> hook = sync.stack;
      try {
        maps_sync_run(std::move(sync));
      } catch (const std::exception& e) {
        log::error(kLog, fmt::format("临时映射对账异常结束:{}", e.what()));
        map_rules_replace(*hook, {});
      } catch (...) {
        log::error(kLog, "临时映射对账异常结束");
        map_rules_replace(*hook, {});
      }
    });
  } catch (const std::system_error& e) {
    throw std::runtime_error(fmt::format("起映射对账线程失败: {}", e.what()));
  }
}

}  // namespace qf::client
