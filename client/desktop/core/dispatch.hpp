#pragma once
// The page's eleven commands: the name is matched exactly, the arguments are
// read by key and kind, the body runs on the blocking pool, and the reply
// goes back as the body's JSON value (object keys in ascending byte order)
// or as one text.

#include "client/desktop/core/app_handle.hpp"
#include "client/desktop/core/blocking_pool.hpp"
#include "client/desktop/core/services.hpp"
#include "client/desktop/core/tunnel.hpp"

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace qf::desktop {

// What the command layer serves the page with.
struct DesktopCore {
  std::shared_ptr<const DesktopServices> services;
  std::shared_ptr<Tunnel> tunnel;
  std::shared_ptr<AppHandle> app;
  std::shared_ptr<BlockingPool> pool;
};

// The deepest nesting of arrays and objects that a page call's arguments may
// have, the argument object itself counting as one level. Page calls are
// flat; a deeper call is refused before any of its arguments is read.
inline constexpr std::size_t kMaxArgsNesting = 32;

// Takes one outcome: success with a value, or failure with a JSON string.
using Reply = std::move_only_function<void(bool ok, Json value)>;

// Starts the command `name` and returns true, or returns false (and drops
// the reply) for a name outside the table. Never blocks.
bool invoke_dispatch(const DesktopCore& core, std::string_view name, Json args, Reply reply);

// Reads the arguments of command `name` without running it: nothing when
// they are accepted, else the refusal (or not-found) text.
std::expected<void, std::string> command_args_read(std::string_view name, const Json& args);

// The text for a command outside the table.
std::string command_not_found_text(std::string_view name);

// The blocking pool's failure text: "后台任务失败:{}".
std::string background_failure_text(std::string_view description);

}  // namespace qf::desktop
