#pragma once
// The end of the program: the tray's 退出, and what stands for it where the
// tray cannot be used: a termination request (the end of the desktop
// session, Ctrl+C), a close request when no tray can bring the window back,
// and the loss of the display. Each stops the tunnel, waits for it as 退出
// does, then ends the process with 0 (through the event loop where it still
// runs).

#include "client/desktop/core/app_handle.hpp"
#include "client/desktop/core/services.hpp"
#include "client/desktop/core/tunnel.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

namespace qf::desktop {

// The body of a quit thread: `tunnel_disconnect` with `wait` (15 seconds),
// the ERROR line when the tunnel thread outlived it, then the exit request
// with 0.
void quit_thread(std::shared_ptr<AppHandle> app, std::shared_ptr<Tunnel> tunnel,
                 std::shared_ptr<const DesktopServices> services, std::chrono::seconds wait);

class Quit {
 public:
  // `end_now` ends the process at once with its code, without the event
  // loop (which a stuck process may no longer run). `wait` is how long a
  // quit waits for the tunnel (a test on a busy machine gives it longer).
  Quit(std::shared_ptr<AppHandle> app, std::shared_ptr<Tunnel> tunnel, std::shared_ptr<const DesktopServices> services,
       std::function<void(int code)> end_now, std::chrono::seconds wait = kDisconnectWait);

  // The tray's 退出: a quit thread of its own for every call.
  void tray();
  // A termination request `name` ("SIGTERM"). The first starts the quit
  // with an INFO line, or, when a quit of another cause is under way (the
  // tray's, a close without tray, a lost display: an X11 logout ends the
  // display before its SIGTERM comes), joins that one with an INFO line and
  // leaves the ending to it, within its wait. Only a second request ends
  // the process at once, with an ERROR line (the next start cleans up what
  // is left).
  void request(std::string_view name);
  // A close request with no tray to come back through: the WARN line with
  // `why`, then the quit (once).
  void without_tray(std::string_view why);
  // The display connection is gone (`why`): the toolkit cannot go on and its
  // event loop will not serve an exit request any more. On the calling
  // thread: the WARN line with `why`, the tunnel stopped and waited for as
  // 退出 does (after a quit already under way, when there is one), then
  // `end_now` with 0.
  void display_lost(std::string_view why);

  bool under_way() const { return under_way_.load(); }

 private:
  void start();

  std::shared_ptr<AppHandle> app_;
  std::shared_ptr<Tunnel> tunnel_;
  std::shared_ptr<const DesktopServices> services_;
  std::function<void(int)> end_now_;
  std::chrono::seconds wait_;
  std::atomic<bool> under_way_{false};  // a quit of any cause
  std::atomic<bool> requested_{false};  // a termination request came
};

}  // namespace qf::desktop
