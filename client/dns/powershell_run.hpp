#pragma once
// PowerShell for the DNS takeover: a script with a time limit, both output
// streams read while it runs, the trimmed output or an error text.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace qf::client {

// Runs `powershell -NoProfile -NonInteractive -Command <script>`. A limit of
// 0 waits without end; otherwise the script (and every process it started in
// its group) is killed after max(limit, 1) seconds. Result: the trimmed
// standard output on exit code 0; otherwise the trimmed standard error, or
// the trimmed standard output when that is empty (possibly an empty text).
// Errors of its own: "执行 powershell 失败:{}", "等 powershell 失败:{}",
// "powershell 超过 {}s 没返回,已杀掉".
std::expected<std::string, std::string> powershell_run(std::string_view script, std::uint64_t limit_secs);

// The limit of the scripts of a tunnel run that the takeover, its restore and
// the watch run (console_limit, in seconds).
std::uint64_t powershell_limit();

// True when a type A query for `name` sent to `resolver` yields a result
// (PowerShell's Resolve-DnsName, 8 s limit); false on any failure.
bool dns_resolves_via(std::string_view resolver, std::string_view name);

// Succeeds when every expected text is among the DNS servers of interface
// `if_index` (asked with powershell_limit()). Errors: the PowerShell error, "隧道适配器上读不到任何 DNS",
// "隧道适配器上是 {},缺 {}".
std::expected<void, std::string> adapter_dns_check(std::uint32_t if_index, std::span<const std::string> expected);

// The judgement of adapter_dns_check on PowerShell's output, apart for tests
// and fuzzing.
std::expected<void, std::string> adapter_dns_judge(std::string_view output, std::span<const std::string> expected);

// The scripts, for the journal checks of tests.
std::string dns_resolves_via_script(std::string_view resolver, std::string_view name);
std::string adapter_dns_script(std::uint32_t if_index);

}  // namespace qf::client
