// The DNS takeover against the simulated host in model mode (fault rules
// script PowerShell's answers) and the in-memory filtering platform.

#include "client/dns/dns_takeover.hpp"
#include "tests/support/fake_wfp.hpp"
#include "tests/support/log_lines.hpp"
#include "tests/support/winsim.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <regex>

namespace qf::client {
namespace {

using nlohmann::json;
using Lines = std::vector<std::string>;

// Interface index of the simulated tunnel adapter. It is the `if_index` that `settings` hands to
// the takeover and the index the guards reset, so the permit filters expected below end in " if
// 9".
constexpr std::uint32_t kTunnelIndex = 9;

json model_host() {
  return {{"mode", "model"},
          {"interfaces",
           {{{"index", 4}, {"alias", "Ethernet"}, {"metric_v4", 25}, {"dns_v4", {"8.8.8.8", "192.168.1.1"}}},
            {{"index", kTunnelIndex}, {"alias", "Quillfern"}, {"metric_v4", 5}}}},
          {"routes", {{{"prefix", "0.0.0.0/0"}, {"next_hop", "192.168.1.1"}, {"if_index", 4}, {"metric", 0}}}},
          {"dns_answers", {"192.168.1.1", "8.8.8.8"}}};
}

DnsSettings settings(Lines servers) {
  DnsSettings s;
  s.allow = {"203.0.113.5", "2001:db8::5"};
  s.servers = std::move(servers);
  s.adapter = "Quillfern";
  s.vtep_ip = "10.77.0.2";
  s.if_index = kTunnelIndex;
  return s;
}

// The resolver each Resolve-DnsName call asked, in order.
Lines resolved_servers(const qf::test::WinSimHost& host) {
  // Holds the argument after `-Server` in each recorded ps-resolve-a script, in the order the host
  // recorded them. A script without `-Server` adds nothing, so only queries aimed at a named
  // resolver count.
  Lines out;
  // Static, so the pattern is compiled once for all calls.
  static const std::regex server(R"(-Server (\S+))");
  for (const auto& script : host.scripts("ps-resolve-a")) {
    std::smatch m;
    if (std::regex_search(script, m, server)) out.push_back(m[1]);
  }
  return out;
}

// Reads the host's current state and returns the interface aliased "Quillfern". If none is found
// it returns an empty JSON value, and `contains("dns_static_v4")` on that value is false.
json tunnel_entry(const qf::test::WinSimHost& host) {
  auto h = host.host();
  for (const auto& e : h["interfaces"]) {
    if (e["alias"] == "Quillfern") return e;
  }
  return {};
}

// The reverse check is the baseline's last question: after the lock-down
// the model must not answer it.
json reverse_blocked(const std::string& server, int answered_before) {
  // With `answered_before` = 1 the first ps-resolve-a to `server` is left to the model, which
  // answers it as the baseline. The next one, asked after the lock-down, gets "NO".
  return {{"form", "ps-resolve-a"}, {"arg", server}, {"skip", answered_before}, {"stdout", "NO\r\n"}};
}

// One scenario for `dns_takeover_start`. `warn` is matched as a substring of exactly one log line,
// and an empty `warn` skips that check.
struct StartCase {
  std::string name;
  Lines servers;
  std::vector<json> faults;
  std::function<void(json&)> host_change;
  DnsTakeoverState state;
  std::string reason;
  Lines taken;       // servers of the takeover
  Lines asked;       // Resolve-DnsName servers in order
  bool applied;      // the adapter DNS was set
  std::string warn;  // a warning expected in the log
};

// Lets gtest name a failing parameter by its case name instead of dumping the struct's bytes.
void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class DnsTakeoverStart : public ::testing::TestWithParam<StartCase> {};

// The order matters. The host JSON is edited, then the host is built, then faults are added, and
// the log capture exists before the takeover starts so its warnings are caught. A Pending outcome
// must leave an open WFP session, the taken servers as the adapter's static DNS, both metrics at 1
// and one DNS cache flush. Any other outcome must leave no guard, no open session and no static
// DNS on the adapter.
TEST_P(DnsTakeoverStart, Outcome) {
  const auto& c = GetParam();
  auto h = model_host();
  if (c.host_change) c.host_change(h);
  qf::test::WinSimHost host(h);
  for (const auto& f : c.faults) host.add_fault(f);
  qf::test::FakeWfp wfp;
  qf::test::LogLines log;
  auto t = dns_takeover_start(settings(c.servers), wfp);
  EXPECT_EQ(t.state, c.state);
  EXPECT_EQ(t.reason, c.reason);
  EXPECT_EQ(t.servers, c.taken);
  EXPECT_EQ(resolved_servers(host), c.asked);
  EXPECT_EQ(host.calls("ps-set-dns").size(), c.applied ? 1u : 0u);
  if (!c.warn.empty()) {
    EXPECT_EQ(log.with(c.warn).size(), 1u) << c.warn;
  }
  if (c.state == DnsTakeoverState::Pending) {
    EXPECT_TRUE(t.guard.has_value() && t.guard->wfp && t.guard->wfp->is_open());
    EXPECT_EQ(t.adapter, "Quillfern");
    EXPECT_EQ(tunnel_entry(host)["dns_static_v4"], json(c.taken));
    EXPECT_EQ(tunnel_entry(host)["metric_v4"], 1);
    EXPECT_EQ(tunnel_entry(host)["metric_v6"], 1);
    EXPECT_EQ(host.calls("ipconfig-flushdns").size(), 1u);
  } else {
    EXPECT_FALSE(t.guard.has_value());
    EXPECT_EQ(t.adapter, "");
    EXPECT_EQ(wfp.open_sessions, 0);
    EXPECT_FALSE(tunnel_entry(host).contains("dns_static_v4")) << "the adapter's DNS is reset";
  }
  host.expect_all_supported();
}

// Warning expected when no baseline resolver can be found before the lock-down. The takeover still
// goes on to Pending without the reverse check.
const std::string kNoReverse =
    "接管前量不到任何可用的外部 DNS,本次无法用「反向判据」证明并行解析泄漏被挡住;上线前请按 dev-mesh-client-dns.md "
    "手工跑一次 Resolve-DnsName -Server";

INSTANTIATE_TEST_SUITE_P(
    Cases, DnsTakeoverStart,
    ::testing::Values(
        StartCase{"EmptyList", {}, {}, {}, DnsTakeoverState::Bypass, "主控没有下发公司 DNS", {}, {}, false, ""},
        StartCase{"NamesOnly",
                  {"dns.corp.example", " "},
                  {},
                  {},
                  DnsTakeoverState::Bypass,
                  R"(主控下发的 DNS ["dns.corp.example", " "] 解析不出 IP 地址)",
                  {},
                  {},
                  false,
                  ""},
        StartCase{"Ipv6Only",
                  {"fd00::53"},
                  {},
                  {},
                  DnsTakeoverState::Bypass,
                  R"(主控下发的公司 DNS ["fd00::53"] 全是 IPv6,隧道承载不了)",
                  {},
                  {},
                  false,
                  R"(有 IPv6 地址 ["fd00::53"],已忽略)"},
        StartCase{"OneV4OneV6",
                  {" 10.0.0.53 ", "FD00::0053"},
                  {reverse_blocked("192.168.1.1", 1)},
                  {},
                  DnsTakeoverState::Pending,
                  "",
                  {"10.0.0.53"},
                  {"192.168.1.1", "192.168.1.1"},
                  true,
                  R"(WARN qf_client::dns: 主控下发的公司 DNS 里有 IPv6 地址 ["fd00::53"],已忽略)"},
        StartCase{"BaselineOnSecondTry",
                  {"10.0.0.53"},
                  {{{"form", "ps-resolve-a"}, {"arg", "192.168.1.1"}, {"times", 1}, {"stdout", "NO\r\n"}},
                   reverse_blocked("192.168.1.1", 1)},
                  {},
                  DnsTakeoverState::Pending,
                  "",
                  {"10.0.0.53"},
                  {"192.168.1.1", "192.168.1.1", "192.168.1.1"},
                  true,
                  "反向判据通过:到 192.168.1.1:53 的查询已被封堵"},
        // The gateway is also a DNS server of Ethernet: listed once, first;
        // the company server listed there is never a candidate.
        StartCase{
            "GatewayAlsoDnsServer",
            {"10.0.0.53"},
            {{{"form", "ps-resolve-a"}, {"arg", "192.168.1.1"}, {"stdout", "NO\r\n"}}, reverse_blocked("8.8.8.8", 1)},
            [](json& h) {
              h["interfaces"][0]["dns_v4"] = {"8.8.8.8", "10.0.0.53", "192.168.1.1", "fe80::1"};
            },
            DnsTakeoverState::Pending,
            "",
            {"10.0.0.53"},
            {"192.168.1.1", "192.168.1.1", "8.8.8.8", "8.8.8.8"},
            true,
            "反向判据通过:到 8.8.8.8:53 的查询已被封堵"},
        StartCase{"NoBaseline",
                  {"10.0.0.53"},
                  {},
                  [](json& h) {
                    // Removing Ethernet's DNS and the default route leaves no candidate resolver,
                    // so no Resolve-DnsName runs at all.
                    h["interfaces"][0].erase("dns_v4");
                    h["routes"] = json::array();
                  },
                  DnsTakeoverState::Pending,
                  "",
                  {"10.0.0.53"},
                  {},
                  true,
                  "WARN qf_client::dns::windows: " + kNoReverse},
        StartCase{"SetServersFails",
                  {"10.0.0.53"},
                  {{{"form", "ps-set-dns"}, {"exit", 1}, {"stderr", "Access is denied.\r\n"}}},
                  {},
                  DnsTakeoverState::Bypass,
                  "在隧道适配器上设 DNS 失败:Access is denied.",
                  {},
                  {"192.168.1.1"},
                  true,
                  "WARN qf_client::dns: DNS 接管失败,已回退到绕行:在隧道适配器上设 DNS 失败:Access is denied."},
        StartCase{"ReverseCheckAnswered",
                  {"10.0.0.53"},
                  {},
                  {},
                  DnsTakeoverState::Bypass,
                  "WFP 过滤器没拦住到 192.168.1.1:53 的查询(接管前后都能解出 www.example.com)—— Windows "
                  "的并行解析仍会从物理网卡问出去,污染照旧;本次不接管",
                  {},
                  {"192.168.1.1", "192.168.1.1"},
                  true,
                  "DNS 接管失败,已回退到绕行:WFP 过滤器没拦住"},
        StartCase{"AdapterCheckFails",
                  {"10.0.0.53"},
                  {reverse_blocked("192.168.1.1", 1), {{"form", "ps-dns-servers-if"}, {"stdout", "\r\n"}}},
                  {},
                  DnsTakeoverState::Bypass,
                  "隧道适配器上读不到任何 DNS",
                  {},
                  {"192.168.1.1", "192.168.1.1"},
                  true,
                  "DNS 接管失败,已回退到绕行:隧道适配器上读不到任何 DNS"}),
    [](const auto& p) { return p.param.name; });

// Setting the adapter's DNS comes before the lock-down and the metric change. When it fails,
// nothing else has been touched, so there is also nothing to reset.
TEST(DnsTakeover, SetServersFailingChangesNothingElse) {
  qf::test::WinSimHost host(model_host());
  host.add_fault({{"form", "ps-set-dns"}, {"exit", 1}, {"stderr", "x"}});
  qf::test::FakeWfp wfp;
  auto t = dns_takeover_start(settings({"10.0.0.53"}), wfp);
  EXPECT_EQ(t.state, DnsTakeoverState::Bypass);
  EXPECT_TRUE(wfp.calls.empty()) << "no lock-down";
  EXPECT_TRUE(host.calls("netsh-set-metric-v4").empty()) << "no metric";
  EXPECT_TRUE(host.calls("ps-reset-dns").empty()) << "nothing undone";
}

// The extra allow entry "not an address" produces no filter, which is why six permits are
// expected.
TEST(DnsTakeover, WhatTheLockDownPermits) {
  qf::test::WinSimHost host(model_host());
  host.add_fault(reverse_blocked("192.168.1.1", 1));
  qf::test::FakeWfp wfp;
  auto s = settings({"10.0.0.53", "10.0.0.54"});
  s.allow.push_back("not an address");
  auto t = dns_takeover_start(s, wfp);
  ASSERT_EQ(t.state, DnsTakeoverState::Pending);
  using platform::wfp::Field;
  Lines permits;
  for (const auto& f : wfp.filters()) {
    if (f.action != platform::wfp::Action::Permit) continue;
    const auto& v = f.conditions.at(0).value;
    if (const auto* m4 = std::get_if<platform::wfp::V4AddrMask>(&v)) {
      permits.push_back(fmt::format("{:08X}/{:08X}", m4->addr, m4->mask));
    } else {
      permits.push_back(fmt::format("v6/{}", std::get<platform::wfp::V6AddrMask>(v).prefix));
    }
    for (const auto& c : f.conditions) {
      if (c.field == Field::IpLocalInterface) {
        permits.back() += fmt::format(" if {}", std::get<platform::wfp::InterfaceIndex>(c.value).index);
      }
    }
  }
  // Loopback, the two servers (only through the adapter), the gateway's IPv4
  // endpoint; ::1 and the gateway's IPv6 endpoint.
  EXPECT_EQ(permits, (Lines{"7F000001/FF000000", "0A000035/FFFFFFFF if 9", "0A000036/FFFFFFFF if 9",
                            "CB007105/FFFFFFFF", "v6/128", "v6/128"}));
  // Both servers are set in one call, in the order given, on the tunnel's index.
  EXPECT_EQ(host.scripts("ps-set-dns"),
            (Lines{"Set-DnsClientServerAddress -InterfaceIndex 9 -ServerAddresses @('10.0.0.53','10.0.0.54')"}));
}

// An `if_index` of 0 is refused before any host call, so the journal stays empty.
TEST(DnsTakeover, ApplyErrorsBeforeAndAtTheLockDown) {
  qf::test::WinSimHost host(model_host());
  qf::test::FakeWfp wfp;
  auto s = settings({"10.0.0.53"});
  s.if_index = 0;
  auto none = dns_takeover_apply(s, Lines{"10.0.0.53"}, wfp);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), "拿不到隧道适配器索引,本次不接管 DNS");
  EXPECT_TRUE(host.journal().empty()) << "nothing asked or changed";

