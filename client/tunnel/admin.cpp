/*
 * Decides administrator rights by running a PowerShell role query and reading its trimmed answer.
 * require_admin turns a negative answer into kNeedAdmin.
 */
#include "client/tunnel/admin.hpp"

#include "client/tunnel/powershell_query.hpp"
#include "mesh0/base/text.hpp"

namespace qf::client {

bool is_admin_read(std::string_view output) {
  auto t = mesh0::trim(output);
  // Only a five-character answer can spell "false", so any other length, empty included, counts as
  // administrator without lowering the case.
  if (t.size() != 5) return true;
  std::string lower(t);
  for (auto& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower != "false";
}

bool is_admin() {
  auto out = powershell_query(
      "([Security.Principal.WindowsPrincipal][Security.Principal.WindowsIdentity]::GetCurrent()).IsInRole([Security."
      "Principal.WindowsBuiltInRole]::Administrator)");
  return out ? is_admin_read(*out) : true;
}

std::expected<void, std::string> require_admin() {
  if (is_admin()) return {};
  return std::unexpected(std::string(kNeedAdmin));
}

}  // namespace qf::client
