/*
 * Wraps console_run for tools that change system state and turns a timeout, a start failure or a
 * nonzero exit into one error text. On success the captured output is never decoded.
 */
#include "client/tunnel/command_run.hpp"

#include "client/tunnel/console_output.hpp"
#include "client/tunnel/console_run.hpp"
#include "mesh0/base/text.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace qf::client {

std::expected<void, std::string> command_run(std::string_view program, std::span<const std::string> args) {
  auto limit = console_limit();
  auto r = console_run(program, args, limit);
  if (!r) {
    if (r.error().kind == ConsoleFailure::Kind::TimedOut) {
      return std::unexpected(console_timeout_text(program, args, limit));
    }
    return std::unexpected(fmt::format("执行 {} 失败:{}", program, r.error().text));
  }
  if (r->exit_code == 0) return {};
  auto err = decode_console_output(r->err);
  auto out = decode_console_output(r->out);
  // Standard error is the detail whenever it holds non-blank text. Standard output is used only
  // for tools that leave standard error empty.
  auto detail = mesh0::trim(err).empty() ? mesh0::trim(out) : mesh0::trim(err);
  return std::unexpected(fmt::format("{} {} 失败:{}", program, fmt::join(args, " "), detail));
}

}  // namespace qf::client
