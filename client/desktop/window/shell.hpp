#pragma once
// The windowed program over GTK and WebKitGTK: the single-instance
// application, the main window with the embedded page and its bridge, the
// tray icon with its menu, and the tray's disconnect and quit threads.

#include "client/desktop/core/app_handle.hpp"
#include "client/desktop/core/dispatch.hpp"
#include "client/desktop/core/page_bridge.hpp"
#include "client/desktop/window/context.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qf::desktop {

// How the page's calls are answered: the command layer, or a test's own.
using Dispatcher = std::function<bool(std::string_view name, Json args, Reply reply)>;

struct ShellConfig {
  AppContext context;
  std::vector<std::string> args;  // the process arguments, the program path first
  Dispatcher dispatch;
  std::shared_ptr<Tunnel> tunnel;
  std::shared_ptr<const DesktopServices> services;
  // The decoded page for an asset key ("/index.html"); nothing: not found.
  std::function<std::optional<std::string>(std::string_view key)> page;
  std::filesystem::path data_dir;  // the web view's profile (local storage)
};

// Page events and the exit request over the GTK main loop.
class GtkAppHandle : public AppHandle {
 public:
  void emit(std::string_view name, std::string_view payload) override;
  void exit(int code) override;
};

// The process's handle (events sent before the page exists are dropped).
std::shared_ptr<GtkAppHandle> gtk_app_handle();

// Builds and runs the application; returns the process's exit code (a
// second launch hands over and returns 0). Errors before the loop runs:
// the text of the failure.
std::expected<int, std::string> shell_run(ShellConfig config);

// The page decoded from the context's Brotli-compressed asset.
std::optional<std::string> page_from_assets(const AppContext& context, std::string_view key);

}  // namespace qf::desktop
