#pragma once
// The calls the desktop core makes of the client operations, the controller
// client, the tunnel manager, the mapping threads and the system, gathered in
// one table so that tests can replace any of them. `real_services()` fills
// it with the real calls; an entry whose call this build does not have yet
// fails with a text saying so.

#include "client/core/records.hpp"
#include "client/maps/maps_sync.hpp"
#include "client/maps/stack_shared.hpp"
#include "client/ops/device_ops.hpp"
#include "client/ops/login.hpp"
#include "client/files/state.hpp"
#include "client/tunnel/stop_handle.hpp"
#include "client/tunnel/tunnel_args.hpp"
#include "platform/sockaddr.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qf::desktop {

using client::Json;

// The boot-time auto-connect task as the task scheduler holds it.
struct AutostartStatus {
  bool supported = true;
  bool enabled = false;
  std::int32_t member_id = 0;
  bool full_tunnel = false;
  std::string detail;
};

// The check of a mapping's LAN address: nothing when it may be targeted,
// else the refusal text.
using TargetCheck = std::function<std::expected<void, std::string>(const platform::Ipv4Bytes&)>;

// A mapping reconciler made ready for one tunnel: `kick` wakes it, `start`
// starts its thread (and is called once).
struct MapsSyncStart {
  std::function<void()> kick;
  std::move_only_function<std::optional<std::thread>()> start;
};

// The live rules and counters of a mapping stack, as the status shows them.
struct MapStatusView {
  Json maps = Json::array();
  Json map_stats = Json::object();
};

using ThreadBody = std::move_only_function<void()>;

struct DesktopServices {
  std::function<std::filesystem::path()> state_dir;
  std::function<std::expected<client::State, std::string>()> state_load;
  std::function<std::expected<std::string, std::string>(std::string_view)> server_url_normalize;
  std::function<std::expected<std::string, std::string>(std::string_view)> probe_cert_fingerprint;
  std::function<std::string()> device_name_default;
  std::function<std::expected<client::State, std::string>(const client::LoginRequest&)> client_login;
  std::function<std::expected<void, std::string>(client::State&)> client_logout;
  std::function<std::expected<client::ExitList, std::string>(const client::State&)> client_exits;
  std::function<std::expected<client::ConnectOutcome, std::string>(client::State&, std::int32_t)> client_connect;
  std::function<std::expected<void, std::string>(client::State&)> client_disconnect;
  std::function<std::expected<client::MapList, std::string>(const client::State&)> client_maps_list;
  std::function<std::expected<client::MapEntry, std::string>(const client::State&, const std::string& target,
                                                             const std::string& mesh_addr, std::int64_t ttl_secs,
                                                             const std::string& note)>
      client_map_add;
  std::function<std::expected<void, std::string>(const client::State&, std::int32_t)> client_map_del;
  std::function<std::expected<void, std::string>(const platform::Ipv4Bytes&)> map_target_check_saved;
  std::function<bool()> is_admin;
  std::function<std::expected<void, std::string>()> require_admin;
  std::function<std::expected<void, std::string>()> tunnel_preflight;
  std::function<std::expected<client::StopHandle, std::string>()> stop_handle_new;
  std::function<std::expected<void, std::string>(client::TunnelArgs)> tunnel_run;
  std::function<MapsSyncStart(std::shared_ptr<client::StackShared>, std::vector<client::MapEntry>, TargetCheck,
                              mesh0::StopFlag)>
      maps_sync_prepare;
  std::function<MapStatusView(const std::shared_ptr<client::StackShared>&)> map_status_snapshot;
  std::function<AutostartStatus()> autostart_task_query;
  std::function<std::expected<void, std::string>(std::int32_t, bool)> autostart_task_install;
  std::function<void()> autostart_task_remove;
  // The lines of the log ring, oldest first; nothing when its lock is broken.
  std::function<std::optional<std::vector<std::string>>()> log_lines;
  // Starts a named thread; the error is the system's message.
  std::function<std::expected<std::thread, std::string>(std::string, ThreadBody)> spawn_thread;
};

DesktopServices real_services();

// The text of a call this build does not have yet.
std::string not_in_build_text(std::string_view call);

// The real reconciler for one tunnel: a fresh kick, and a start that runs
// the reconciler thread over a hook of `stack` with the controller's list as
// its fetch and `check` (when given) as its target check.
MapsSyncStart maps_sync_prepare_real(std::shared_ptr<client::StackShared> stack, std::vector<client::MapEntry> initial,
                                     TargetCheck check, mesh0::StopFlag stop, client::MapsTiming timing);

// The status view of a mapping stack from its rules and counters, with the
// reconciler's rejects given.
MapStatusView map_status_from(const std::shared_ptr<client::StackShared>& stack, const Json& rejected);

}  // namespace qf::desktop