  wfp.fail_at = 1;  // engine open
  wfp.fail_status = 5;
  // The WFP engine fails to open after the adapter DNS and metric were already set. The DNS is
  // reset once, but the metric is left at 1.
  auto locked = dns_takeover_apply(settings({"10.0.0.53"}), Lines{"10.0.0.53"}, wfp);
  ASSERT_FALSE(locked.has_value());
  EXPECT_TRUE(locked.error().starts_with("打不开 WFP 引擎(FwpmEngineOpen0 = 5)")) << locked.error();
  EXPECT_EQ(host.calls("ps-reset-dns").size(), 1u) << "the adapter's DNS is reset";
  EXPECT_EQ(tunnel_entry(host)["metric_v4"], 1) << "the metric stays";
  EXPECT_FALSE(tunnel_entry(host).contains("dns_static_v4"));
}

// A guard restores at most once. The first explicit restore clears its session, the second does
// nothing, and moving the restored guard and destroying both copies adds nothing more. The totals
// stay at one DNS reset, one flush and one session close.
TEST(DnsGuard, RestoredExactlyOnce) {
  qf::test::WinSimHost host(model_host());
  qf::test::FakeWfp wfp;
  {
    auto session = wfp_dns_lockdown_open({}, wfp);
    ASSERT_TRUE(session.has_value());
    DnsGuard g(std::move(*session), kTunnelIndex);
    dns_guard_restore(g);
    EXPECT_FALSE(g.wfp.has_value());
    dns_guard_restore(g);
    DnsGuard moved(std::move(g));
  }
  EXPECT_EQ(host.calls("ps-reset-dns").size(), 1u);
  EXPECT_EQ(host.calls("ipconfig-flushdns").size(), 1u);
  EXPECT_EQ(wfp.open_sessions, 0);
  EXPECT_EQ(std::ranges::count(wfp.calls, std::string("close"), &qf::test::FakeWfp::Call::what), 1);
}

