/*
 * Installs and removes a DNS takeover on Windows. dns_takeover_start keeps the IPv4 company
 * servers and calls dns_takeover_apply, which first finds an outside baseline resolver. It then
 * sets the servers on the tunnel adapter through PowerShell, sets the adapter metric to 1 through
 * netsh, opens a WFP lockdown session and flushes the resolver cache. If the baseline still
 * resolves after the lockdown, the filter did not block it and the takeover is undone. DnsGuard
 * owns the WFP session and the adapter index; dns_guard_restore closes the session, resets the
 * adapter's servers and flushes the cache, at most once per armed guard. The resulting Pending
 * takeover is later verified, or rolled back, by dns_takeover_verify.
 */
#include "client/dns/dns_takeover.hpp"

#include "client/dns/dns_probe.hpp"
#include "client/dns/powershell_run.hpp"
#include "client/tunnel/command_run.hpp"
#include "client/tunnel/console_output.hpp"
#include "client/tunnel/full_tunnel.hpp"
#include "client/tunnel/ip_addr.hpp"
#include "mesh0/base/text.hpp"
#include "mesh0/log.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <utility>

namespace qf::client {
namespace {

constexpr std::string_view kDnsLog = "qf_client::dns";
constexpr std::string_view kDnsWindowsLog = "qf_client::dns::windows";
// The limit of the default-route question; every other script has powershell_limit().
constexpr std::uint64_t kNextHopLimitSecs = 8;
// At most this many outside resolvers are tried for the baseline.
constexpr std::size_t kBaselineCandidates = 2;

// Unlike dns_probe_name, an IP literal is accepted here; text that fails the check falls back to
// the built-in name.
std::string reverse_probe_name(const DnsSettings& s) {
  if (s.probe_domain) {
    auto t = mesh0::trim(*s.probe_domain);
    if (dns_probe_name_ok(t)) return std::string(t);
  }
  return std::string(kDnsProbeName);
}

// Outside resolvers worth a baseline: not loopback, not link-local IPv6.
bool baseline_worthy(const IpAddr& a) {
  if (const auto* v4 = std::get_if<platform::Ipv4Bytes>(&a)) return (*v4)[0] != 127;
  const auto& v6 = std::get<platform::Ipv6Bytes>(a);
  // Builds ::1, which is fifteen zero bytes followed by 1.
  platform::Ipv6Bytes loop{};
  loop[15] = 1;
  if (v6 == loop) return false;
  // Skips addresses whose first byte is 0xfe and whose second byte has its top bit set, such as
  // fe80::1.
  return !(v6[0] == 0xfe && (v6[1] & 0x80) != 0);
}

// Collects the resolvers of every other interface; if the script fails, the list is empty. The
// list is sorted as text and deduplicated, so a resolver set on several interfaces appears once.
std::vector<std::string> other_servers(std::uint32_t if_index) {
  auto out = powershell_run(dns_other_servers_script(if_index), powershell_limit());
  std::vector<std::string> found;
  if (!out) return found;
  // Splits on whitespace because the script joins all addresses with spaces.
  for (auto token : split_white(*out)) {
    auto a = ip_addr_parse(token);
    if (a && baseline_worthy(*a)) found.emplace_back(token);
  }
  std::ranges::sort(found);
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

std::optional<std::string> default_next_hop() {
  auto out = powershell_run(dns_default_next_hop_script(), kNextHopLimitSecs);
  if (!out) return std::nullopt;
  auto a = ipv4_addr_parse(mesh0::trim(*out));
  if (!a || *a == platform::Ipv4Bytes{} || (*a)[0] == 127) return std::nullopt;
  return ip_addr_text(*a);
}

std::vector<std::string> baseline_candidates(const DnsSettings& s, std::span<const std::string> servers) {
  auto list = other_servers(s.if_index);
  if (auto hop = default_next_hop()) list.insert(list.begin(), *hop);
  std::vector<std::string> out;
  for (auto& c : list) {
    if (std::ranges::find(servers, c) != servers.end()) continue;
    if (std::ranges::find(out, c) != out.end()) continue;
    out.push_back(std::move(c));
    if (out.size() == kBaselineCandidates) break;
  }
  return out;
}

std::optional<std::string> find_baseline(std::span<const std::string> candidates, const std::string& name) {
  for (const auto& c : candidates) {
    // Each candidate gets a second try before the next candidate is tried. If none resolves, only
    // a warning is logged and the takeover goes ahead without the reverse check.
    if (dns_resolves_via(c, name) || dns_resolves_via(c, name)) return c;
  }
  log::warn(kDnsWindowsLog,
            "接管前量不到任何可用的外部 DNS,本次无法用「反向判据」证明并行解析泄漏被挡住;上线前请按 "
            "dev-mesh-client-dns.md 手工跑一次 Resolve-DnsName -Server");
  return std::nullopt;
}

void set_metrics(std::uint32_t if_index) {
  // Sets the metric on the active store for both families; netsh failures are ignored.
  for (const char* family : {"ipv4", "ipv6"}) {
    std::array<std::string, 7> args{"interface", family,        "set", "interface", std::to_string(if_index),
                                    "metric=1",  "store=active"};
    (void)command_run("netsh", args);
  }
}

// Drops answers cached before the change, so later lookups use the new servers.
void flush_cache() {
  std::array<std::string, 1> args{"/flushdns"};
  (void)command_run("ipconfig", args);
}

// Parsed as they are, without trimming; texts that are no address are skipped.
std::vector<IpAddr> addresses(std::span<const std::string> texts) {
  std::vector<IpAddr> out;
  for (const auto& t : texts) {
    if (auto a = ip_addr_parse(t)) out.push_back(*a);
  }
  return out;
}

// The company servers through the adapter only; the endpoint anywhere.
DnsPermits permitted(const DnsSettings& s, std::span<const std::string> servers) {
  return DnsPermits{addresses(servers), s.if_index, addresses(s.allow)};
}

DnsTakeover bypass(std::string reason) {
  DnsTakeover t;
  t.reason = std::move(reason);
  return t;
}

DnsTakeover failed(std::string reason) {
  log::warn(kDnsLog, fmt::format("DNS 接管失败,已回退到绕行:{}", reason));
  return bypass(std::move(reason));
}

}  // namespace

// The source is disarmed and its session reset, so only one guard ever restores the same takeover.
DnsGuard::DnsGuard(DnsGuard&& o) noexcept
    : wfp(std::move(o.wfp)), if_index(o.if_index), armed_(std::exchange(o.armed_, false)) {
  o.wfp.reset();
}

DnsGuard& DnsGuard::operator=(DnsGuard&& o) noexcept {
  if (this != &o) {
    // The guard being overwritten restores its own takeover first; otherwise its session would be
    // replaced without being closed.
    dns_guard_restore(*this);
    wfp = std::move(o.wfp);
    o.wfp.reset();
    if_index = o.if_index;
    armed_ = std::exchange(o.armed_, false);
  }
  return *this;
}

// Dropping an armed guard undoes the takeover.
DnsGuard::~DnsGuard() { dns_guard_restore(*this); }

std::string dns_set_servers_script(std::uint32_t if_index, std::span<const std::string> servers) {
  std::vector<std::string> quoted;
  for (const auto& s : servers) quoted.push_back(fmt::format("'{}'", s));
  return fmt::format("Set-DnsClientServerAddress -InterfaceIndex {} -ServerAddresses @({})", if_index,
                     fmt::join(quoted, ","));
}

std::string dns_reset_servers_script(std::uint32_t if_index) {
  return fmt::format(
      "Set-DnsClientServerAddress -InterfaceIndex {} -ResetServerAddresses -ErrorAction SilentlyContinue", if_index);
}

// The doubled braces are fmt escapes for the literal braces of the PowerShell script block.
std::string dns_other_servers_script(std::uint32_t if_index) {
  return fmt::format(
      "(Get-DnsClientServerAddress | Where-Object {{ $_.InterfaceIndex -ne {} }} | ForEach-Object ServerAddresses) "
      "-join ' '",
      if_index);
}

std::string dns_default_next_hop_script() {
  return "(Get-NetRoute -AddressFamily IPv4 -DestinationPrefix '0.0.0.0/0' -ErrorAction SilentlyContinue | "
         "Sort-Object RouteMetric | Select-Object -First 1).NextHop";
}

void dns_guard_restore(DnsGuard& guard) {
  // armed_ is cleared first, so a later call, such as the one from the destructor, does nothing.
  if (!guard.armed_) return;
  guard.armed_ = false;
  if (guard.wfp) {
    auto session = std::move(*guard.wfp);
    guard.wfp.reset();
    wfp_session_close(session);
  }
  try {
    // A failed reset is only logged at debug level.
    if (auto r = powershell_run(dns_reset_servers_script(guard.if_index), powershell_limit()); !r) {
      log::debug(kDnsWindowsLog, fmt::format("恢复隧道适配器 DNS 时:{}(适配器随进程消失,无需处理)", r.error()));
    }
    flush_cache();
  } catch (const std::exception& e) {
    // Restore runs from destructors: nothing may escape it.
    log::debug(kDnsWindowsLog, fmt::format("恢复隧道适配器 DNS 时:{}(适配器随进程消失,无需处理)", e.what()));
  }
}

std::expected<DnsGuard, std::string> dns_takeover_apply(const DnsSettings& s, std::span<const std::string> servers,
                                                        platform::wfp::Engine& engine) {
  if (s.if_index == 0) return std::unexpected("拿不到隧道适配器索引,本次不接管 DNS");
  auto name = reverse_probe_name(s);
  // The baseline must be measured before any change, while the outside resolver can still be
  // reached.
  auto baseline = find_baseline(baseline_candidates(s, servers), name);
  if (auto r = powershell_run(dns_set_servers_script(s.if_index, servers), powershell_limit()); !r) {
    return std::unexpected(fmt::format("在隧道适配器上设 DNS 失败:{}", r.error()));
  }
  set_metrics(s.if_index);
  auto session = wfp_dns_lockdown_open(permitted(s, servers), engine);
  if (!session) {
    (void)powershell_run(dns_reset_servers_script(s.if_index), powershell_limit());
    return std::unexpected(session.error());
  }
  flush_cache();
  // From here on the guard owns the session, so any later failure undoes everything through
  // dns_guard_restore.
  DnsGuard guard(std::move(*session), s.if_index);
  if (baseline) {
    // After the lockdown, one query to the baseline decides: an answer means the filter did not
    // block it. Without a baseline, this check is skipped.
    if (dns_resolves_via(*baseline, name)) {
      dns_guard_restore(guard);
      return std::unexpected(fmt::format(
          "WFP 过滤器没拦住到 {}:53 的查询(接管前后都能解出 {})—— Windows 的并行解析仍会从物理网卡问出去,污染照旧;"
          "本次不接管",
          *baseline, name));
    }
    log::info(kDnsWindowsLog, fmt::format("反向判据通过:到 {}:53 的查询已被封堵", *baseline));
  }
  return guard;
}

DnsTakeover dns_takeover_off() { return bypass("未开全隧道"); }

DnsTakeover dns_takeover_start(const DnsSettings& s, platform::wfp::Engine& engine) {
  std::vector<std::string> v4;
  std::vector<std::string> v6;
  // Texts are trimmed and rewritten by ip_addr_text; unparseable entries are dropped, and IPv6
  // entries are only warned about.
  for (const auto& text : s.servers) {
    auto a = ip_addr_parse(mesh0::trim(text));
    if (!a) continue;
    (std::holds_alternative<platform::Ipv4Bytes>(*a) ? v4 : v6).push_back(ip_addr_text(*a));
  }
  if (!v6.empty()) {
    log::warn(kDnsLog, fmt::format("主控下发的公司 DNS 里有 IPv6 地址 {},已忽略 —— 隧道只承载 IPv4,设上去会被"
                                   "自己收进隧道后丢掉",
                                   list_form(v6)));
  }
  // The reason tells the three cases apart: no servers were sent, all were IPv6, or none was an
  // address.
  if (v4.empty()) {
    if (s.servers.empty()) return bypass("主控没有下发公司 DNS");
    if (!v6.empty()) return bypass(fmt::format("主控下发的公司 DNS {} 全是 IPv6,隧道承载不了", list_form(v6)));
    return bypass(fmt::format("主控下发的 DNS {} 解析不出 IP 地址", list_form(s.servers)));
  }
  auto guard = dns_takeover_apply(s, v4, engine);
  if (!guard) return failed(guard.error());
  // If the adapter's configured servers fail adapter_dns_check, the guard is restored before the
  // failure is returned.
  if (auto check = adapter_dns_check(s.if_index, v4); !check) {
    dns_guard_restore(*guard);
    return failed(check.error());
  }
  // The reason stays empty; the status text shows it only for Bypass.
  DnsTakeover t;
  t.guard.emplace(std::move(*guard));
  t.servers = std::move(v4);
  t.adapter = s.adapter;
  t.state = DnsTakeoverState::Pending;
  return t;
}

void dns_takeover_rollback(DnsTakeover& t) {
  if (t.state == DnsTakeoverState::Bypass) return;
  // The guard is moved out before it is restored, so the takeover no longer holds it.
  if (t.guard) {
    auto g = std::move(*t.guard);
    t.guard.reset();
    dns_guard_restore(g);
  }
  t.state = DnsTakeoverState::Bypass;
}

std::string dns_takeover_status_text(const DnsTakeover& t) {
  switch (t.state) {
    case DnsTakeoverState::Pending:
      return fmt::format("DNS 配置已下({}),等数据面起来后验证", fmt::join(t.servers, ", "));
    case DnsTakeoverState::Verified: return fmt::format("DNS 已接管:{},域名查询经隧道", fmt::join(t.servers, ", "));
    case DnsTakeoverState::Bypass: break;
  }
  return fmt::format("DNS 未接管,域名查询可能被污染({})", t.reason);
}

}  // namespace qf::client
