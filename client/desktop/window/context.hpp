#pragma once
// The desktop program's fixed configuration, compiled in: its identity, the
// one window, the embedded page, the default icon, what the page may do.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace qf::desktop {

struct AppIdentity {
  std::string_view product_name = "Quillfern 组网";
  std::string_view version = "0.1.0";
  std::string_view identifier = "zv.orrery.qfc";
  std::string_view package_name = "qf-client-desktop";
  std::string_view description = "Quillfern 组网客户端的桌面界面";
};

struct Size {
  int width = 0;
  int height = 0;
};

struct WindowSpec {
  std::string_view label = "main";
  std::string_view page = "index.html";
  std::string_view title = "Quillfern 组网";
  Size inner{440, 640};
  Size min_inner{400, 520};
  std::optional<Size> max_inner;  // none
  bool centred = false;           // placed by the system
};

// The embedded page: asset key -> Brotli-compressed bytes.
struct PageAssets {
  // The stored (compressed) bytes of `key` ("/index.html"), if any.
  std::optional<std::span<const std::uint8_t>> find(std::string_view key) const;
};

// What the page may do: the program's own commands and event listening, for
// window "main" and the program's own assets only.
struct PagePermissions {
  std::string_view window = "main";
  bool remote_pages = false;
};

struct SecuritySettings {
  bool content_security_policy = false;
  bool isolation = false;
  bool freeze_prototypes = false;
  bool global_page_api = true;
};

inline constexpr int kIconSide = 32;
inline constexpr std::size_t kIconBytes = kIconSide * kIconSide * 4;

struct AppContext {
  AppIdentity identity;
  std::vector<WindowSpec> windows;
  PageAssets assets;
  std::span<const std::uint8_t> icon;  // kIconBytes of RGBA, rows from the top
  PagePermissions permissions;
  SecuritySettings security;
  struct Version {
    int major = 0, minor = 1, patch = 0;
  } version;
};

AppContext generate_context();

// The compressed page, as embedded at build time.
std::span<const std::uint8_t> page_index_compressed();

}  // namespace qf::desktop
