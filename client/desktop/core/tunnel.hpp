#pragma once
// The one tunnel of the desktop process, as the page commands, the tray and
// the tunnel thread see it: the running thread, the last error, the gateway
// label, the stop handle and the mapping link, each in a slot of its own;
// the operation lock that serialises connect and disconnect; the phase flags.

#include "client/desktop/core/services.hpp"
#include "client/desktop/core/slot.hpp"

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace qf::desktop {

// How a tunnel thread ended: nothing (clean), an error text, or no result at
// all when a failure escaped the thread body.
struct ThreadEnd {
  std::atomic<bool> done{false};
  std::optional<std::expected<void, std::string>> result;  // written before `done`
};

// The join handle of a tunnel thread.
struct TunnelThread {
  std::thread thread;
  std::shared_ptr<ThreadEnd> end;
};

// Starts `body` on a thread named `name`; what it returns (or an escaped
// failure) is kept for the reap. Error: the system's message.
std::expected<TunnelThread, std::string> tunnel_thread_start(
    const DesktopServices& services, std::string name,
    std::move_only_function<std::expected<void, std::string>()> body);

// The mapping handles of the running tunnel.
struct MapsLink {
  std::shared_ptr<client::StackShared> stack;
  std::function<void()> kick;
};

struct OpFlags {
  std::atomic<bool> connecting{false};
  std::atomic<bool> tearing_down{false};
};

struct Tunnel {
  Slot<std::optional<TunnelThread>> thread;
  Slot<std::optional<std::string>> last_error;
  Slot<std::string> gateway;
  Slot<std::optional<client::StopHandle>> stop;
  Slot<std::optional<MapsLink>> maps;
  std::mutex op;  // guards no data; a failed holder releases it
  OpFlags flags;
  std::atomic<bool> disconnect_owed{false};
};

// How long the tray, disconnect and logout wait for a tunnel thread.
inline constexpr std::chrono::seconds kDisconnectWait{15};
// The step of that wait.
inline constexpr std::chrono::milliseconds kDisconnectPoll{100};

inline constexpr std::string_view kPhaseConnecting = "connecting";
inline constexpr std::string_view kPhaseConnected = "connected";
inline constexpr std::string_view kPhaseTearingDown = "tearing_down";
inline constexpr std::string_view kPhaseIdle = "idle";

inline constexpr std::string_view kThreadEscaped = "隧道线程异常退出";

// True when a tunnel thread is held and has not finished.
bool tunnel_alive(Tunnel& t);

// Collects a finished tunnel thread: its error into `last_error`, the stop
// handle and mapping link dropped, `tearing_down` cleared, an owed
// controller disconnect sent (at most once). True when it collected one.
bool tunnel_reap(Tunnel& t, const DesktopServices& services);

// The reap of a status poll, which holds no `op`: done only while no connect
// or disconnect holds it (never waiting for one: the holder reaps itself).
// A reap beside a connect could take the old thread, then empty the stop
// handle and mapping link the connect had just stored for the new one, and
// that tunnel could never be stopped. False when it collected nothing.
bool tunnel_reap_unless_busy(Tunnel& t, const DesktopServices& services);

// Stops the running tunnel and waits up to `timeout` for its thread: true
// when none runs any more, false when it still runs at the deadline (the
// controller disconnect is then owed), or the state file's error text.
std::expected<bool, std::string> tunnel_disconnect(Tunnel& t, const DesktopServices& services,
                                                   std::chrono::milliseconds timeout);

// Wakes the running tunnel's mapping reconciler; nothing without a tunnel.
void maps_changed(Tunnel& t);

// "connecting", "connected", "tearing_down" or "idle".
std::string_view tunnel_phase(Tunnel& t);

// True when the device is logged in (controller and device token known).
bool logged_in(const client::State& state);

}  // namespace qf::desktop
