#pragma once
// Read-only PowerShell questions: `powershell -NoProfile -Command <script>`,
// killed after console_limit(), exit code and standard error ignored.

#include <optional>
#include <string>
#include <string_view>

namespace qf::client {

// Standard output as UTF-8 (invalid sequences replaced by U+FFFD), or
// nothing when PowerShell cannot be started or ran out of time.
std::optional<std::string> powershell_query(std::string_view script);

}  // namespace qf::client
