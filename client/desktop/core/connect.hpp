#pragma once
// Bringing a tunnel up from the page's connect command: the checks, the
// controller's connection parameters, the gateway label and stop handle,
// and the tunnel thread "qfc-tunnel" with its start delay, its run and its
// report to the page; the tunnel-up callback that links the mapping stack
// and starts the mapping reconciler.

#include "client/desktop/core/app_handle.hpp"
#include "client/desktop/core/services.hpp"
#include "client/desktop/core/tunnel.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace qf::desktop {

inline constexpr std::string_view kTunnelThreadName = "qfc-tunnel";
// The longest start delay the gateway's hint can ask for.
inline constexpr std::uint64_t kMaxStartDelaySecs = 15;
// The step of the start delay.
inline constexpr std::chrono::milliseconds kStartDelayStep{200};

inline constexpr std::string_view kStillTearingDown = "上一次连接还在断开中,请稍等";
inline constexpr std::string_view kAlreadyConnected = "已经连着了,先断开";

// The reply object, or the text of the first failure.
std::expected<Json, std::string> connect_blocking(std::shared_ptr<AppHandle> app, std::shared_ptr<Tunnel> tunnel,
                                                  const std::shared_ptr<const DesktopServices>& services,
                                                  std::int32_t member_id, bool full_tunnel);

// What the tunnel thread owns.
struct TunnelWork {
  std::shared_ptr<AppHandle> app;
  client::TunnelArgs args;
  std::uint64_t delay_secs = 0;
};

// The body of "qfc-tunnel": the start delay, the run, the error line and
// the page event.
std::expected<void, std::string> tunnel_thread(TunnelWork work, const DesktopServices& services);

// The reconciler's target check: the saved connection's check of one
// address.
TargetCheck map_target_validator(std::shared_ptr<const DesktopServices> services);

// "起隧道线程失败:{}"
std::string tunnel_spawn_error(std::string_view system_error);

}  // namespace qf::desktop
