/*
 * Builds and dismantles the state of one tunnel run. branch_start sets up the full tunnel, records
 * what the tunnel owns, starts the DNS takeover and captures IPv6 routes. branch_watchers_start
 * then gives copies of the gateway and owned set to a reconciler thread and, when the takeover is
 * Pending, hands the takeover itself to a DNS watch thread. run_teardown undoes this in a fixed
 * order, with each step isolated so that one failure skips none of the rest. The destructor calls
 * it, so a run left by an exception still joins its threads.
 */
#include "client/run/tunnel_run_state.hpp"

#include "client/dns/dns_probe.hpp"
#include "client/dns/dns_watch.hpp"
#include "client/tunnel/endpoint.hpp"
#include "client/tunnel/full_tunnel.hpp"
#include "client/tunnel/log_target.hpp"
#include "client/tunnel/reconciler.hpp"
#include "mesh0/log.hpp"

#include <fmt/format.h>

#include <exception>
#include <mutex>
#include <utility>

namespace qf::client {
namespace {

// One teardown item; a fault in it is logged and the teardown goes on.
template <typename F>
void item(std::string_view what, F&& f) noexcept {
  // Every exception is caught here, so the noexcept teardown never terminates and the later items
  // still run.
  try {
    f();
  } catch (const std::exception& e) {
    log::warn(kTunnelLog, fmt::format("拆隧道时{}出错:{}", what, e.what()));
  } catch (...) {
    log::warn(kTunnelLog, fmt::format("拆隧道时{}出错", what));
  }
}

// The optional is cleared even when the thread was not joinable, so a second call does nothing.
void join(std::optional<std::thread>& t) {
  if (t && t->joinable()) t->join();
  t.reset();
}

// The DNS takeover of a full tunnel: its status line at INFO when it awaits
// verification, at WARN when DNS stays with the system's resolvers.
void dns_start(RunState& s, const mesh0::NodeConfig& cfg, const FullTunnelSpec& spec, platform::wfp::Engine& filter) {
  DnsSettings settings;
  // An endpoint that gives no address adds nothing to the allow list; neither address is required.
  if (auto v4 = endpoint_ipv4(spec.endpoint)) settings.allow.push_back(*v4);
  if (auto v6 = endpoint_ipv6(spec.endpoint_v6)) settings.allow.push_back(*v6);
  settings.servers = spec.dns;
  settings.adapter = s.adapter;
  settings.vtep_ip = cfg.underlay.vtep_ip;
  settings.if_index = s.target.if_index;
  s.branch.takeover = dns_takeover_start(settings, filter);
  const auto text = dns_takeover_status_text(s.branch.takeover);
  // Only a Pending takeover sets the flag. It is written under the table's mutex because the
  // reconciler and the DNS watch share the same table through the shared_ptr.
  if (s.branch.takeover.state == DnsTakeoverState::Pending) {
    {
      // Until the watch lets it go, no system DNS server is pinned outside.
      std::lock_guard lock(s.host_routes->mutex);
      s.host_routes->dns_taken_over = true;
    }
    log::info(kTunnelLog, text);
  } else {
    log::warn(kTunnelLog, text);
  }
}

}  // namespace

RunState::~RunState() { run_teardown(*this); }

void run_teardown(RunState& s) noexcept {
  // The torn_down flag makes a repeated call, such as the destructor after an explicit teardown,
  // return at once.
  if (s.torn_down) return;
  s.torn_down = true;
  // Stop is signalled first, so threads that watch the stop handle can leave before they are
  // joined below.
  item("发停止信号", [&] { stop_handle_signal(s.stop); });
  // Released here, a takeover still held restores the adapter's DNS.
  item("还原 DNS", [&] { s.branch.takeover = dns_takeover_off(); });
  item("等 DNS 守护线程", [&] { join(s.branch.dns_watch); });
  item("清宿主路由", [&] { host_routes_clear(*s.host_routes); });
  item("停映射协议栈", [&] {
    if (s.stack) stack_stop(*s.stack->hook);
  });
  item("撤 IPv6 路由", [&] { ipv6_release(s.target, s.branch.ipv6_captured); });
  item("释放引擎", [&] { s.engine.reset(); });
  item("等回调线程", [&] { join(s.up_thread); });
  item("等映射协议栈线程", [&] {
    if (s.stack && s.stack->thread.joinable()) s.stack->thread.join();
  });
  item("等网络变化对账线程", [&] { join(s.branch.reconciler); });
  // The disconnection is logged only for a run whose engine actually ran.
  if (s.engine_ran) log::info(kTunnelLog, "隧道已断开");
}

std::expected<void, std::string> branch_start(RunState& s, const mesh0::NodeConfig& cfg,
                                              const std::vector<std::string>& routes, const FullTunnelSpec& spec,
                                              platform::wfp::Engine& filter) {
  auto started = full_tunnel_start(*s.host_routes, cfg.underlay.vtep_ip, cfg.underlay.vtep_prefix_len, routes, spec,
                                   s.branch.dns_bypass, s.target);
  // A start error becomes the run's error. A start that reports the full tunnel disabled leaves
  // the branch in its empty form and still succeeds.
  if (!started) return std::unexpected(started.error());
  if (!started->enabled) return {};
  s.branch.default_gateway = started->gateway;
  s.branch.owned.company_dns = spec.dns;
  // The VTEP address and prefix length are joined as "addr/len" and come first, followed by each
  // company route.
  s.branch.owned.networks.push_back(fmt::format("{}/{}", cfg.underlay.vtep_ip, cfg.underlay.vtep_prefix_len));
  s.branch.owned.networks.insert(s.branch.owned.networks.end(), routes.begin(), routes.end());
  s.branch.owned.adapter = s.adapter;
  // dns_start reads s.adapter and s.target.if_index, so the caller must have set them before this
  // call.
  dns_start(s, cfg, spec, filter);
  s.branch.ipv6_captured = ipv6_capture(s.target);
  return {};
}

std::expected<void, std::string> branch_watchers_start(RunState& s, const ThreadStarter& start) {
  // A reconciler starts only when full_tunnel_start gave a gateway. The lambda captures the stop
  // handle, table pointer, gateway and owned set by value, so it keeps no reference into RunState.
  if (s.branch.default_gateway) {
    auto t = start([stop = s.stop, table = s.host_routes, gateway = *s.branch.default_gateway, owned = s.branch.owned] {
      tunnel_reconciler_run(stop, table, gateway, owned);
    });
    if (!t) return std::unexpected(fmt::format("起网络变化对账线程失败:{}", t.error()));
    s.branch.reconciler.emplace(std::move(*t));
  }
  if (s.branch.takeover.state == DnsTakeoverState::Pending) {
    // The watch becomes the takeover's only owner; the run keeps a Bypass one.
    DnsWatch watch{std::exchange(s.branch.takeover, dns_takeover_off()),
                   s.branch.dns_bypass,
                   s.adapter,
                   controller_probe_host(),
                   s.stop,
                   s.host_routes,
                   s.target.if_index,
                   s.branch.owned};
    auto t = start([watch = std::move(watch)]() mutable { dns_watch_run(std::move(watch)); });
    // When this fails, a reconciler started above stays in s.branch.reconciler and is joined by
    // the teardown.
    if (!t) return std::unexpected(fmt::format("起 DNS 守护线程失败:{}", t.error()));
    s.branch.dns_watch.emplace(std::move(*t));
  }
  return {};
}

}  // namespace qf::client
