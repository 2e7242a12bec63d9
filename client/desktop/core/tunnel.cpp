/*
 * Tracks the desktop's single tunnel thread and the handles around it. tunnel_thread_start shares
 * a ThreadEnd between the thread and its handle. tunnel_alive reads that handle's done flag.
 * tunnel_reap takes a finished thread out, records how it ended and drops the stop handle and
 * mapping link. tunnel_disconnect holds `op`, signals the stop handle and polls until the thread
 * ends; a controller disconnect it could not wait for is left in disconnect_owed for a later reap.
 */
#include "client/desktop/core/tunnel.hpp"

#include "client/files/state_dir.hpp"
#include "mesh0/log.hpp"

#include <fmt/format.h>

namespace qf::desktop {
namespace {

constexpr std::string_view kTarget = "qfc_desktop";

void disconnect_failed(const std::string& error) {
  log::warn(kTarget, fmt::format("通知主控断开失败:{}(网关侧会话会在超时后自行清理)", error));
}

// Sends the controller disconnect that a timed-out tunnel_disconnect left owed. Nothing is sent
// when the state cannot be loaded or the device is not logged in, and a failure is only logged.
void owed_disconnect(const DesktopServices& services) {
  client::StateDirOperation operation;  // the load and the save in one directory
  auto state = services.state_load();
  if (!state || !logged_in(*state)) return;
  if (auto r = services.client_disconnect(*state); !r) disconnect_failed(r.error());
}

}  // namespace

bool logged_in(const client::State& state) { return !state.server.empty() && !state.device_token.empty(); }

std::expected<TunnelThread, std::string> tunnel_thread_start(
    const DesktopServices& services, std::string name,
    std::move_only_function<std::expected<void, std::string>()> body) {
  // Shared by the thread and the returned handle, so the outcome outlives whichever ends first.
  // `result` is written before `done` is stored with release, pairing with the acquire loads in
  // tunnel_alive and tunnel_reap.
  auto end = std::make_shared<ThreadEnd>();
  auto thread = services.spawn_thread(std::move(name), [end, body = std::move(body)]() mutable {
    try {
      end->result = body();
    } catch (...) {
      // An escaped exception leaves `result` empty, which the reap reports as kThreadEscaped.
      end->result.reset();
    }
    end->done.store(true, std::memory_order_release);
  });
  if (!thread) return std::unexpected(thread.error());
  return TunnelThread{std::move(*thread), std::move(end)};
}

bool tunnel_alive(Tunnel& t) {
  return slot_use(t.thread, [](std::optional<TunnelThread>& th) {
    return th.has_value() && !th->end->done.load(std::memory_order_acquire);
  });
}

bool tunnel_reap(Tunnel& t, const DesktopServices& services) {
  // Tested and taken under one lock, so a thread stored by a connect in
  // between is never taken.
  auto taken = slot_use(t.thread, [](std::optional<TunnelThread>& th) -> std::optional<TunnelThread> {
    if (!th || !th->end->done.load(std::memory_order_acquire)) return std::nullopt;
    return std::exchange(th, std::nullopt);
  });
  if (!taken) return false;
  // Taken only after `done` was set, so the join waits at most for the thread's last step.
  if (taken->thread.joinable()) taken->thread.join();
  const auto& result = taken->end->result;
  // A clean end leaves last_error as it was.
  if (!result) {
    slot_set(t.last_error, std::string(kThreadEscaped));
  } else if (!*result) {
    slot_set(t.last_error, result->error());
  }
  slot_use(t.stop, [](std::optional<client::StopHandle>& h) { h.reset(); });
  slot_use(t.maps, [](std::optional<MapsLink>& m) { m.reset(); });
  t.flags.tearing_down.store(false);
  // exchange clears the flag as it reads it, so two reaps never both send the owed disconnect.
  if (t.disconnect_owed.exchange(false)) owed_disconnect(services);
  return true;
}

bool tunnel_reap_unless_busy(Tunnel& t, const DesktopServices& services) {
  std::unique_lock op(t.op, std::try_to_lock);
  return op.owns_lock() && tunnel_reap(t, services);
}

std::expected<bool, std::string> tunnel_disconnect(Tunnel& t, const DesktopServices& services,
                                                   std::chrono::milliseconds timeout) {
  std::lock_guard op(t.op);
  if (!tunnel_alive(t)) {
    tunnel_reap(t, services);
    return true;
  }
  slot_use(t.stop, [](std::optional<client::StopHandle>& h) {
    if (h) client::stop_handle_signal(*h);
  });
  t.flags.tearing_down.store(true);
  // For example, a 15 s timeout with the 100 ms kDisconnectPoll step gives about 150 checks before
  // giving up.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (tunnel_alive(t)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      // The thread outlives the wait, so the controller disconnect goes to whichever reap later
      // collects it.
      t.disconnect_owed.store(true);
      return false;
    }
    std::this_thread::sleep_for(kDisconnectPoll);
  }
  tunnel_reap(t, services);
  client::StateDirOperation operation;  // the load and the save in one directory
  auto state = services.state_load();
  if (!state) return std::unexpected(state.error());
  if (logged_in(*state)) {
    if (auto r = services.client_disconnect(*state); !r) disconnect_failed(r.error());
  }
  return true;
}

void maps_changed(Tunnel& t) {
  slot_use(t.maps, [](std::optional<MapsLink>& m) {
    if (m && m->kick) m->kick();
  });
}

std::string_view tunnel_phase(Tunnel& t) {
  // Checked first, so connecting wins even while an older thread is still alive.
  if (t.flags.connecting.load()) return kPhaseConnecting;
  if (tunnel_alive(t)) return t.flags.tearing_down.load() ? kPhaseTearingDown : kPhaseConnected;
  return kPhaseIdle;
}

}  // namespace qf::desktop
