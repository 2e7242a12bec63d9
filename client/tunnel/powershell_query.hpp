#pragma once
// Read-only PowerShell questions: `powershell -NoProfile -Command <script>`,
// no time limit, exit code and standard error ignored.

#include <optional>
#include <string>
#include <string_view>

namespace qf::client {

// Standard output as UTF-8 (invalid sequences replaced by U+FFFD), or
// nothing when PowerShell cannot be started.
std::optional<std::string> powershell_query(std::string_view script);

}  // namespace qf::client
