// qf-desktop: the windowed client. One instance per user session; it lives
// in the tray, shows the embedded page, and runs at most one tunnel.
#include "client/desktop/core/dispatch.hpp"
#include "client/desktop/core/log_sink.hpp"
#include "client/desktop/window/shell.hpp"
#include "client/ops/login.hpp"
#include "client/files/state_dir.hpp"
#include "mesh0/log.hpp"
#include "platform/sized_thread.hpp"

#include <fmt/format.h>
#include <glib.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace qf;
using namespace qf::desktop;

// The start-up thread's stack (8 MiB).
constexpr std::size_t kContextStack = 8 * 1024 * 1024;

// On this platform the argument gets only this notice on stderr and exit code 2; no logging or
// window is set up before it.
void tunnel_helper_notice() {
  std::string text =
      fmt::format("{} / {}\n", "本平台不使用提权辅助进程", "this platform does not use the elevated helper");
  std::fputs(text.c_str(), stderr);
}

// The checks run from most to least severe, so a record carrying several level bits takes the
// highest; anything left, such as debug, becomes Debug.
log::Level glib_level(GLogLevelFlags level) {
  if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) return log::Level::Error;
  if (level & G_LOG_LEVEL_WARNING) return log::Level::Warn;
  if (level & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return log::Level::Info;
  return log::Level::Debug;
}

// GLib's records (GTK, WebKit, the indicator) go through the same filter
// and sink as ours.
GLogWriterOutput glib_writer(GLogLevelFlags level, const GLogField* fields, gsize n, gpointer) {
  std::string domain = "glib", message;
  for (gsize i = 0; i < n; ++i) {
    std::string_view key = fields[i].key;
    // In GLib's structured fields a negative length marks a NUL-terminated string; binary fields
    // are skipped. The domain stays "glib" when no GLIB_DOMAIN field is present.
    if (fields[i].length < 0 && fields[i].value) {
      if (key == "GLIB_DOMAIN") domain = static_cast<const char*>(fields[i].value);
      if (key == "MESSAGE") message = static_cast<const char*>(fields[i].value);
    }
  }
  log::write(glib_level(level), domain, message);
  // Tells GLib the record is done, so it writes nothing of its own.
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (args.size() > 1 && args[1] == "--tunnel-helper") {
    tunnel_helper_notice();
    return 2;
  }
  log_sink_install();
  g_log_set_writer_func(glib_writer, nullptr, nullptr);

  // The same Tunnel and services instances go into `core` and into the shell config, so the tray's
  // disconnect and the page commands act on one tunnel.
  auto tunnel = std::make_shared<Tunnel>();
  auto services = std::make_shared<const DesktopServices>(real_services());
  DesktopCore core{services, tunnel, gtk_app_handle(), std::make_shared<BlockingPool>()};

  std::optional<AppContext> context;
  // The context is generated on a thread with an 8 MiB stack. A failed thread start or an empty
  // context both exit with 101; the message carries the thread's error or "no context".
  auto started = platform::run_on_sized_thread(kContextStack, [&] { context = generate_context(); });
  if (!started || !context) {
    std::fputs(fmt::format("Quillfern 组网客户端启动失败: {}\n", started ? "no context" : started.error()).c_str(),
               stderr);
    return 101;
  }

  ShellConfig config;
  config.context = *context;
  config.args = args;
  // The shell sees only this closure; each page call is forwarded to invoke_dispatch with its
  // name, arguments and reply callback.
  config.dispatch = [core](std::string_view name, Json a, Reply reply) {
    return invoke_dispatch(core, name, std::move(a), std::move(reply));
  };
  config.tunnel = tunnel;
  config.services = services;
  // Each request decompresses the page afresh from the context's embedded assets.
  config.page = [ctx = *context](std::string_view key) { return page_from_assets(ctx, key); };
  // WebKit's data and cache are kept under the client's state directory, in "webview".
  config.data_dir = client::state_dir() / "webview";
  auto code = shell_run(std::move(config));
  if (!code) {
    std::fputs(fmt::format("Quillfern 组网客户端启动失败: {}\n", code.error()).c_str(), stderr);
    return 101;
  }
  // The exit code of the GTK application's run.
  return *code;
}
