// qf-test-shell: the window layer with a test page and a fake core. The page
// drives the bridge and reports through "report", a command only this
// program has; each report is one JSON line on standard output.
//   QF_TEST_NAV_URL    the page tries to navigate there after its checks
//   QF_TEST_STUCK      a tunnel thread that never ends (for the tray's quit)
//   QF_TEST_TUNNEL     a tunnel that ends on its stop flag after a second of
//                      teardown and then writes "stopped" into this file
//   QF_TEST_HOLD       with QF_TEST_TUNNEL: the teardown goes on until this
//                      file exists (the test decides when it ends)
//   QF_TEST_DEEP       the page also posts a message nested 100,000 deep
//                      and reports the reply ("deep")
//   QF_TEST_LOGGED_IN  the login state is the state directory's own (a
//                      device of the stand-in controller), not a logged-out
//                      one, so a stopped tunnel is reported to the controller
#include "client/desktop/core/dispatch.hpp"
#include "client/desktop/core/log_sink.hpp"
#include "client/desktop/window/shell.hpp"
#include "client/files/state_dir.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <thread>

using namespace qf;
using namespace qf::desktop;

namespace {

constexpr const char* kPage = R"HTML(<!doctype html>
<html lang="zh"><head><meta charset="utf-8"><title>探针</title></head>
<body><h1>桥接探针</h1>
<script>
const say = (name, value) => window.qfc.invoke("report", { name, value });
window.qfc.listen("tunnel-exited", (payload) => say("tunnel-exited", payload));
(async () => {
  const r = { stored: localStorage.getItem("server") };
  localStorage.setItem("server", "https://remembered.example");
  try { r.echo = JSON.stringify(await window.qfc.invoke("echo", { b: 2, a: { d: 1, c: 0 } })); } catch (e) { r.echo = "rejected " + e; }
  try { await window.qfc.invoke("map_add", { target: "192.168.1.5", meshAddr: "10.77.9.5", hours: 8, note: "" }); r.map_add = "resolved"; }
  catch (e) { r.map_add = e; r.map_add_type = typeof e; }
  try { await window.qfc.invoke("no_such_command", {}); r.unknown = "resolved"; } catch (e) { r.unknown = e; }
  try { r.status_keys = Object.keys(await window.qfc.invoke("status")).join(","); } catch (e) { r.status_keys = "rejected " + e; }
  r.hidden = ["__TAURI__", "ipc", "chrome"].filter((k) => k in window).join(",");
  await say("ready", r);
  if ("@DEEP@") {
    const n = 100000;
    const text = '{"command":"connect","args":{"memberId":' + "[".repeat(n) + "7" + "]".repeat(n) + ',"fullTunnel":true}}';
    const d = {};
    try { d.reply = JSON.parse(await window.webkit.messageHandlers.qfc.postMessage(text)); } catch (e) { d.reply = "rejected " + e; }
    try { d.status_after = typeof (await window.qfc.invoke("status")); } catch (e) { d.status_after = "rejected " + e; }
    await say("deep", d);
  }
  const nav = "@NAV@";
  if (nav) {
    try { location.href = nav; } catch (e) {}
    setTimeout(() => say("still-here", location.href), 1500);
  }
})();
</script></body></html>)HTML";

std::mutex g_out;

void report(const Json& args) {
  std::lock_guard lock(g_out);
  std::cout << client::json_compact(args) << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  log_sink_install();
  auto tunnel = std::make_shared<Tunnel>();
  DesktopServices s = real_services();
  s.is_admin = [] { return true; };
  if (!std::getenv("QF_TEST_LOGGED_IN"))
    s.state_load = [] { return std::expected<client::State, std::string>(client::State{}); };
  auto services = std::make_shared<const DesktopServices>(s);
  if (std::getenv("QF_TEST_STUCK")) {
    auto never = std::make_shared<std::promise<void>>();
    auto th = tunnel_thread_start(*services, "qfc-tunnel", [never]() -> std::expected<void, std::string> {
      never->get_future().wait();
      return {};
    });
    if (th) slot_set(tunnel->thread, std::move(*th));
  }
  if (const char* mark = std::getenv("QF_TEST_TUNNEL")) {
    auto stop = services->stop_handle_new();
    if (!stop) {
      std::fprintf(stderr, "stop handle: %s\n", stop.error().c_str());
      return 1;
    }
    const char* hold_env = std::getenv("QF_TEST_HOLD");
    auto th = tunnel_thread_start(*services, "qfc-tunnel",
                                  [stop = *stop, mark = std::string(mark),
                                   hold = std::string(hold_env ? hold_env : "")]() -> std::expected<void, std::string> {
                                    while (!client::stop_handle_is_set(stop))
                                      std::this_thread::sleep_for(std::chrono::milliseconds(50));
                                    std::this_thread::sleep_for(std::chrono::seconds(1));
                                    while (!hold.empty() && !std::filesystem::exists(hold))
                                      std::this_thread::sleep_for(std::chrono::milliseconds(50));
                                    std::ofstream(mark) << "stopped\n";
                                    return {};
                                  });
    if (th) slot_set(tunnel->thread, std::move(*th));
    slot_set(tunnel->stop, std::optional<client::StopHandle>(*stop));
  }
  DesktopCore core{services, tunnel, gtk_app_handle(), std::make_shared<BlockingPool>()};

  std::string page = kPage;
  const char* nav = std::getenv("QF_TEST_NAV_URL");
  page.replace(page.find("@NAV@"), 5, nav ? nav : "");
  page.replace(page.find("@DEEP@"), 6, std::getenv("QF_TEST_DEEP") ? "1" : "");

  ShellConfig config;
  config.context = generate_context();
  config.args = args;
  config.dispatch = [core](std::string_view name, Json a, Reply reply) {
    if (name == "report") {
      report(a);
      reply(true, nullptr);
      return true;
    }
    if (name == "echo") {
      reply(true, std::move(a));
      return true;
    }
    return invoke_dispatch(core, name, std::move(a), std::move(reply));
  };
  config.tunnel = tunnel;
  config.services = services;
  config.page = [page](std::string_view key) -> std::optional<std::string> {
    if (key == "/index.html") return page;
    return std::nullopt;
  };
  config.data_dir = client::state_dir() / "webview";
  auto code = shell_run(std::move(config));
  if (!code) {
    std::fprintf(stderr, "start failed: %s\n", code.error().c_str());
    return 101;
  }
  return *code;
}
