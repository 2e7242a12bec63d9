/*
 * Page command bodies other than connect. Each one loads the saved state through DesktopServices,
 * calls the controller or the local service it needs, and turns the outcome into a JSON reply or
 * one error text for the page. Commands that touch the tunnel read or change the shared Tunnel
 * slots, and the map commands call maps_changed after a successful change.
 */
#include "client/desktop/core/commands.hpp"

#include "mesh0/base/text.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace qf::desktop {
namespace {

std::string path_text(const std::filesystem::path& p) { return mesh0::utf8_lossy(p.string()); }

// Lowers only ASCII A–Z; every other byte, including UTF-8 sequences, stays as it is.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

Json autostart_json(const AutostartStatus& a) {
  return Json{{"supported", a.supported},
              {"enabled", a.enabled},
              {"member_id", a.member_id},
              {"full_tunnel", a.full_tunnel},
              {"detail", a.detail}};
}

// The reply that asks the page to confirm fingerprint fp for server; changed and old_fp tell
// whether it differs from a pinned one.
Json need_confirm(const std::string& fp, const std::string& server, bool changed, const std::string& old_fp) {
  return Json{{"need_confirm", fp}, {"server", server}, {"cert_changed", changed}, {"old_fingerprint", old_fp}};
}

}  // namespace

Body status_blocking(Tunnel& t, const DesktopServices& s) {
  tunnel_reap_unless_busy(t, s);
  // A failed load shows as an empty State, so status still answers when nothing is saved or
  // readable.
  client::State state = s.state_load().value_or(client::State{});
  Json log = Json::array();
  if (auto lines = s.log_lines()) log = *lines;
  Json maps = Json::array();
  Json map_stats = nullptr;
  // Without a linked mapping stack, maps stays an empty array and map_stats stays null.
  slot_use(t.maps, [&](std::optional<MapsLink>& link) {
    if (!link) return;
    auto view = s.map_status_snapshot(link->stack);
    maps = std::move(view.maps);
    map_stats = std::move(view.map_stats);
  });
  bool privileged = s.is_admin();
  std::string_view phase = tunnel_phase(t);
  std::string gateway = slot_get(t.gateway);
  std::optional<std::string> last_error = slot_get(t.last_error);
  auto dir = s.state_dir();
  return Json{{"logged_in", logged_in(state)},
              {"server", state.server},
              {"username", state.username},
              {"device_name", state.device_name},
              {"tunnel_ip", state.tunnel_ip},
              {"last_member_id", state.last_member_id},
              {"map_stats", map_stats},
              {"phase", phase},
              {"connected", phase == kPhaseConnected},
              {"gateway", gateway},
              {"last_error", last_error ? Json(*last_error) : Json(nullptr)},
              {"log", log},
              {"maps", maps},
              {"log_path", path_text(dir / "qfc.log")},
              {"state_dir", path_text(dir)},
              {"privileged", privileged},
              {"platform", kPagePlatform},
              {"can_elevate", false}};
}

Body login_blocking(const LoginArgs& args, const DesktopServices& s) {
  auto canonical = s.server_url_normalize(args.server);
  if (!canonical) return std::unexpected(canonical.error());
  auto state = s.state_load();
  if (!state) return std::unexpected(state.error());
  // True only when the normalized URL is the saved server and a fingerprint is pinned for it.
  bool same_pin = *canonical == state->server && !state->cert_fp.empty();

  std::optional<std::string> fingerprint;
  std::string given = args.fingerprint ? std::string(mesh0::trim(*args.fingerprint)) : std::string();
  // A fingerprint given by the page is trimmed, lowercased and used without probing.
  if (!given.empty()) {
    fingerprint = ascii_lower(given);
  } else {
    auto probed = s.probe_cert_fingerprint(*canonical);
    if (!probed) return std::unexpected(probed.error());
    // Example: a first login to a new server answers need_confirm with cert_changed false. The
    // saved server showing another certificate answers cert_changed true with the old fingerprint.
    // Only a probe equal to the pin goes on, with fingerprint left unset.
    if (!same_pin) return need_confirm(*probed, *canonical, false, "");
    if (*probed != state->cert_fp) return need_confirm(*probed, *canonical, true, state->cert_fp);
  }

  client::LoginRequest req;
  req.server = *canonical;
  req.user = args.user;
  req.password = args.password;
  req.device_name = s.device_name_default();
  // A blank or whitespace-only code counts as absent; a non-blank one is passed on untrimmed.
  if (args.totp && !mesh0::trim(*args.totp).empty()) req.totp = args.totp;
  req.fingerprint = fingerprint;
  req.trust_new_cert = args.trust_new_cert;
  auto saved = s.client_login(req);
  if (!saved) return std::unexpected(saved.error());
  return Json{
      {"ok", true}, {"username", saved->username}, {"tunnel_ip", saved->tunnel_ip}, {"device_id", saved->device_id}};
}

