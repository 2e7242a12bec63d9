#pragma once
// The bodies of the page commands other than connect. Each runs on a
// blocking-pool thread and answers with a JSON value or one ready-to-show
// text.

#include "client/desktop/core/services.hpp"
#include "client/desktop/core/tunnel.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace qf::desktop {

using Body = std::expected<Json, std::string>;

// The page's platform name and whether it can ask for elevation.
inline constexpr std::string_view kPagePlatform = "windows";

Body status_blocking(Tunnel& t, const DesktopServices& s);

struct LoginArgs {
  std::string server;
  std::string user;
  std::string password;
  std::optional<std::string> totp;
  std::optional<std::string> fingerprint;
  bool trust_new_cert = false;
};
Body login_blocking(const LoginArgs& args, const DesktopServices& s);
Body logout_blocking(Tunnel& t, const DesktopServices& s);
Body exits_blocking(const DesktopServices& s);
Body disconnect_blocking(Tunnel& t, const DesktopServices& s);

Body get_autostart_blocking(const DesktopServices& s);
Body set_autostart_blocking(bool on, std::optional<std::int32_t> member_id, std::optional<bool> full_tunnel,
                            const DesktopServices& s);
Body maps_list_blocking(const DesktopServices& s);
Body map_add_blocking(const std::string& target, const std::string& mesh_addr, double hours, const std::string& note,
                      Tunnel& t, const DesktopServices& s);
Body map_del_blocking(std::int32_t id, Tunnel& t, const DesktopServices& s);

// hours × 3600, rounded half away from zero, saturated to the signed 64-bit
// range; not-a-number gives 0.
std::int64_t hours_to_secs(double hours);

inline constexpr std::string_view kMapNeedsTunnel = "先连接到网关,再建临时映射";

}  // namespace qf::desktop
