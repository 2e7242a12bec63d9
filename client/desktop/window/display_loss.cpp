#include "client/desktop/window/display_loss.hpp"

#include "platform/process_exit.hpp"

#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_X11
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#endif

#include <atomic>
#include <chrono>
#include <thread>

namespace qf::desktop {
namespace {

std::atomic<DisplayLost> g_on_lost{nullptr};
std::atomic<bool> g_display_lost{false};

#ifdef GDK_WINDOWING_X11
// Xlib calls this once a connection is broken and ends the process when it
// returns, so it never returns: `on_lost` ends the process.
int on_x_io_error(Display* display) {
  if (g_display_lost.exchange(true)) {
    // Another thread found it first and is ending the process.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  const char* name = display ? DisplayString(display) : nullptr;
  if (DisplayLost on_lost = g_on_lost.load()) on_lost(name ? name : "");
  platform::process_exit_now(0);
}
#endif

}  // namespace

bool display_loss_watch(DisplayLost on_lost) {
#ifdef GDK_WINDOWING_X11
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  g_on_lost.store(on_lost);
  // The handler is the process's, for every X connection; GDK set its own
  // when it opened the display.
  XSetIOErrorHandler(on_x_io_error);
  return true;
#else
  (void)on_lost;
  return false;
#endif
}

}  // namespace qf::desktop
