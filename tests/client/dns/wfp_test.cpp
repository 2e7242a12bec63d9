// The DNS lock-down: the exact filtering-platform calls (an in-memory
// engine), and the nftables stand-in in a namespace with dnsmasq and dig.

#include "client/dns/wfp.hpp"
#include "platform/child_process.hpp"
#include "tests/support/fake_wfp.hpp"
#include "tests/support/log_lines.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/node_process.hpp"
#include "tests/support/winsim.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace qf::client {
namespace {

namespace wfp = platform::wfp;

// Dereferences the parse result unchecked; every caller here passes a literal address.
IpAddr ip(std::string_view text) { return *ip_addr_parse(text); }

wfp::Condition addr4(std::uint32_t a, std::uint32_t m) { return {wfp::Field::IpRemoteAddress, wfp::V4AddrMask{a, m}}; }

TEST(WfpLockdown, CallsInOrder) {
  qf::test::FakeWfp fake;
  qf::test::LogLines log;
  const DnsPermits permitted{{ip("10.0.0.53"), ip("2001:db8::5")}, 9, {ip("203.0.113.5")}};
  {
    auto s = wfp_dns_lockdown_open(permitted, fake);
    ASSERT_TRUE(s.has_value()) << s.error();
    // Nine calls: engine open, sublayer add, and seven filter adds. Close has not happened yet,
    // because the session is still in scope.
    ASSERT_EQ(fake.calls.size(), 9u);
    EXPECT_EQ(fake.calls[0].what, "open");
    EXPECT_EQ(fake.calls[0].session.display_name, u"qfc dns");
    EXPECT_EQ(fake.calls[0].session.flags, wfp::kSessionFlagDynamic);
    EXPECT_EQ(fake.calls[1].what, "sublayer");
    EXPECT_EQ(fake.calls[1].sublayer.key, kDnsSublayerKey);
    EXPECT_EQ(fake.calls[1].sublayer.display_name, u"qfc dns sublayer");
    EXPECT_EQ(fake.calls[1].sublayer.weight, 0x8000);
    auto f = fake.filters();
    ASSERT_EQ(f.size(), 7u);
    // IPv4 block, loopback, 10.0.0.53, 203.0.113.5; IPv6 block, ::1, 2001:db8::5.
    const std::vector<wfp::Condition> block{{wfp::Field::IpProtocol, std::uint8_t{17}},
                                            {wfp::Field::IpProtocol, std::uint8_t{6}},
                                            {wfp::Field::IpRemotePort, std::uint16_t{53}}};
    EXPECT_EQ(f[0].display_name, u"qfc:block :53");
    EXPECT_EQ(f[0].layer, wfp::Layer::AleAuthConnectV4);
    // The block's weight of 5 is below the permits' weight of 10, so in this sublayer a matching
    // permit wins over the block.
    EXPECT_EQ(f[0].weight, 5);
    EXPECT_EQ(f[0].action, wfp::Action::Block);
    EXPECT_EQ(f[0].conditions, block);
    EXPECT_EQ(f[1].conditions, (std::vector{addr4(0x7F000001, 0xFF000000)}));
    // The company server only through the adapter; the endpoint anywhere.
    const wfp::Condition via_adapter{wfp::Field::IpLocalInterface, wfp::InterfaceIndex{9}};
    EXPECT_EQ(f[2].conditions, (std::vector{addr4(0x0A000035, 0xFFFFFFFF), via_adapter}));
    EXPECT_EQ(f[3].conditions, (std::vector{addr4(0xCB007105, 0xFFFFFFFF)}));
    // Filters 0 and 4 are the IPv4 and IPv6 blocks; every other index is a permit.
    for (int i : {1, 2, 3, 5, 6}) {
      EXPECT_EQ(f[i].display_name, u"qfc:permit dns");
      EXPECT_EQ(f[i].weight, 10);
      EXPECT_EQ(f[i].action, wfp::Action::Permit);
      EXPECT_EQ(f[i].sublayer, kDnsSublayerKey);
    }
    EXPECT_EQ(f[4].layer, wfp::Layer::AleAuthConnectV6);
    EXPECT_EQ(f[4].conditions, block);
    wfp::V6AddrMask loop6;
    // ::1/128: all bytes zero except the last.
    loop6.addr[15] = 1;
    loop6.prefix = 128;
    EXPECT_EQ(f[5].conditions, (std::vector<wfp::Condition>{{wfp::Field::IpRemoteAddress, loop6}}));
    ASSERT_EQ(f[6].conditions.size(), 2u);
    EXPECT_EQ(f[6].conditions[1], via_adapter);
    auto& v6 = std::get<wfp::V6AddrMask>(f[6].conditions[0].value);
    EXPECT_EQ(v6.prefix, 128);
    // 2001:db8::5 starts with byte 0x20 and ends with byte 5.
    EXPECT_EQ(v6.addr[0], 0x20);
    EXPECT_EQ(v6.addr[15], 5);
    EXPECT_EQ(fake.open_sessions, 1);
  }
  // Leaving the block destroyed the session. That closed the engine and logged the withdrawal
  // once.
  EXPECT_EQ(fake.calls.back().what, "close");
  EXPECT_EQ(fake.open_sessions, 0);
  EXPECT_EQ(log.count("INFO qf_client::dns::wfp: WFP 动态过滤器已撤(其它接口的 :53 恢复放行)"), 1u);
}

TEST(WfpLockdown, EmptyListHasBlocksAndLoopbackOnly) {
  qf::test::FakeWfp fake;
  auto s = wfp_dns_lockdown_open({}, fake);
  ASSERT_TRUE(s.has_value());
  // No addresses: only the two blocks and the two loopback permits.
  EXPECT_EQ(fake.filters().size(), 4u);
}

TEST(WfpLockdown, FailuresLeaveNothing) {
  struct Case {
    int fail_at;
    std::string error;
  } cases[] = {
      {1,
       "打不开 WFP 引擎(FwpmEngineOpen0 = 2150760457);没有它就只能把 DNS 配在隧道网卡上,而那挡不住 Windows "
       "的并行解析泄漏,所以本次不接管"},
      {2, "FwpmSubLayerAdd0 = 2150760457"},
      {3, "FwpmFilterAdd0(BLOCK :53) = 2150760457"},
      {5, "FwpmFilterAdd0(PERMIT 10.0.0.53/32) = 2150760457"},
      {9, "FwpmFilterAdd0(PERMIT 2001:db8::7/128) = 2150760457"},  // the second IPv6 permit
  };
  for (const auto& c : cases) {
    qf::test::FakeWfp fake;
    fake.fail_at = c.fail_at;
    const DnsPermits permitted{{ip("10.0.0.53"), ip("2001:db8::5"), ip("2001:db8::7")}, 9, {}};
    auto s = wfp_dns_lockdown_open(permitted, fake);
    ASSERT_FALSE(s.has_value()) << c.fail_at;
    EXPECT_EQ(s.error(), c.error);
    EXPECT_EQ(fake.open_sessions, 0) << c.fail_at;
  }
}

TEST(WfpLockdown, CloseFailureIsWarned) {
  qf::test::FakeWfp fake;
  qf::test::LogLines log;
  auto s = wfp_dns_lockdown_open({}, fake);
  ASSERT_TRUE(s.has_value());
  // Aiming fail_at at the next call makes the close itself fail.
  fake.fail_at = static_cast<int>(fake.calls.size()) + 1;
  wfp_session_close(*s);
  wfp_session_close(*s);  // already closed: nothing
  // One warning across two closes shows the second close did nothing.
  EXPECT_EQ(log.count("WARN qf_client::dns::wfp: FwpmEngineClose0 返回 2150760457;进程退出时 BFE 会回收该会话"), 1u);
}

// A namespace with an outside resolver (dnsmasq on 192.0.2.1) and a
// company one (10.0.0.53), both answering "probe.test".
struct DnsNet {
  // The pid files carry the test process id, so two test runs on one machine use different files.
  std::string server_pid = "/tmp/qf-dnsmasq-" + std::to_string(::getpid()) + "-server.pid";
  std::string local_pid = "/tmp/qf-dnsmasq-" + std::to_string(::getpid()) + "-local.pid";
  qf::test::NetNs client{"dnsc"};
  qf::test::NetNs server{"dnss"};
  DnsNet() {
    qf::test::veth_link(client, "Ethernet", "192.0.2.2/24", server, "lan", "192.0.2.1/24");
    server.exec("ip addr add 10.0.0.53/32 dev lo");
    client.exec("ip route add 10.0.0.53/32 via 192.0.2.1");
    // dnsmasq puts itself in the background and leaves its pid in the file.
    server.exec(dnsmasq("--listen-address=192.0.2.1 --listen-address=10.0.0.53", server_pid));
    client.exec(dnsmasq("--listen-address=127.0.0.1", local_pid));
    // Polls at most 600 times, 100 ms apart (60 s in all), until the outside resolver answers.
    for (int i = 0; i < 600 && !answers("192.0.2.1", ""); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  ~DnsNet() {
    for (const auto& f : {server_pid, local_pid}) {
      // The pid file is empty or missing when dnsmasq never started, and then nothing is killed.
      auto pid = qf::test::sh_out("cat " + f + " 2>/dev/null");
      if (!pid.empty()) qf::test::sh("kill " + pid);
      std::filesystem::remove(f);
    }
  }
  static std::string dnsmasq(const std::string& listen, const std::string& pid_file) {
    return "dnsmasq -C /dev/null --no-resolv --no-hosts --bind-interfaces " + listen +
           " --address=/probe.test/198.51.100.9 --user=root --pid-file=" + pid_file;
  }
  bool answers(const std::string& server_ip, const std::string& flags) const {
    // One try with a 1 s timeout keeps a blocked query short. Success means the fixed answer for
    // probe.test shows up in dig's output.
    auto out = client.exec_out("dig +short +time=1 +tries=1 " + flags + " @" + server_ip + " probe.test A 2>&1");
    return out.find("198.51.100.9") != std::string::npos;
  }
  // An empty listing means no nftables table is left in the client namespace.
  std::string tables() const { return client.exec_out("nft list tables"); }
  std::uint32_t ifindex(const std::string& dev) const {
    return static_cast<std::uint32_t>(std::stoul(client.exec_out("cat /sys/class/net/" + dev + "/ifindex")));
  }
};

// A permitted company server is permitted only through the interface the
// permit names: a query that the routes send another way is blocked at once.
struct PermitCase {
  const char* name;
  std::string permit_dev;  // the interface the permit names; empty: none (as for the gateway's endpoint)
  bool answered;           // the route to 10.0.0.53 leaves through "Ethernet"
};
void PrintTo(const PermitCase& c, std::ostream* os) { *os << c.name; }

class WfpPermitNetns : public ::testing::TestWithParam<PermitCase> {};

TEST_P(WfpPermitNetns, OnlyThroughTheNamedInterface) {
  QF_REQUIRE_ROOT();
  const auto& c = GetParam();
  DnsNet net;
  for (const char* cmd :
       {"ip link add Quillfern type veth peer name qfpeer", "ip link set qfpeer up", "ip link set Quillfern up"}) {
    ASSERT_EQ(net.client.exec(cmd), 0) << cmd;
  }
  // Checked before the lock-down, so a later failure comes from the filters and not from the
  // setup.
  ASSERT_TRUE(net.answers("10.0.0.53", ""));
  DnsPermits permitted;
  if (c.permit_dev.empty()) {
    permitted.anywhere = {ip("10.0.0.53")};
  } else {
    permitted.via_adapter = {ip("10.0.0.53")};
    permitted.adapter_index = net.ifindex(c.permit_dev);
  }
  // The lock-down is opened inside the client namespace, and its session is moved out through an
  // optional.
  auto s = qf::test::in_netns(net.client, [&] {
    auto r = wfp_dns_lockdown_open(permitted);
    return r ? std::optional<WfpSession>(std::move(*r)) : std::nullopt;
  });
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(net.answers("10.0.0.53", ""), c.answered) << "UDP";
  EXPECT_EQ(net.answers("10.0.0.53", "+tcp"), c.answered) << "TCP";
  qf::test::in_netns(net.client, [&] {
    wfp_session_close(*s);
    return 0;
  });
  // Closing the session restores the query in every case.
  EXPECT_TRUE(net.answers("10.0.0.53", ""));
}

// The permit matches the route and is answered; it names another interface and is blocked; it
// names none and is answered.
const PermitCase kPermitCases[] = {
    {"RouteThroughTheNamedInterface", "Ethernet", true},
    {"RouteThroughAnotherInterface", "Quillfern", false},
    {"NoInterfaceNamed", "", true},
};

INSTANTIATE_TEST_SUITE_P(Table, WfpPermitNetns, ::testing::ValuesIn(kPermitCases),
                         [](const auto& c) { return std::string(c.param.name); });

// An interface that is not there fails the permit, and with it the lock-down.
TEST(WfpLockdownNetns, APermitThroughAMissingInterfaceFails) {
  QF_REQUIRE_ROOT();
  DnsNet net;
  const DnsPermits permitted{{ip("10.0.0.53")}, 999999, {}};
  auto r = qf::test::in_netns(net.client, [&] {
    auto s = wfp_dns_lockdown_open(permitted);
    return s ? std::string() : s.error();
  });
  EXPECT_EQ(r, "FwpmFilterAdd0(PERMIT 10.0.0.53/32) = 1168");
  EXPECT_EQ(net.tables(), "");
}

TEST(WfpLockdownNetns, BlocksEveryOtherDnsServer) {
  QF_REQUIRE_ROOT();
  DnsNet net;
  ASSERT_TRUE(net.answers("192.0.2.1", ""));
  const DnsPermits permitted{{ip("10.0.0.53")}, net.ifindex("Ethernet"), {}};
  auto s = qf::test::in_netns(net.client, [&] {
    auto r = wfp_dns_lockdown_open(permitted);
    return r ? std::optional<WfpSession>(std::move(*r)) : std::nullopt;
  });
  ASSERT_TRUE(s.has_value());
  EXPECT_FALSE(net.answers("192.0.2.1", "")) << "UDP";
  EXPECT_FALSE(net.answers("192.0.2.1", "+tcp")) << "TCP";
  EXPECT_TRUE(net.answers("10.0.0.53", ""));
  EXPECT_TRUE(net.answers("10.0.0.53", "+tcp"));
  // The local resolver stays reachable through the loopback permit.
  EXPECT_TRUE(net.answers("127.0.0.1", "")) << "loopback";
  // While the session is open, the client namespace holds a table named qfc_dns.
  EXPECT_NE(net.tables().find("qfc_dns"), std::string::npos);
  qf::test::in_netns(net.client, [&] {
    wfp_session_close(*s);
    return 0;
  });
  EXPECT_EQ(net.tables(), "");
  EXPECT_TRUE(net.answers("192.0.2.1", ""));
}

// How the owner of a lock-down starts a program that outlives it: through
// either process runner, or as a library would (fork and exec, closing
// nothing). The program writes its pid to `pid_file` and sleeps.
struct KilledOwnerCase {
  const char* name;
  // Called in the owner process after its lock-down opened, so the program is the owner's child.
  void (*start)(const std::string& pid_file);  // null: no program
};

void PrintTo(const KilledOwnerCase& c, std::ostream* os) { *os << c.name; }

std::vector<std::string> sleeper(const std::string& pid_file) {
  // Writes the shell's pid and then execs sleep in the same process, so the recorded pid is the
  // sleeping program's.
  return {"-c", "echo $$ >" + pid_file + "; exec sleep 60"};
}

const KilledOwnerCase kKilledOwnerCases[] = {
    {"NoProgram", nullptr},
    {"ConsoleRunner",
     [](const std::string& f) {
       // Kept open, as a console call in progress holds it.
       static auto child = platform::child_start("sh", sleeper(f));
     }},
    {"ProcessRun",
     [](const std::string& f) { std::thread([f] { (void)platform::process_run("sh", sleeper(f)); }).detach(); }},
    {"ForkAndExec",
     [](const std::string& f) {
       // The child keeps every descriptor it inherited, and exits with 127 if exec fails.
       if (::fork() == 0) {
         ::execlp("sh", "sh", "-c", sleeper(f)[1].c_str(), nullptr);
         ::_exit(127);
       }
     }},
};

class WfpKilledOwner : public ::testing::TestWithParam<KilledOwnerCase> {};

// The owned table goes with its owner the moment the owner is killed, also
// while a program it started still runs.
TEST_P(WfpKilledOwner, LeavesNothingAtOnce) {
  QF_REQUIRE_ROOT();
  const auto& c = GetParam();
  DnsNet net;
  const std::string pid_file = fmt::format("/tmp/qf-wfp-owner-{}-{}.pid", ::getpid(), c.name);
  std::filesystem::remove(pid_file);
  int ready[2];
  // O_CLOEXEC keeps the pipe out of any program that the owner's child execs.
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  // The owner forks inside the client namespace. It opens the lock-down, starts the program,
  // reports 'y' or 'n' through the pipe, and then pauses until it is killed.
  pid_t owner = qf::test::in_netns(net.client, [&]() -> pid_t {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      auto s = wfp_dns_lockdown_open({});
      if (s && c.start != nullptr) c.start(pid_file);
      char ok = s ? 'y' : 'n';
      (void)::write(ready[1], &ok, 1);
      while (true) ::pause();
    }
    return pid;
  });
  ::close(ready[1]);
  char ok = 0;
  // Blocks until the owner reports, so the checks below run only once the lock-down is in place.
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(ok, 'y');
  pid_t program = 0;
  if (c.start != nullptr) {
    ASSERT_TRUE(qf::test::wait_for([&] { return !qf::test::slurp(pid_file).empty(); }, 60));
    program = std::stoi(qf::test::slurp(pid_file));
  }
  // While the owner lives, the outside resolver is blocked.
  EXPECT_FALSE(net.answers("192.0.2.1", ""));
  ::kill(owner, SIGKILL);
  ::waitpid(owner, nullptr, 0);
  if (program > 0) {
    // Signal 0 only tests that the process exists.
    EXPECT_EQ(::kill(program, 0), 0) << "the program still runs";
  }
  // The table is gone right after the owner is reaped, even though the program it started still
  // runs.
  EXPECT_EQ(net.tables(), "");
  EXPECT_TRUE(net.answers("192.0.2.1", ""));
  if (program > 0) ::kill(program, SIGKILL);
  std::filesystem::remove(pid_file);
}

INSTANTIATE_TEST_SUITE_P(Table, WfpKilledOwner, ::testing::ValuesIn(kKilledOwnerCases),
                         [](const auto& c) { return std::string(c.param.name); });

TEST(WfpLockdownNetns, RefusesTheMachinesOwnNamespace) {
  // The variable's value is saved so it can be restored after the open, which runs without it.
  const char* allow = std::getenv("QF_HOST_NETWORK");
  std::string saved = allow ? allow : "";
  ::unsetenv("QF_HOST_NETWORK");
  auto s = wfp_dns_lockdown_open({});
  if (allow) ::setenv("QF_HOST_NETWORK", saved.c_str(), 1);
  ASSERT_FALSE(s.has_value());
  // Without QF_HOST_NETWORK, opening in the machine's own namespace fails at engine open with code
  // 5.
  EXPECT_EQ(s.error(),
            "打不开 WFP 引擎(FwpmEngineOpen0 = 5);没有它就只能把 DNS 配在隧道网卡上,而那挡不住 Windows "
            "的并行解析泄漏,所以本次不接管");
}

}  // namespace
}  // namespace qf::client
