#pragma once
// Whether this process runs with administrator rights, asked of PowerShell
// on every call (nothing is cached).

#include <expected>
#include <string>
#include <string_view>

namespace qf::client {

inline constexpr std::string_view kNeedAdmin = "需要管理员权限:请右键「以管理员身份运行」";

// False only when PowerShell answers "false" (any letter case, white space
// around it); PowerShell that cannot be started, an empty answer or an error
// message count as administrator, since the system enforces the rights
// anyway.
bool is_admin();

// Nothing when `is_admin`, else kNeedAdmin.
std::expected<void, std::string> require_admin();

// The reader of PowerShell's answer, apart for tests and fuzzing.
bool is_admin_read(std::string_view output);

}  // namespace qf::client
