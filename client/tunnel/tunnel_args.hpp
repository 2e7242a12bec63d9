#pragma once
// What the desktop hands to one tunnel run.

#include "client/maps/stack_shared.hpp"
#include "client/tunnel/stop_handle.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qf::client {

// The full tunnel the user asked for, from the connect reply.
struct FullTunnelSpec {
  std::string endpoint;     // the gateway's endpoint, host or address and port
  std::string endpoint_v6;  // its IPv6 endpoint, possibly empty
  std::vector<std::string> dns;
};

// The tunnel-up callback: called at most once, with the adapter's name and a
// share of the mapping stack, right after the stack is attached to the
// engine. The thread it returns is joined at the run's teardown. A run that
// ends before that point releases it uncalled.
class TunnelUpCallback {
 public:
  using Fn = std::move_only_function<std::optional<std::thread>(std::string, std::shared_ptr<StackShared>)>;

  TunnelUpCallback() = default;
  TunnelUpCallback(Fn fn) : fn_(std::move(fn)) {}

  explicit operator bool() const { return static_cast<bool>(fn_); }

  // The first call runs the callback and lets it go; later calls, and an
  // empty callback, return no thread.
  std::optional<std::thread> operator()(std::string adapter, std::shared_ptr<StackShared> stack) {
    if (!fn_) return std::nullopt;
    Fn once = std::move(fn_);
    fn_ = nullptr;
    return once(std::move(adapter), std::move(stack));
  }

 private:
  Fn fn_;
};

struct TunnelArgs {
  std::filesystem::path config_path;  // client.toml in the state directory
  std::vector<std::string> routes;    // company subnets, as the controller sent them
  std::optional<FullTunnelSpec> full_tunnel;
  StopHandle stop;
  TunnelUpCallback on_up;
};

}  // namespace qf::client