Body logout_blocking(Tunnel& t, const DesktopServices& s) {
  auto stopped = tunnel_disconnect(t, s, kDisconnectWait);
  if (!stopped) return std::unexpected(stopped.error());
  // False means the tunnel had not ended within kDisconnectWait, so logout is refused and the
  // controller is not contacted.
  if (!*stopped) return std::unexpected(std::string("隧道还在断开中,请等它断开后再退出登录"));
  auto state = s.state_load();
  if (!state) return std::unexpected(state.error());
  // The controller's error is wrapped in a text that asks an administrator to revoke the device.
  if (auto r = s.client_logout(*state); !r) {
    return std::unexpected(fmt::format(
        "本地已退出登录,但主控侧注销设备失败:{}。请管理员在「组网拓扑 → 客户端设备」里撤销该设备", r.error()));
  }
  return Json{{"ok", true}};
}

Body exits_blocking(const DesktopServices& s) {
  auto state = s.state_load();
  if (!state) return std::unexpected(state.error());
  auto list = s.client_exits(*state);
  if (!list) return std::unexpected(list.error());
  Json exits = Json::array();
  for (const auto& e : list->exits) exits.push_back(client::exit_info_to_json(e));
  return Json{{"exits", exits}, {"current", list->current_member_id}};
}

Body disconnect_blocking(Tunnel& t, const DesktopServices& s) {
  auto stopped = tunnel_disconnect(t, s, kDisconnectWait);
  if (!stopped) return std::unexpected(stopped.error());
  if (!*stopped) {
    return std::unexpected(
        fmt::format("隧道 {}s 内还没退出,仍在断开中(路由撤干净后界面会变成未连接)", kDisconnectWait.count()));
  }
  return Json{{"ok", true}};
}

Body get_autostart_blocking(const DesktopServices& s) { return autostart_json(s.autostart_task_query()); }

Body set_autostart_blocking(bool on, std::optional<std::int32_t> member_id, std::optional<bool> full_tunnel,
                            const DesktopServices& s) {
  if (!on) {
    // Turning off needs neither admin rights nor a login. The removal's outcome is not checked,
    // and the reply is the task's state as queried afterwards.
    s.autostart_task_remove();
    return autostart_json(s.autostart_task_query());
  }
  if (auto admin = s.require_admin(); !admin) return std::unexpected(admin.error());
  auto state = s.state_load();
  if (!state) return std::unexpected(state.error());
  if (!logged_in(*state)) return std::unexpected(std::string("还没登录:先登录再开「开机自动连接」"));
  // An explicit member_id above zero wins, else the last used exit. For example, member_id 0 with
  // last_member_id 7 gives 7; with neither set, the request is refused below.
  std::int32_t exit = member_id && *member_id > 0 ? *member_id : state->last_member_id;
  if (exit < 1) return std::unexpected(std::string("先选一个出口(或先连一次),再开「开机自动连接」"));
  // The full tunnel defaults to on when the page leaves it unset.
  if (auto r = s.autostart_task_install(exit, full_tunnel.value_or(true)); !r) return std::unexpected(r.error());
  return autostart_json(s.autostart_task_query());
}

Body maps_list_blocking(const DesktopServices& s) {
  auto state = s.state_load();
  if (!state) return std::unexpected(state.error());
  auto list = s.client_maps_list(*state);
  if (!list) return std::unexpected(list.error());
  Json maps = Json::array();
  for (const auto& m : list->maps) maps.push_back(client::map_entry_to_json(m));
  return Json{{"allowed", list->allowed}, {"maps", maps}};
}

// Example: 1.5 hours gives 5400 seconds, and an infinite input passes 2^63 and gives INT64_MAX.
// NaN is checked first because every comparison with it is false and its cast would be undefined.
std::int64_t hours_to_secs(double hours) {
  double v = std::round(hours * 3600.0);  // halves away from zero
  if (std::isnan(v)) return 0;
  // 2^63 is exact as a double, while INT64_MAX is not: compare with it.
  constexpr double kTwo63 = 9223372036854775808.0;
  if (v >= kTwo63) return std::numeric_limits<std::int64_t>::max();
  // -2^63 itself fits in int64, so only values below it saturate.
  if (v < -kTwo63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

Body map_add_blocking(const std::string& target, const std::string& mesh_addr, double hours, const std::string& note,
                      Tunnel& t, const DesktopServices& s) {
  // Adding needs a connected tunnel, while deleting does not.
  if (tunnel_phase(t) != kPhaseConnected) return std::unexpected(std::string(kMapNeedsTunnel));
  auto state = s.state_load();
  if (!state) return std::unexpected(state.error());
  auto entry = s.client_map_add(*state, target, mesh_addr, hours_to_secs(hours), note);
  if (!entry) return std::unexpected(entry.error());
  maps_changed(t);
  return client::map_entry_to_json(*entry);
}

Body map_del_blocking(std::int32_t id, Tunnel& t, const DesktopServices& s) {
  auto state = s.state_load();
  if (!state) return std::unexpected(state.error());
  if (auto r = s.client_map_del(*state, id); !r) return std::unexpected(r.error());
  maps_changed(t);
  return Json{{"ok", true}};
}

}  // namespace qf::desktop
