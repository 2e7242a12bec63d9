/*
 * Runs a script through `powershell -NoProfile -Command` under console_limit() and returns
 * standard output decoded lossily as UTF-8.
 */
#include "client/tunnel/powershell_query.hpp"

#include "client/tunnel/console_run.hpp"
#include "mesh0/base/text.hpp"

#include <array>

namespace qf::client {

std::optional<std::string> powershell_query(std::string_view script) {
  std::array<std::string, 3> args{"-NoProfile", "-Command", std::string(script)};
  auto r = console_run("powershell", args, console_limit());
  if (!r) return std::nullopt;
  return mesh0::utf8_lossy(r->out);
}

}  // namespace qf::client
