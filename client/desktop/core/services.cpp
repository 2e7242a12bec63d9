/*
 * Fills the DesktopServices table with the real client, tunnel, autostart, log and thread calls,
 * each entry a lambda that forwards to its call. It also holds the helpers those entries need: the
 * target check against saved routes, the named thread start, the preparation of a mapping
 * reconciler and the status view of a mapping stack. real_services builds the table, and the core
 * then reaches the system only through it.
 */
#include "client/desktop/core/services.hpp"

#include "client/core/api_client.hpp"
#include "client/desktop/core/log_sink.hpp"
#include "client/maps/map_rejects.hpp"
#include "client/ops/autostart.hpp"
#include "client/ops/map_ops.hpp"
#include "client/files/state_dir.hpp"
#include "client/tunnel/admin.hpp"
#include "client/tunnel/ip_addr.hpp"
#include "client/tunnel/map_target.hpp"
#include "client/tunnel/preflight.hpp"
#include "client/run/tunnel_run.hpp"
#include "mesh0/base/ipv4_text.hpp"
#include "platform/thread_name.hpp"

#include <fmt/format.h>

#include <system_error>

namespace qf::desktop {
namespace {

// The boot task's name as the task scheduler shows it.
constexpr std::string_view kAutostartTaskName = "Quillfern Mesh AutoConnect";

// Loads the state on every call and returns its error text as the refusal. The tunnel range joins
// the check only when the last routes record a tunnel.
std::expected<void, std::string> target_check_saved(const platform::Ipv4Bytes& target) {
  auto state = client::state_load();
  if (!state) return std::unexpected(state.error());
  auto last = client::last_routes(*state);
  std::optional<client::TunnelRange> range;
  if (last.tunnel) {
    range = client::TunnelRange{client::ipv4_bytes(last.tunnel->first), last.tunnel->second};
  }
  return client::map_target_check(target, last.routes, range);
}

// The thread sets its own name before the body runs. A failure to create the thread comes back as
// the system_error's message, and anything the body throws is swallowed.
std::expected<std::thread, std::string> spawn_named(std::string name, ThreadBody body) {
  try {
    return std::thread([name = std::move(name), body = std::move(body)]() mutable {
      platform::set_current_thread_name(name);
      try {
        body();
      } catch (...) {
        // The bodies guard themselves; nothing may leave a thread.
      }
    });
  } catch (const std::system_error& e) {
    return std::unexpected(e.code().message());
  }
}

// The refused mappings as the status shows them: [{error, id}].
Json map_rejects_json() {
  // Each reject becomes one object in the array, in snapshot order.
  Json out = Json::array();
  for (const auto& r : client::map_rejects_snapshot()) out.push_back(Json{{"error", r.error}, {"id", r.id}});
  return out;
}

}  // namespace

MapsSyncStart maps_sync_prepare_real(std::shared_ptr<client::StackShared> stack, std::vector<client::MapEntry> initial,
                                     TargetCheck check, mesh0::StopFlag stop, client::MapsTiming timing) {
  // The kick and start closures share this MapsKick, so kick() wakes the reconciler that start()
  // launches.
  auto kick = std::make_shared<client::MapsKick>();
  client::MapCheck map_check;
  // With no check given, map_check stays empty. Otherwise it converts the 32-bit address to bytes
  // before asking check.
  if (check) {
    map_check = [check = std::move(check)](std::uint32_t a) { return check(client::ipv4_bytes(a)); };
  }
  MapsSyncStart out;
  out.kick = [kick] { client::maps_kick(*kick); };
  // The closure is mutable and moves initial, map_check and stop out when it runs, which is why
  // start is called once.
  out.start = [hook = std::make_shared<client::StackHook>(std::move(stack)), initial = std::move(initial),
               map_check = std::move(map_check), stop = std::move(stop), kick, timing]() mutable {
    return std::optional<std::thread>(
        client::maps_sync_start(hook, std::move(initial), std::move(map_check), std::move(stop), kick, {}, timing));
  };
  return out;
}

// For call "x" this gives the same sentence in both languages, each naming "x".
std::string not_in_build_text(std::string_view call) {
  return fmt::format("本构建还没有 {} / {} is not available in this build", call, call);
}

MapStatusView map_status_from(const std::shared_ptr<client::StackShared>& stack, const Json& rejected) {
  MapStatusView view;
  // A null stack gives an empty maps array and an empty map_stats object.
  if (!stack) return view;
  client::StackHook hook(stack);
  for (const auto& r : client::map_rules_snapshot(hook)) {
    view.maps.push_back(Json{{"id", r.id},
                             {"mesh_addr", mesh0::ipv4_text(r.mesh_addr)},
                             {"lan_addr", mesh0::ipv4_text(r.lan_addr)},
                             {"prefix_len", r.prefix_len},
                             {"addr_count", std::uint64_t{1} << (32 - r.prefix_len)}});
  }
  const auto& s = *stack->stats;
  // Each counter is loaded on its own, so the values need not all come from the same instant.
  view.map_stats = Json{
      {"accepted", s.accepted.load()}, {"active", s.active.load()},       {"failed", s.failed.load()},
      {"bytes_in", s.bytes_in.load()}, {"bytes_out", s.bytes_out.load()}, {"non_tcp_dropped", s.non_tcp_dropped.load()},
      {"rejected", rejected}};
  return view;
}

DesktopServices real_services() {
  DesktopServices s;
  s.state_dir = [] { return client::state_dir(); };
  s.state_load = [] { return client::state_load(); };
  s.server_url_normalize = [](std::string_view t) { return client::server_url_normalize(t); };
  s.probe_cert_fingerprint = [](std::string_view url) { return client::probe_cert_fingerprint(url); };
  s.device_name_default = [] { return client::device_name_default(); };
  s.client_login = [](const client::LoginRequest& r) { return client::client_login(r); };
  s.client_logout = [](client::State& st) { return client::client_logout(st); };
  s.client_exits = [](const client::State& st) { return client::client_exits(st); };
  s.client_connect = [](client::State& st, std::int32_t member) { return client::client_connect(st, member); };
  s.client_disconnect = [](client::State& st) { return client::client_disconnect(st); };
  s.client_maps_list = [](const client::State& st) { return client::client_maps_list(st); };
  s.client_map_add = [](const client::State& st, const std::string& target, const std::string& mesh_addr,
                        std::int64_t ttl_secs, const std::string& note) {
    return client::client_map_add(st, target, mesh_addr, ttl_secs, note);
  };
  s.client_map_del = [](const client::State& st, std::int32_t id) { return client::client_map_del(st, id); };
  s.map_target_check_saved = target_check_saved;
  s.is_admin = [] { return client::is_admin(); };
  s.require_admin = [] { return client::require_admin(); };
  s.tunnel_preflight = [] { return client::tunnel_preflight(); };
  s.stop_handle_new = [] { return client::stop_handle_new(); };
  s.tunnel_run = [](client::TunnelArgs args) { return client::tunnel_run(std::move(args)); };
  s.maps_sync_prepare = [](std::shared_ptr<client::StackShared> stack, std::vector<client::MapEntry> initial,
                           TargetCheck check, mesh0::StopFlag stop) {
    // Passes default MapsTiming; tests call maps_sync_prepare_real directly with their own timing.
    return maps_sync_prepare_real(std::move(stack), std::move(initial), std::move(check), std::move(stop), {});
  };
  s.map_status_snapshot = [](const std::shared_ptr<client::StackShared>& stack) {
    return map_status_from(stack, map_rejects_json());
  };
  s.autostart_task_query = [] {
    auto q = client::autostart_task_query();
    // Copies the query's fields into the core's AutostartStatus, field by field.
    return AutostartStatus{q.supported, q.enabled, q.member_id, q.full_tunnel, q.detail};
  };
  s.autostart_task_install = [](std::int32_t member, bool full) {
    return client::autostart_task_install(member, full);
  };
  s.autostart_task_remove = [] { client::autostart_task_remove(); };
  // Reads the ring of the process-wide log sink, which is nothing when its lock is broken.
  s.log_lines = [] { return log_sink().ring_copy(); };
  s.spawn_thread = spawn_named;
  return s;
}

}  // namespace qf::desktop
