/*
 * Starts a tunnel for the page's connect command. connect_blocking holds the tunnel's op lock
 * throughout, refuses while a tunnel thread is alive, and marks connecting. It then fetches the
 * controller's parameters, records the gateway label and a fresh stop handle, and hands the built
 * TunnelArgs to a thread running tunnel_thread. That thread waits out the start delay, runs the
 * tunnel and reports its end to the page. When the tunnel comes up, its callback links the mapping
 * stack into the Tunnel and starts the reconciler.
 */
#include "client/desktop/core/connect.hpp"

#include "client/desktop/core/panic_text.hpp"
#include "mesh0/log.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace qf::desktop {
namespace {

constexpr std::string_view kTarget = "qfc_desktop";

// Clears `connecting` on every way out of a connect, before `op` is let go.
struct ConnectingFlag {
  std::atomic<bool>& flag;
  ~ConnectingFlag() { flag.store(false); }
};

client::TunnelUpCallback tunnel_up_callback(std::vector<client::MapEntry> maps, std::shared_ptr<Tunnel> tunnel,
                                            mesh0::StopFlag stop, std::shared_ptr<const DesktopServices> services) {
  return client::TunnelUpCallback(
      [maps = std::move(maps), tunnel = std::move(tunnel), stop = std::move(stop), services = std::move(services)](
          std::string, std::shared_ptr<client::StackShared> stack) mutable -> std::optional<std::thread> {
        // The maps from the controller's reply seed the reconciler. The MapsLink stored next lets
        // status read this stack, and the thread returned is the reconciler's.
        auto sync = services->maps_sync_prepare(stack, std::move(maps), map_target_validator(services), stop);
        slot_set(tunnel->maps, MapsLink{stack, sync.kick});
        return sync.start();
      });
}

}  // namespace

std::string tunnel_spawn_error(std::string_view system_error) { return fmt::format("起隧道线程失败:{}", system_error); }

TargetCheck map_target_validator(std::shared_ptr<const DesktopServices> services) {
  return [services = std::move(services)](const platform::Ipv4Bytes& a) { return services->map_target_check_saved(a); };
}

std::expected<void, std::string> tunnel_thread(TunnelWork work, const DesktopServices& services) {
  // The delay runs as delay_secs × 5 steps of 200 ms, so a delay of 15 gives 75 checks, about 15
  // s. A set stop only cuts the wait short; tunnel_run is still called.
  for (std::uint64_t i = 0; i < work.delay_secs * 5; ++i) {
    if (client::stop_handle_is_set(work.args.stop)) break;
    std::this_thread::sleep_for(kStartDelayStep);
  }
  std::expected<void, std::string> result;
  try {
    result = services.tunnel_run(std::move(work.args));
  } catch (...) {
    result = std::unexpected(fmt::format("隧道线程崩溃:{}", panic_text(std::current_exception())));
  }
  if (!result) log::error(kTarget, fmt::format("隧道退出:{}", result.error()));
  try {
    // An empty payload reports a clean end; a failed emit is ignored.
    work.app->emit(kTunnelExitedEvent, result ? std::string() : result.error());
  } catch (...) {
  }
  return result;
}

std::expected<Json, std::string> connect_blocking(std::shared_ptr<AppHandle> app, std::shared_ptr<Tunnel> tunnel,
                                                  const std::shared_ptr<const DesktopServices>& services,
                                                  std::int32_t member_id, bool full_tunnel) {
  Tunnel& t = *tunnel;
  const DesktopServices& s = *services;
  std::lock_guard op(t.op);
  tunnel_reap(t, s);
  if (tunnel_alive(t)) {
    // tearing_down picks between the two refusals.
    return std::unexpected(std::string(t.flags.tearing_down.load() ? kStillTearingDown : kAlreadyConnected));
  }
  t.flags.connecting.store(true);
  // Declared after op, so its destructor runs before the lock is released, on success and on every
  // early return.
  ConnectingFlag connecting{t.flags.connecting};

  if (auto pre = s.tunnel_preflight(); !pre) return std::unexpected(pre.error());
  auto state = s.state_load();
  if (!state) return std::unexpected(state.error());
  auto outcome = s.client_connect(*state, member_id);
  if (!outcome) return std::unexpected(outcome.error());
  const client::ConnectParams& params = outcome->params;

  // The slots change only once the controller has returned parameters; an earlier failure leaves
  // them as they were.
  slot_set(t.last_error, std::nullopt);
  slot_set(t.gateway, fmt::format("{}({})", params.gateway.node_name, params.gateway.endpoint));
  auto stop = s.stop_handle_new();
  if (!stop) return std::unexpected(stop.error());
  slot_set(t.stop, *stop);
  t.flags.tearing_down.store(false);

  client::TunnelArgs args;
  args.config_path = outcome->config_path;
  args.routes = params.routes;
  // Full tunnel needs both the page's request and params.full_tunnel.
  if (full_tunnel && params.full_tunnel) {
    args.full_tunnel = client::FullTunnelSpec{params.gateway.endpoint, params.gateway.endpoint_v6, params.dns};
  }
  args.stop = *stop;
  args.on_up = tunnel_up_callback(params.maps, tunnel, stop->flag, services);
  // The gateway's hint is capped: a hint of 40 s gives 15.
  std::uint64_t delay = std::min(params.gateway_ready_hint_secs, kMaxStartDelaySecs);

  TunnelWork work{app, std::move(args), delay};
  auto thread = tunnel_thread_start(s, std::string(kTunnelThreadName), [work = std::move(work), services]() mutable {
    return tunnel_thread(std::move(work), *services);
  });
  if (!thread) return std::unexpected(tunnel_spawn_error(thread.error()));
  slot_set(t.thread, std::move(*thread));

  return Json{{"ok", true},
              {"gateway", params.gateway.node_name},
              {"tunnel_ip", params.tunnel_ip},
              {"routes", params.routes},
              {"wait", delay}};
}

}  // namespace qf::desktop
