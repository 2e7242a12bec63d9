// The leak probe: its query bytes, its judgement of what comes back (a small
// Python responder per behaviour, in a namespace of its own), dnsmasq
// answering the query, and the verification of a pending takeover.

#include "client/dns/dns_probe.hpp"
#include "tests/support/fake_wfp.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/winsim.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

namespace qf::client {
namespace {

using Lines = std::vector<std::string>;
using std::chrono::milliseconds;

std::string err(const std::expected<void, std::string>& r) { return r ? std::string() : r.error(); }

TEST(DnsProbe, QueryBytes) {
  // id 0xBEEF, RD, one question; empty labels are skipped.
  const std::vector<std::uint8_t> want = {
      0xBE, 0xEF, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,                       // header
      3,    'w',  'w',  'w',  7,    'e',  'x',  'a',  'm',  'p',  'l',  'e',  3, 'c', 'o', 'm', 0,  // name
      0x00, 0x01, 0x00, 0x01};                                                                      // A, IN
  EXPECT_EQ(dns_probe_query("www.example.com", 0xBEEF), want);
  EXPECT_EQ(dns_probe_query(".www..example.com.", 0xBEEF), want);
  auto long_label = std::string(64, 'a') + ".example.com";
  EXPECT_EQ(dns_probe_query(long_label, 1).error(), "域名 " + long_label + " 的标签长度非法");
  EXPECT_TRUE(dns_probe_query(std::string(63, 'a') + ".example.com", 1).has_value());
}

TEST(DnsProbe, QueryName) {
  struct Case {
    std::optional<std::string> given;
    std::string want;
  };
  for (const auto& c :
       {Case{std::nullopt, "www.example.com"}, Case{" ctl.corp.example ", "ctl.corp.example"},
        Case{"", "www.example.com"}, Case{"10.0.0.1", "www.example.com"}, Case{"::1", "www.example.com"},
        Case{"bad name", "www.example.com"}, Case{"x'; rm", "www.example.com"},
        Case{std::string(254, 'a'), "www.example.com"}, Case{std::string(253, 'a'), std::string(253, 'a')}}) {
    EXPECT_EQ(dns_probe_name(c.given), c.want) << c.given.value_or("(none)");
  }
}

TEST(DnsProbe, ControllerProbeHost) {
  struct Case {
    std::string server;
    std::optional<std::string> want;
  };
  for (const auto& c : {Case{"https://ctl.corp.example", "ctl.corp.example"},
                        Case{" https://ctl.corp.example:8443/api/v1?x=1 ", "ctl.corp.example"},
                        Case{"ctl.corp.example:443", "ctl.corp.example"}, Case{"https://10.1.2.3:8443", std::nullopt},
                        Case{"https://[2001:db8::1]:8443/", std::nullopt}, Case{"https://[2001:db8::1]", std::nullopt},
                        Case{"2001:db8::1", std::nullopt}, Case{"", std::nullopt}, Case{"https://", std::nullopt}}) {
    EXPECT_EQ(controller_probe_host_from(c.server), c.want) << c.server;
  }
}

// Python responders on port 53 of addresses of one namespace's loopback.
class Responders {
 public:
  Responders() {
    for (int i = 1; i <= 10; ++i) ns.exec("ip addr add 10.9.0." + std::to_string(i) + "/32 dev lo");
  }
  ~Responders() {
    for (const auto& pid : pids_) qf::test::sh("kill " + pid + " 2>/dev/null");
    std::filesystem::remove_all(dir_);
  }

