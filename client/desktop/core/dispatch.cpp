/*
 * Routes page commands by name. A Reader from kCommands checks the JSON arguments through Args,
 * which throws ArgError on the first bad one, and returns a Bound that runs the command body
 * against the DesktopCore. command_args_read does only the reading. invoke_dispatch does the
 * reading and the body together on a blocking-pool thread, inside one state-directory operation,
 * and answers through the Reply.
 */
#include "client/desktop/core/dispatch.hpp"

#include "client/desktop/core/commands.hpp"
#include "client/desktop/core/connect.hpp"
#include "client/desktop/core/panic_text.hpp"
#include "client/files/state_dir.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

namespace qf::desktop {
namespace {

// A refused argument: the text names the command and the key.
struct ArgError {
  // Not derived from std::exception; only the catches that name it turn it into its text.
  std::string text;
};

// The levels of arrays and objects in `v` (a scalar has none), counted
// without recursion and only up to one past `limit`.
std::size_t nesting_depth(const Json& v, std::size_t limit) {
  // Walks an explicit stack instead of recursing. Example: [[1]] gives 2, with the outer array at
  // depth 1 and the inner one at 2; an empty array or object gives 1.
  std::size_t deepest = 0;
  std::vector<std::pair<const Json*, std::size_t>> todo{{&v, 0}};
  while (!todo.empty()) {
    auto [at, depth] = todo.back();
    todo.pop_back();
    if (!at->is_structured()) continue;
    deepest = std::max(deepest, depth + 1);
    // Stops as soon as the limit is passed, so the result is at most limit + 1 however deep the
    // value goes.
    if (deepest > limit) break;
    for (const auto& child : *at) todo.emplace_back(&child, depth + 1);
  }
  return deepest;
}

class Args {
 public:
  // Refuses arguments nested deeper than kMaxArgsNesting, naming the key
  // that holds the nesting ("args" when the arguments are no object).
  Args(std::string_view command, const Json& args) : command_(command), args_(args) {
    if (!args_.is_object()) {
      if (nesting_depth(args_, kMaxArgsNesting) > kMaxArgsNesting) refuse("args", too_deep());
      return;
    }
    for (const auto& [key, value] : args_.items()) {
      // The object holding the value adds one level, so a value of depth d counts as d + 1.
      if (nesting_depth(value, kMaxArgsNesting) + 1 > kMaxArgsNesting) refuse(key, too_deep());
    }
  }

  std::int32_t integer(std::string_view key) const {
    auto v = optional_integer(key);
    // refuse is [[noreturn]], so *v is read only when present.
    if (!v) refuse(key, "缺少");
    return *v;
  }
  bool boolean(std::string_view key) const {
    auto v = optional_boolean(key);
    if (!v) refuse(key, "缺少");
    return *v;
  }
  std::string text(std::string_view key) const {
    auto v = optional_text(key);
    if (!v) refuse(key, "缺少");
    return *v;
  }
  // Any JSON number is accepted, integer or not, and read as a double.
  double number(std::string_view key) const {
    const Json* v = find(key);
    if (!v) refuse(key, "缺少");
    if (!v->is_number()) refuse(key, "要一个数");
    return v->get<double>();
  }
  std::optional<std::int32_t> optional_integer(std::string_view key) const {
    const Json* v = find(key);
    if (!v) return std::nullopt;
    // Only integers in the int32 range pass: 3000000000 and 2.0 are refused, while -5 is taken.
    if (v->is_number_integer()) {
      if (v->is_number_unsigned()) {
        auto u = v->get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
          return static_cast<std::int32_t>(u);
      } else {
        auto i = v->get<std::int64_t>();
        if (i >= std::numeric_limits<std::int32_t>::min() && i <= std::numeric_limits<std::int32_t>::max())
          return static_cast<std::int32_t>(i);
      }
    }
    refuse(key, "要一个 32 位有符号整数");
  }
  // Only JSON true or false pass; 0 and 1 are refused.
  std::optional<bool> optional_boolean(std::string_view key) const {
    const Json* v = find(key);
    if (!v) return std::nullopt;
    if (!v->is_boolean()) refuse(key, "要 true 或 false");
    return v->get<bool>();
  }
  std::optional<std::string> optional_text(std::string_view key) const {
    const Json* v = find(key);
    if (!v) return std::nullopt;
    if (!v->is_string()) refuse(key, "要一段文本");
    return v->get<std::string>();
  }

