/*
 * Ends the program for each cause: the tray, termination requests, a close without tray and a lost
 * display. Two atomic flags coordinate the causes: under_way_ marks any quit started and
 * requested_ marks a termination request. The usual path is a detached thread that disconnects the
 * tunnel and then asks the app to exit, while end_now_ ends the process without the event loop.
 */
#include "client/desktop/core/quit.hpp"

#include "mesh0/log.hpp"

#include <fmt/format.h>

#include <thread>

namespace qf::desktop {
namespace {

constexpr std::string_view kQuitTarget = "qfc_desktop";

// The tunnel stopped and waited for up to `wait`, with the ERROR line when
// its thread outlived the wait; an error text is dropped.
void quit_stop_tunnel(Tunnel& tunnel, const DesktopServices& services, std::chrono::seconds wait) {
  try {
    auto r = tunnel_disconnect(tunnel, services, wait);
    // r is an expected whose value tells whether the tunnel thread ended within wait; only a
    // successful false logs, and an error result is dropped.
    if (r && !*r) {
      log::error(kQuitTarget, fmt::format("退出:隧道线程 {}s 内没退出,强制退出(下次启动会清理残留路由)", wait.count()));
    }
  } catch (...) {
  }
}

}  // namespace

void quit_thread(std::shared_ptr<AppHandle> app, std::shared_ptr<Tunnel> tunnel,
                 std::shared_ptr<const DesktopServices> services, std::chrono::seconds wait) {
  quit_stop_tunnel(*tunnel, *services, wait);
  app->exit(0);
}

Quit::Quit(std::shared_ptr<AppHandle> app, std::shared_ptr<Tunnel> tunnel,
           std::shared_ptr<const DesktopServices> services, std::function<void(int)> end_now, std::chrono::seconds wait)
    : app_(std::move(app)),
      tunnel_(std::move(tunnel)),
      services_(std::move(services)),
      end_now_(std::move(end_now)),
      wait_(wait) {}

void Quit::start() {
  try {
    // The thread takes its own copies of the shared pointers, so what it uses outlives this Quit;
    // if the thread cannot be created, the process ends at once.
    std::thread(quit_thread, app_, tunnel_, services_, wait_).detach();
  } catch (...) {
    log::error(kQuitTarget, "起退出线程失败,不等隧道,立即退出(下次启动会清理残留路由)");
    end_now_(0);
  }
}

void Quit::tray() {
  // No check of under_way_ here, so each tray click starts another quit thread.
  under_way_.store(true);
  start();
}

void Quit::request(std::string_view name) {
  // exchange returns the previous value, so only a second request reaches the immediate end.
  if (requested_.exchange(true)) {
    log::error(kQuitTarget, fmt::format("退出途中又收到 {}:不等隧道,立即退出(下次启动会清理残留路由)", name));
    end_now_(0);
    return;
  }
  if (under_way_.exchange(true)) {
    log::info(kQuitTarget, fmt::format("收到 {}:退出已经在进行,接着等它断开隧道(最多等 {}s)再退出;再收到一次就立即退出",
                                       name, wait_.count()));
    return;
  }
  log::info(kQuitTarget, fmt::format("收到 {}:按托盘「退出」处理,先断开隧道(最多等 {}s)再退出", name, wait_.count()));
  start();
}

void Quit::without_tray(std::string_view why) {
  if (under_way_.exchange(true)) return;
  log::warn(kQuitTarget, fmt::format("关闭窗口就退出程序:{}(托盘的「退出」够不着,窗口藏起来就再也叫不回来)", why));
  start();
}

void Quit::display_lost(std::string_view why) {
  // Runs on the calling thread and does not look at under_way_, so it disconnects the tunnel even
  // while a quit thread is doing so.
  under_way_.store(true);
  log::warn(kQuitTarget, fmt::format("{}:按托盘「退出」处理,先断开隧道(最多等 {}s)再退出", why, wait_.count()));
  quit_stop_tunnel(*tunnel_, *services_, wait_);
  end_now_(0);
}

}  // namespace qf::desktop
