#include "client/dns/powershell_run.hpp"

#include "client/tunnel/console_output.hpp"
#include "client/tunnel/full_tunnel.hpp"
#include "mesh0/base/text.hpp"
#include "platform/child_process.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <future>
#include <thread>

namespace qf::client {
namespace {

// How often a running script is looked at.
constexpr std::chrono::milliseconds kPollEvery{80};
// The limit of dns_resolves_via.
constexpr std::uint64_t kResolveLimitSecs = 8;

std::string trimmed(const std::string& bytes) { return std::string(mesh0::trim(decode_console_output(bytes))); }

}  // namespace

std::expected<std::string, std::string> powershell_run(std::string_view script, std::uint64_t limit_secs) {
  std::array<std::string, 4> args{"-NoProfile", "-NonInteractive", "-Command", std::string(script)};
  auto started = platform::child_start("powershell", args);
  if (!started) return std::unexpected(fmt::format("执行 powershell 失败:{}", started.error().text));
  auto child = std::make_shared<platform::ChildProcess>(std::move(*started));
  auto out = std::async(std::launch::async, [child] { return child->read_all(platform::ChildStream::Out); });
  auto err = std::async(std::launch::async, [child] { return child->read_all(platform::ChildStream::Err); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::max<std::uint64_t>(limit_secs, 1));
  bool timed_out = false;
  int code = -1;
  while (true) {
    auto state = child->try_wait();
    if (!state) {
      // The readers finish on their own once the pipes close.
      child->kill_group();
      std::thread([out = std::move(out), err = std::move(err)]() mutable {
        out.wait();
        err.wait();
      }).detach();
      return std::unexpected(fmt::format("等 powershell 失败:{}", state.error()));
    }
    if (*state) {
      code = **state;
      break;
    }
    if (limit_secs != 0 && std::chrono::steady_clock::now() >= deadline) {
      child->kill_group();
      code = child->wait();
      timed_out = true;
      break;
    }
    std::this_thread::sleep_for(kPollEvery);
  }
  // Whatever the script left running in its group would keep the pipes open.
  child->kill_group();
  auto out_text = trimmed(out.get());
  auto err_text = trimmed(err.get());
  if (timed_out) return std::unexpected(fmt::format("powershell 超过 {}s 没返回,已杀掉", limit_secs));
  if (code == 0) return out_text;
  return std::unexpected(err_text.empty() ? out_text : err_text);
}

std::string dns_resolves_via_script(std::string_view resolver, std::string_view name) {
  return fmt::format(
      "$r = Resolve-DnsName -Name '{}' -Server {} -Type A -DnsOnly -QuickTimeout -ErrorAction SilentlyContinue; if "
      "($r) {{ 'YES' }} else {{ 'NO' }}",
      name, resolver);
}

std::string adapter_dns_script(std::uint32_t if_index) {
  return fmt::format("(Get-DnsClientServerAddress -InterfaceIndex {} | ForEach-Object ServerAddresses) -join ' '",
                     if_index);
}

bool dns_resolves_via(std::string_view resolver, std::string_view name) {
  auto r = powershell_run(dns_resolves_via_script(resolver, name), kResolveLimitSecs);
  return r && r->find("YES") != std::string::npos;
}

std::expected<void, std::string> adapter_dns_check(std::uint32_t if_index, std::span<const std::string> expected) {
  auto r = powershell_run(adapter_dns_script(if_index), 0);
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