 private:
  // The value under `key`; null counts as absent.
  const Json* find(std::string_view key) const {
    // When the arguments are not an object, every key is absent: optional reads give nullopt and
    // required ones are refused as missing.
    if (!args_.is_object()) return nullptr;
    auto it = args_.find(key);
    if (it == args_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  static std::string too_deep() { return fmt::format("嵌套超过 {} 层", kMaxArgsNesting); }
  [[noreturn]] void refuse(std::string_view key, std::string_view why) const {
    throw ArgError{fmt::format("命令 {} 的参数 {} 不对:{}", command_, key, why)};
  }

  // Both refer to the caller's data. The readers copy what they need into the Bound, so the Bound
  // can run after the Args is gone.
  std::string_view command_;
  const Json& args_;
};

// A command with its arguments read, ready to run its body.
using Bound = std::move_only_function<Body(const DesktopCore&)>;
using Reader = Bound (*)(const Args&);

Bound read_status(const Args&) {
  return [](const DesktopCore& c) { return status_blocking(*c.tunnel, *c.services); };
}
Bound read_exits(const Args&) {
  return [](const DesktopCore& c) { return exits_blocking(*c.services); };
}
Bound read_connect(const Args& a) {
  // Reading happens before the body, so a bad argument fails before any tunnel work.
  auto member = a.integer("memberId");
  auto full = a.boolean("fullTunnel");
  return [=](const DesktopCore& c) { return connect_blocking(c.app, c.tunnel, c.services, member, full); };
}
Bound read_disconnect(const Args&) {
  return [](const DesktopCore& c) { return disconnect_blocking(*c.tunnel, *c.services); };
}
Bound read_logout(const Args&) {
  return [](const DesktopCore& c) { return logout_blocking(*c.tunnel, *c.services); };
}
Bound read_set_autostart(const Args& a) {
  auto on = a.boolean("on");
  auto member = a.optional_integer("memberId");
  auto full = a.optional_boolean("fullTunnel");
  return [=](const DesktopCore& c) { return set_autostart_blocking(on, member, full, *c.services); };
}
Bound read_get_autostart(const Args&) {
  return [](const DesktopCore& c) { return get_autostart_blocking(*c.services); };
}
Bound read_maps_list(const Args&) {
  return [](const DesktopCore& c) { return maps_list_blocking(*c.services); };
}
Bound read_map_add(const Args& a) {
  auto target = a.text("target");
  auto mesh = a.text("meshAddr");
  auto hours = a.number("hours");
  auto note = a.text("note");
  return [=](const DesktopCore& c) { return map_add_blocking(target, mesh, hours, note, *c.tunnel, *c.services); };
}
Bound read_map_del(const Args& a) {
  auto id = a.integer("id");
  return [=](const DesktopCore& c) { return map_del_blocking(id, *c.tunnel, *c.services); };
}
Bound read_login(const Args& a) {
  LoginArgs l;
  l.server = a.text("server");
  l.user = a.text("user");
  l.password = a.text("password");
  l.totp = a.optional_text("totp");
  l.fingerprint = a.optional_text("fingerprint");
  l.trust_new_cert = a.boolean("trustNewCert");
  return [l = std::move(l)](const DesktopCore& c) { return login_blocking(l, *c.services); };
}

// Names must match exactly; find_command scans the table in order.
constexpr std::array<std::pair<std::string_view, Reader>, 11> kCommands{{
    {"status", read_status},
    {"exits", read_exits},
    {"connect", read_connect},
    {"disconnect", read_disconnect},
    {"logout", read_logout},
    {"set_autostart", read_set_autostart},
    {"get_autostart", read_get_autostart},
    {"maps_list", read_maps_list},
    {"map_add", read_map_add},
    {"map_del", read_map_del},
    {"login", read_login},
}};

Reader find_command(std::string_view name) {
  for (const auto& [n, r] : kCommands)
    if (n == name) return r;
  return nullptr;
}

// Exceptions from reply are swallowed, so none escapes the task or invoke_dispatch, including when
// called from a catch handler.
void deliver(Reply& reply, bool ok, Json value) {
  try {
    reply(ok, std::move(value));
  } catch (...) {
  }
}

}  // namespace

std::string command_not_found_text(std::string_view name) { return fmt::format("没有这个命令:{}", name); }

std::string background_failure_text(std::string_view description) {
  return fmt::format("后台任务失败:{}", description);
}

std::expected<void, std::string> command_args_read(std::string_view name, const Json& args) {
  Reader reader = find_command(name);
  if (!reader) return std::unexpected(command_not_found_text(name));
  // Runs the reader only to check the arguments; the Bound it returns is dropped without running.
  try {
    (void)reader(Args(name, args));
  } catch (const ArgError& e) {
    return std::unexpected(e.text);
  }
  return {};
}

bool invoke_dispatch(const DesktopCore& core, std::string_view name, Json args, Reply reply) {
  Reader reader = find_command(name);
  // An unknown name returns false without calling reply; every other name is answered through
  // reply, even when the work fails.
  if (!reader) return false;
  std::string command(name);
  // The Reply sits behind a shared_ptr so that, when submit refuses and drops the task, it can
  // still be answered here.
  auto out = std::make_shared<Reply>(std::move(reply));
  auto task = [core, command, reader, args = std::move(args), out]() {
    Reply& answer = *out;
    Body body;
    try {
      // The command's reads and writes of the state directory are one
      // operation on it.
      client::StateDirOperation operation;
      // Arguments are read on the pool thread as well. ArgError is caught before the catch-all so
      // its text reaches the page unchanged.
      body = reader(Args(command, args))(core);
    } catch (const ArgError& e) {
      deliver(answer, false, e.text);
      return;
    } catch (...) {
      // Any other exception becomes a background-failure text.
      deliver(answer, false, background_failure_text(panic_text(std::current_exception())));
      return;
    }
    if (body) {
      deliver(answer, true, std::move(*body));
    } else {
      deliver(answer, false, std::move(body.error()));
    }
  };
  // A refused submit is answered with the no-thread text, and the call still returns true.
  if (!core.pool->submit(std::move(task))) deliver(*out, false, background_failure_text("没有线程可用"));
  return true;
}

}  // namespace qf::desktop