// Move-assigning a guard restores the target first, which resets index 3 because it has no
// session, then takes over the open session. Leaving the scope restores index 9 through `other`,
// so there are two resets and no open session.
TEST(DnsGuard, ReleaseAndAssignmentRestore) {
  qf::test::WinSimHost host(model_host());
  qf::test::FakeWfp wfp;
  {
    DnsTakeover t;
    t.guard.emplace(std::move(*wfp_dns_lockdown_open({}, wfp)), kTunnelIndex);
    t.state = DnsTakeoverState::Pending;
    DnsGuard other(std::nullopt, 3);
    other = std::move(*t.guard);  // restores `other` (no session) first
    EXPECT_EQ(host.scripts("ps-reset-dns"),
              (Lines{"Set-DnsClientServerAddress -InterfaceIndex 3 -ResetServerAddresses -ErrorAction "
                     "SilentlyContinue"}));
    EXPECT_EQ(wfp.open_sessions, 1) << "the session moved with the guard";
  }
  EXPECT_EQ(wfp.open_sessions, 0);
  EXPECT_EQ(host.calls("ps-reset-dns").size(), 2u);
}

// A guard without a session still runs its restore on destruction. Here the reset fails with
// "gone", which is logged once at DEBUG, and the flush still runs.
TEST(DnsGuard, RestoreFailuresOnlyLogAtDebug) {
  qf::test::WinSimHost host(model_host());
  host.add_fault({{"form", "ps-reset-dns"}, {"exit", 1}, {"stderr", "gone"}});
  qf::test::LogLines log;
  { DnsGuard g(std::nullopt, kTunnelIndex); }
  EXPECT_EQ(log.with("DEBUG qf_client::dns::windows: 恢复隧道适配器 DNS 时:gone(适配器随进程消失,无需处理)").size(),
            1u);
  EXPECT_EQ(host.calls("ipconfig-flushdns").size(), 1u) << "restore completes its steps";
}