  // Starts one responder on `addr`; "other" replies from `other`.
  void start(const std::string& addr, const std::string& mode, const std::string& other = "") {
    auto log = this->log(addr);
    auto script = std::string(QF_SOURCE_DIR) + "/tests/client/dns/dns_responder.py";
    pids_.push_back(ns.exec_out("sh -c 'python3 " + script + " " + addr + " 53 " + mode + " " + log + " " + other +
                                " >/dev/null 2>&1 & echo $!'"));
    while (!pids_.back().empty() && pids_.back().back() == '\n') pids_.back().pop_back();
    logs_.push_back(log);
  }
  // Waits until every responder started listens, however long the
  // interpreter takes to start on a busy machine; one that ended fails the
  // test at once (the long bound only keeps a broken run from hanging).
  void ready() const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    for (std::size_t i = 0; i < logs_.size(); ++i) {
      while (!std::filesystem::exists(logs_[i] + ".ready")) {
        if (test::sh("kill -0 " + pids_[i] + " 2>/dev/null") != 0 || std::chrono::steady_clock::now() > end) {
          ADD_FAILURE() << "the responder on " << logs_[i] << " never listened";
          return;
        }
        std::this_thread::sleep_for(milliseconds(20));
      }
    }
  }
  // The datagrams a responder got, as hex lines.
  Lines got(const std::string& addr) const {
    Lines out;
    std::ifstream in(log(addr));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  template <typename F>
  auto run(F f) {
    return qf::test::in_netns(ns, f);
  }

  qf::test::NetNs ns{"dnsp"};

 private:
  std::string log(const std::string& addr) const { return (dir_ / (addr + ".log")).string(); }
  std::filesystem::path dir_ = [] {
    auto d = std::filesystem::temp_directory_path() / ("qf-dnsp-" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    return d;
  }();
  Lines pids_;
  Lines logs_;
};

DnsTakeover pending(Lines servers) {
  DnsTakeover t;
  t.state = DnsTakeoverState::Pending;
  t.servers = std::move(servers);
  return t;
}

TEST(DnsProbeNetns, JudgesWhatComesBack) {
  QF_REQUIRE_ROOT();
  Responders r;
  struct Case {
    std::string addr;
    std::string mode;
    std::string want;  // empty: passes
  };
  const std::string n = "www.example.com";
  const std::vector<Case> cases = {
      {"10.9.0.1", "pass", ""},
      {"10.9.0.2", "noanswer",
       "10.9.0.2:53 通,但 " + n +
           " 没有任何记录 —— 它只答内网。接管后公网域名会全解不出:请给这台 DNS 配上游转发(建议 DoH/DoT)"},
      {"10.9.0.3", "servfail",
       "10.9.0.3:53 通,但对 " + n + " 返回 SERVFAIL —— 解不了公网域名。请给这台 DNS 配上游转发(建议 DoH/DoT)"},
      {"10.9.0.4", "nxdomain",
       "10.9.0.4:53 通,但对 " + n + " 返回 NXDOMAIN —— 解不了公网域名。请给这台 DNS 配上游转发(建议 DoH/DoT)"},
      {"10.9.0.5", "refused", "10.9.0.5:53 通,但对 " + n + " 返回 RCODE=5"},
      // Not the reply to this query: waited past, then named.
      {"10.9.0.6", "short", "10.9.0.6:53 的应答只有 5 字节,不是 DNS 报文"},
      {"10.9.0.7", "wrongid", "10.9.0.7:53 的应答对不上这次查询"},
      {"10.9.0.8", "notreply", "10.9.0.8:53 的应答对不上这次查询"},
      // From another address: never read, so no reply at all.
      {"10.9.0.9", "other", "10.9.0.9:53 没有应答(300 ms 内没有收到)—— 隧道那头不可达或没开放"},
  };
  for (const auto& c : cases) r.start(c.addr, c.mode, "10.9.0.10");
  r.ready();
  for (const auto& c : cases) {
    auto got = r.run([&] { return dns_probe_server(c.addr, n, milliseconds(300)); });
    if (c.want.empty()) {
      EXPECT_TRUE(got.has_value()) << c.mode << ": " << got.error();
    } else {
      EXPECT_EQ(err(got), c.want) << c.mode;
    }
    EXPECT_EQ(r.got(c.addr).size(), 1u) << c.mode << ": one query";
  }
}

TEST(DnsProbeNetns, IdsDifferPerQuery) {
  QF_REQUIRE_ROOT();
  Responders r;
  r.start("10.9.0.1", "pass");
  r.ready();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(r.run([&] { return dns_probe_server("10.9.0.1", "a.example"); }));
  auto got = r.got("10.9.0.1");
  ASSERT_EQ(got.size(), 4u);
  std::set<std::string> ids;
  for (const auto& q : got) ids.insert(q.substr(0, 4));
  EXPECT_GT(ids.size(), 1u) << "the id is not computed from the server and name";
}

TEST(DnsProbeNetns, ServersInOrder) {
  QF_REQUIRE_ROOT();
  Responders r;
  r.start("10.9.0.1", "pass");
  r.start("10.9.0.2", "silent");
  r.ready();
  auto t = pending({"10.9.0.1", "fd00::53", "not-an-address", "10.9.0.2"});
  auto got = r.run([&] { return dns_leak_probe(t, std::nullopt); });
  EXPECT_EQ(err(got), "10.9.0.2:53 没有应答(4000 ms 内没有收到)—— 隧道那头不可达或没开放");
  // A server that refuses at once (nothing listens) says so.
  auto refused = r.run([&] { return dns_leak_probe(pending({"10.9.0.3"}), std::string("ctl.example")); });
  EXPECT_EQ(err(refused), "10.9.0.3:53 没有应答(Connection refused (os error 111))—— 隧道那头不可达或没开放");
  // A 64-letter label: nothing is sent.
  auto label = std::string(64, 'q') + ".example";
  auto bad = r.run([&] { return dns_leak_probe(pending({"10.9.0.1"}), label); });
  EXPECT_EQ(err(bad), "域名 " + label + " 的标签长度非法");
  EXPECT_EQ(r.got("10.9.0.1").size(), 1u);
}

// The stop comes once the query has arrived, that is while the probe waits
// for a reply that never comes.
TEST(DnsProbeNetns, AStopCutsTheWaitForAReply) {
  QF_REQUIRE_ROOT();
  qf::test::WinSimHost host;
  qf::test::FakeWfp wfp;
  Responders r;
  r.start("10.9.0.1", "silent");
  r.start("10.9.0.2", "silent");
  r.ready();
  auto asked = [&r](std::string addr) { return [&r, addr] { return !r.got(addr).empty(); }; };

  // A timeout far beyond what the test allows: only the stop can end it.
  auto start = std::chrono::steady_clock::now();
  auto got = r.run(
      [&] { return dns_probe_server("10.9.0.1", "www.example.com", std::chrono::seconds(60), 53, asked("10.9.0.1")); });
  EXPECT_EQ(err(got), "10.9.0.1:53 的查询因停止而中断");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60)) << "not the 60 s timeout";
  EXPECT_EQ(r.got("10.9.0.1").size(), 1u);

