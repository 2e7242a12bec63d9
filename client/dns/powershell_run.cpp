/*
 * Runs PowerShell scripts through console_run under a time limit and turns each outcome into
 * trimmed standard output or an error text. The DNS helpers build their scripts as text and judge
 * what comes back: dns_resolves_via reduces a resolver query to a YES or NO check, and
 * adapter_dns_check reads the adapter's server list and hands it to adapter_dns_judge, which needs
 * no PowerShell and so can be tested alone.
 */
#include "client/dns/powershell_run.hpp"

#include "client/tunnel/console_output.hpp"
#include "client/tunnel/console_run.hpp"
#include "client/tunnel/full_tunnel.hpp"
#include "mesh0/base/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>

namespace qf::client {
namespace {

// The limit of dns_resolves_via.
constexpr std::uint64_t kResolveLimitSecs = 8;

// Console bytes are decoded to text first and only then trimmed of surrounding whitespace.
std::string trimmed(const std::string& bytes) { return std::string(mesh0::trim(decode_console_output(bytes))); }

}  // namespace

std::expected<std::string, std::string> powershell_run(std::string_view script, std::uint64_t limit_secs) {
  std::array<std::string, 4> args{"-NoProfile", "-NonInteractive", "-Command", std::string(script)};
  // A limit of 0 is passed on as a zero duration, the wait without end; any other value becomes
  // that many seconds.
  auto limit = limit_secs == 0 ? std::chrono::seconds(0) : std::chrono::seconds(std::max<std::uint64_t>(limit_secs, 1));
  auto r = console_run("powershell", args, limit);
  if (!r) {
    switch (r.error().kind) {
      case ConsoleFailure::Kind::NotStarted:
        return std::unexpected(fmt::format("执行 powershell 失败:{}", r.error().text));
      case ConsoleFailure::Kind::WaitFailed:
        return std::unexpected(fmt::format("等 powershell 失败:{}", r.error().text));
      // A timeout leaves the switch and gets the shared text below, which shows the limit as the
      // caller gave it.
      case ConsoleFailure::Kind::TimedOut: break;
    }
    return std::unexpected(fmt::format("powershell 超过 {}s 没返回,已杀掉", limit_secs));
  }
  auto out_text = trimmed(r->out);
  auto err_text = trimmed(r->err);
  if (r->exit_code == 0) return out_text;
  // On a nonzero exit, standard error is preferred; when it is empty, standard output becomes the
  // error, which may itself be empty.
  return std::unexpected(err_text.empty() ? out_text : err_text);
}

std::uint64_t powershell_limit() { return static_cast<std::uint64_t>(console_limit().count()); }

std::string dns_resolves_via_script(std::string_view resolver, std::string_view name) {
  // With -ErrorAction SilentlyContinue a failed lookup leaves $r empty, so the script prints NO.
  return fmt::format(
      "$r = Resolve-DnsName -Name '{}' -Server {} -Type A -DnsOnly -QuickTimeout -ErrorAction SilentlyContinue; if "
      "($r) {{ 'YES' }} else {{ 'NO' }}",
      name, resolver);
}

std::string adapter_dns_script(std::uint32_t if_index) {
  // All server addresses of the interface are joined with single spaces, the form
  // adapter_dns_judge splits.
  return fmt::format("(Get-DnsClientServerAddress -InterfaceIndex {} | ForEach-Object ServerAddresses) -join ' '",
                     if_index);
}

bool dns_resolves_via(std::string_view resolver, std::string_view name) {
  auto r = powershell_run(dns_resolves_via_script(resolver, name), kResolveLimitSecs);
  // A PowerShell failure, a timeout and output without YES all count as false.
  return r && r->find("YES") != std::string::npos;
}

std::expected<void, std::string> adapter_dns_check(std::uint32_t if_index, std::span<const std::string> expected) {
  auto r = powershell_run(adapter_dns_script(if_index), powershell_limit());
  if (!r) return std::unexpected(r.error());
  return adapter_dns_judge(*r, expected);
}

std::expected<void, std::string> adapter_dns_judge(std::string_view output, std::span<const std::string> expected) {
  std::vector<std::string> found;
  for (auto token : split_white(output)) found.emplace_back(token);
  if (found.empty()) return std::unexpected("隧道适配器上读不到任何 DNS");
  for (const auto& want : expected) {
    if (std::find(found.begin(), found.end(), want) == found.end()) {
      return std::unexpected(fmt::format("隧道适配器上是 {},缺 {}", list_form(found), want));
    }
  }
  return {};
}

}  // namespace qf::client
