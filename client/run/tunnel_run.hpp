#pragma once
// One client tunnel from its first check to its last clean-up, on the calling
// thread: pid file, configuration, engine and adapter, company routes, the
// full tunnel when asked for, the mapping stack, the watcher threads, the
// data plane, and the teardown in a fixed order.

#include "client/maps/map_stack.hpp"
#include "client/tunnel/tunnel_args.hpp"
#include "mesh0/config/node_config.hpp"
#include "mesh0/engine/engine.hpp"
#include "platform/wfp.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace qf::client {

// Builds the engine and opens its adapter from a validated configuration.
using EngineBinder = std::function<std::expected<mesh0::Engine, std::string>(const mesh0::NodeConfig&)>;
// Starts the mapping stack for the client's mesh address (host order), prefix
// length and MTU.
using StackStarter = std::function<std::expected<MapStack, std::string>(std::uint32_t, std::uint8_t, std::uint32_t)>;
// Starts one watcher thread running `body`; the system's text when it cannot.
using ThreadStarter = std::function<std::expected<std::thread, std::string>(std::move_only_function<void()> body)>;

// What a run is built with; an empty member means the real one.
struct TunnelRunSeams {
  EngineBinder bind;                        // mesh0_bind
  StackStarter stack_start;                 // stack_start
  ThreadStarter thread_start;               // a plain thread
  platform::wfp::Engine* filter = nullptr;  // the DNS lock-down's filtering platform: the system's
};

// Runs the tunnel until it is stopped (success) or fails (one ready-to-show
// text). Every thread the run started has been joined when it returns.
std::expected<void, std::string> tunnel_run(TunnelArgs args);
std::expected<void, std::string> tunnel_run(TunnelArgs args, const TunnelRunSeams& seams);

// The texts of the run's own refusals.
std::string not_client_text();
std::string kind_text(std::string_view kind);
std::string node_route_text(std::string_view gateway, std::string_view alias);
std::string other_tunnel_text(std::string_view alias, std::string_view gateway);
std::string stack_start_text(std::string_view error);

// The text up to the first line feed, without the line feed and a carriage
// return before it.
std::string first_line(std::string_view text);

}  // namespace qf::client