  // Verification: a probe cut by the stop is no failed attempt (no pause,
  // no rollback); the takeover stays Pending for its owner to release.
  auto t = pending({"10.9.0.2"});
  t.guard.emplace(std::move(*wfp_dns_lockdown_open({}, wfp)), 9);
  int pauses = 0;
  auto v = r.run([&] {
    return dns_takeover_verify(
        t, std::nullopt, 6, milliseconds(3000), [&](milliseconds) { return ++pauses, true; }, asked("10.9.0.2"));
  });
  EXPECT_EQ(err(v), "10.9.0.2:53 的查询因停止而中断");
  EXPECT_EQ(pauses, 0);
  EXPECT_EQ(t.state, DnsTakeoverState::Pending);
  EXPECT_EQ(wfp.open_sessions, 1);
}

TEST(DnsProbe, BypassSendsNothing) {
  auto t = pending({"10.9.0.1"});
  t.state = DnsTakeoverState::Bypass;
  EXPECT_TRUE(dns_leak_probe(t, std::nullopt).has_value());
}

TEST(DnsVerify, StatesAndAttempts) {
  QF_REQUIRE_ROOT();
  qf::test::WinSimHost host;
  qf::test::FakeWfp wfp;
  // Verified and Bypass are left as they are, nothing sent.
  for (auto st : {DnsTakeoverState::Verified, DnsTakeoverState::Bypass}) {
    auto t = pending({"127.0.0.1"});
    t.state = st;
    EXPECT_TRUE(dns_takeover_verify(t, std::nullopt, 6, milliseconds(0)).has_value());
    EXPECT_EQ(t.state, st);
  }
  // No IPv4 server: the probe passes at once.
  auto empty = pending({"fd00::53"});
  EXPECT_TRUE(dns_takeover_verify(empty, std::nullopt, 0, milliseconds(0)).has_value());
  EXPECT_EQ(empty.state, DnsTakeoverState::Verified);
  // Every attempt fails (nothing listens on loopback port 53 of a fresh
  // namespace): Bypass, guard restored, the last error as reason.
  qf::test::NetNs ns("dnsv");
  auto t = pending({"127.0.0.1"});
  t.guard.emplace(std::move(*wfp_dns_lockdown_open({}, wfp)), 9);
  int pauses = 0;
  auto r = qf::test::in_netns(ns, [&] {
    return dns_takeover_verify(t, std::nullopt, 0, milliseconds(3000), [&](milliseconds) { return ++pauses, true; });
  });
  const std::string want = "127.0.0.1:53 没有应答(Connection refused (os error 111))—— 隧道那头不可达或没开放";
  EXPECT_EQ(err(r), want);
  EXPECT_EQ(pauses, 0) << "0 attempts make one";
  EXPECT_EQ(t.state, DnsTakeoverState::Bypass);
  EXPECT_EQ(t.reason, want);
  EXPECT_FALSE(t.guard.has_value());
  EXPECT_EQ(wfp.open_sessions, 0);
  EXPECT_EQ(host.calls("ps-reset-dns").size(), 1u);
}

TEST(DnsVerify, AStopDuringAPauseEndsIt) {
  QF_REQUIRE_ROOT();
  qf::test::WinSimHost host;
  qf::test::FakeWfp wfp;
  qf::test::NetNs ns("dnsv");
  auto t = pending({"127.0.0.1"});
  t.guard.emplace(std::move(*wfp_dns_lockdown_open({}, wfp)), 9);
  int pauses = 0;
  auto r = qf::test::in_netns(ns, [&] {
    return dns_takeover_verify(t, std::nullopt, 6, milliseconds(3000), [&](milliseconds d) {
      EXPECT_EQ(d, milliseconds(3000));
      return ++pauses < 2;  // the second pause sees a stop
    });
  });
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(pauses, 2);
  EXPECT_EQ(t.state, DnsTakeoverState::Pending) << "left to its owner, whose release restores it";
  EXPECT_EQ(wfp.open_sessions, 1);
}

}  // namespace
}  // namespace qf::client