// Rollback turns a Verified takeover into Bypass and drops the guard, closing its session. It
// keeps `reason` and `servers`. A second rollback on the Bypass takeover does not reset the
// adapter again.
TEST(DnsTakeover, Rollback) {
  qf::test::WinSimHost host(model_host());
  qf::test::FakeWfp wfp;
  DnsTakeover t;
  t.guard.emplace(std::move(*wfp_dns_lockdown_open({}, wfp)), kTunnelIndex);
  t.state = DnsTakeoverState::Verified;
  t.servers = {"10.0.0.53"};
  t.reason = "why";
  dns_takeover_rollback(t);
  EXPECT_EQ(t.state, DnsTakeoverState::Bypass);
  EXPECT_FALSE(t.guard.has_value());
  EXPECT_EQ(t.reason, "why");
  EXPECT_EQ(t.servers, Lines{"10.0.0.53"});
  EXPECT_EQ(wfp.open_sessions, 0);
  dns_takeover_rollback(t);
  EXPECT_EQ(host.calls("ps-reset-dns").size(), 1u) << "a Bypass takeover is left alone";
}

// `dns_takeover_off` yields Bypass with no guard. The Pending and Verified texts list the servers
// joined by ", " in their given order.
TEST(DnsTakeover, StatusTexts) {
  auto off = dns_takeover_off();
  EXPECT_EQ(off.state, DnsTakeoverState::Bypass);
  EXPECT_FALSE(off.guard.has_value());
  struct Case {
    DnsTakeoverState state;
    std::string want;
  };
  for (const auto& c : {Case{DnsTakeoverState::Bypass, "DNS 未接管,域名查询可能被污染(未开全隧道)"},
                        Case{DnsTakeoverState::Pending, "DNS 配置已下(10.0.0.53, 10.0.0.54),等数据面起来后验证"},
                        Case{DnsTakeoverState::Verified, "DNS 已接管:10.0.0.53, 10.0.0.54,域名查询经隧道"}}) {
    auto t = dns_takeover_off();
    t.state = c.state;
    t.servers = {"10.0.0.53", "10.0.0.54"};
    EXPECT_EQ(dns_takeover_status_text(t), c.want);
  }
}

}  // namespace
}  // namespace qf::client
