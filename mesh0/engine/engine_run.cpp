// The run loop: turns, timers, the status file, and bounded waits.
#include "mesh0/log.hpp"
#include "mesh0/engine/engine_relay.hpp"
#include "mesh0/engine/engine_reload.hpp"
#include "mesh0/engine/engine_status.hpp"

#include <fmt/format.h>

namespace qf::mesh0 {
namespace {

// Gives 0 when b is not after a, so a clock that steps back adds nothing.
std::uint64_t ns_between(Instant a, Instant b) {
  return b > a ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count()) : 0;
}

// last_status stays empty until the first status write, so the first periodic call writes at once.
// turn_mark is the end of the previous turn, the start of the next total_ns interval.
struct LoopTimers {
  std::optional<Instant> last_status;
  Instant turn_mark;
  ReloadClock reload;
};

// The configuration check every 2 s; true when the engine has to end.
bool reload_due(Engine& e, LoopTimers& t) {
  Instant now = clock_now();
  return t.reload.due(now) && reload_check(e, now);
}

void periodic(Engine& e, LoopTimers& t) {
  Instant now = clock_now();
  if (e.compress.learner && e.lane_index == 0) {
    // The wall clock in seconds is passed as 0 when it reads at or before the epoch.
    const auto unix =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    // Reports go beside the status file, into the folder it is written to.
    const platform::Folder none;
    const platform::Folder* home = status_folder_ready(e.status_folder, e.status_dir);
    learn_report_if_due(*e.compress.learner, e.node_id, home ? *home : none, now,
                        unix.count() > 0 ? std::uint64_t(unix.count()) : 0);
  }
  // The status file is written at most once per 5 s. Only lane 0 writes, but every lane moves
  // last_status.
  if (t.last_status && now - *t.last_status < std::chrono::seconds(5)) return;
  if (e.lane_index == 0) status_file_write(e.status_folder, e.status_dir, status_serialise(status_snapshot(e, now)));
  t.last_status = clock_now();
}

}  // namespace

bool ReloadClock::due(Instant now) {
  // last advances only when a check is due, so checks stay kReloadCheckMs apart.
  if (now - last < std::chrono::milliseconds(kReloadCheckMs)) return false;
  last = now;
  return true;
}

std::uint32_t wait_ceiling_ms(std::uint64_t keepalive_ms) {
  // Half the keepalive, held within 100 to 5000 ms; for example, 25000 gives 5000 and 150 gives
  // 100.
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(keepalive_ms / 2, 100, 5000));
}

std::expected<void, std::string> engine_run(Engine& e, const StopFlag& stop, const WakeEvent& wake) {
  auto tun_wait = e.tun->read_wait();
  if (!tun_wait) return std::unexpected(fmt::format("取 wintun 读事件失败:{}", tun_wait.error()));
  platform::WaitHandle handles[4] = {*tun_wait, obfs_read_wait(e.transport.obfs), {}, {}};
  std::size_t count = 2;
  const std::size_t wake_index = count;
  if (wake) handles[count++] = wake->wait_handle();
  // packets that arrived over QUIC legs end the wait too
  const auto quic_ready = e.quic ? e.quic->shared->rx_ready : nullptr;
  const std::size_t quic_index = count;
  if (quic_ready) handles[count++] = quic_ready->wait_handle();
  StepScratch scratch;
  std::uint32_t ceiling = wait_ceiling_ms(e.transport.keepalive_ms);
  // With a configuration file, no wait is longer than the reload period.
  if (e.config_path) ceiling = std::min<std::uint32_t>(ceiling, kReloadCheckMs);
  const Instant start = clock_now();
  LoopTimers timers{std::nullopt, start, ReloadClock{start}};
  log::info(kEngineTarget, "mesh0 引擎启动",
            {{"interface", e.interface}, {"port", e.listen_port}, {"peers", e.peers.size()}});
  for (;;) {
    if (stop && stop->load()) {
      log::info(kEngineTarget, "mesh0 引擎已停止");
      return {};
    }
    Instant now = clock_now();
    StepCounts c = engine_step(e, now, scratch);
    Instant done = clock_now();
    e.busy_ns = sat_add(e.busy_ns, ns_between(now, done));
    e.total_ns = sat_add(e.total_ns, ns_between(timers.turn_mark, done));
    timers.turn_mark = done;
    periodic(e, timers);
    if (reload_due(e, timers)) return {};
    // A turn that moved packets runs again at once without waiting.
    if (c.outbound || c.inbound) continue;
    std::uint32_t wait = timer_wait_ms(e, ceiling, clock_ms(clock_now()));
    auto w = platform::wait_any(std::span(handles, count), wait);
    if (w.failed())
      return std::unexpected(fmt::format("WaitForMultipleObjects 失败:{}", platform::sys_error_text(w.error)));
    // The wake and QUIC events are reset only when they were the ones that ended the wait.
    if (w.ready() && wake && w.index == wake_index) wake->reset();
    if (w.ready() && quic_ready && w.index == quic_index) quic_ready->reset();
  }
}

}  // namespace qf::mesh0
