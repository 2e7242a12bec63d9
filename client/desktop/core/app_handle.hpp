#pragma once
// What the desktop core needs of the windowed program: page events and the
// exit request. The window layer implements it over its event loop; tests
// record the calls.

#include <string>
#include <string_view>

namespace qf::desktop {

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Sends the page event `name` with a JSON string payload to every
  // listener. Callable from any thread; failures are ignored.
  virtual void emit(std::string_view name, std::string_view payload) = 0;
  // Asks the event loop to end the process with `code`.
  virtual void exit(int code) = 0;
};

// The page event a tunnel thread's end is reported with.
inline constexpr std::string_view kTunnelExitedEvent = "tunnel-exited";

}  // namespace qf::desktop
