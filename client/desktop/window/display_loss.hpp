#pragma once
// The end of the display connection (the X server ended: a logout, a
// crash). The toolkit's own handler would end the process at once with
// code 1 (GDK does so inside Xlib's I/O error handler), before the tunnel is
// stopped and the tray icon's folder removed.

#include <string_view>

namespace qf::desktop {

// Called once, on the thread that found the connection gone (the event
// loop's), with the display's name. It must end the process: the toolkit
// cannot go on without its display, and the event loop is not run again.
using DisplayLost = void (*)(std::string_view display);

// Puts `on_lost` in place of the toolkit's handler of a lost X display; call
// after the toolkit opened its display. False where the display is not an
// X11 one (the handler is then the toolkit's).
bool display_loss_watch(DisplayLost on_lost);

}  // namespace qf::desktop
