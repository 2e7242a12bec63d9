// The ways a tunnel run fails, one table: each case prepares the client
// namespace, the simulated host (mirror mode) and the run's seams, runs the
// run inside the namespace and checks its text and what it left behind.

#include "client/tunnel/host_routes.hpp"
#include "client/tunnel/pid_file.hpp"
#include "client/tunnel/preflight.hpp"
#include "client/run/tunnel_run.hpp"
#include "mesh0/config/node_config.hpp"
#include "tests/client/ops/state_dir_fixture.hpp"
#include "tests/support/node_process.hpp"
#include "tests/support/tunnel_net.hpp"
#include "tests/support/winsim.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>

namespace qf::client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qf::test::TunnelNet;

// An adapter whose read event cannot be had: the engine ends by itself at
// once with its own text.
class BrokenWaitPort : public mesh0::TunPort {
 public:
  // Every member but read_wait forwards to the wrapped adapter, so bind and setup succeed and only
  // the run's wait for the read event fails.
  explicit BrokenWaitPort(std::unique_ptr<mesh0::TunPort> inner) : inner_(std::move(inner)) {}
  std::expected<std::size_t, std::string> recv(std::span<std::uint8_t> buf) override { return inner_->recv(buf); }
  std::expected<bool, std::string> send(std::span<const std::uint8_t> p) override { return inner_->send(p); }
  std::expected<platform::WaitHandle, std::string> read_wait() const override {
    // This text ends the run's error after the run's own prefix, as the EngineEndsByItself row
    // expects.
    return std::unexpected(std::string("设备已拔出"));
  }
  std::uint32_t mtu() const override { return inner_->mtu(); }
  const std::string& name() const override { return inner_->name(); }
  std::uint32_t if_index() const override { return inner_->if_index(); }

 private:
  std::unique_ptr<mesh0::TunPort> inner_;
};

// Declared ahead because the FailureCase callbacks take a Rig& before Rig is defined.
struct Rig;

// One row of the table. arrange runs before the run; expected is computed after it, so it can read
// the simulated host's journal; check inspects what the run left.
struct FailureCase {
  const char* name;
  bool full_tunnel = false;
  std::function<void(Rig&)> arrange;
  std::function<std::string(Rig&)> expected;  // the run's text, taken after it; empty: success
  std::function<void(Rig&)> check;
};

// Lets gtest print a failing row by its name instead of the struct's bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

struct Rig {
  fs::path state;
  TunnelNet net;
  std::unique_ptr<qf::test::WinSimHost> host;
  TunnelArgs args;  // moved into the run
  StopHandle stop;
  fs::path config_path;
  TunnelRunSeams seams;
  std::string routes_before;
  // up_called is set when on_up runs. up_thread_ended is set only when the callback's thread sees
  // the stop flag, so it shows that the run signalled and joined that thread.
  std::atomic<bool> up_called{false}, up_thread_ended{false};
  // Pid of a forked helper, -1 when there is none; the destructor kills and reaps only a positive
  // pid.
  pid_t child = -1;

  // The same stop handle goes to args and to the rig, so a row can signal before the run.
  // routes_before is taken before arrange, so any route a row adds must be removed by the run.
  explicit Rig(fs::path dir) : state(std::move(dir)) {
    host = std::make_unique<qf::test::WinSimHost>(net.host_json());
    auto made = stop_handle_new();
    EXPECT_TRUE(made.has_value());
    stop = *made;
    args.stop = *made;
    // Kept apart from args because args is moved into the run, and expected still reads the path
    // afterwards.
    config_path = args.config_path = state / "client.toml";
    args.routes = {"10.78.0.0/24"};
    args.on_up = TunnelUpCallback([this, flag = made->flag](std::string, std::shared_ptr<StackShared>) {
      up_called = true;
      return std::optional<std::thread>(std::thread([this, flag] {
        while (!flag->load()) std::this_thread::sleep_for(10ms);
        up_thread_ended = true;
      }));
    });
    write_config(config_text());
    routes_before = net.routes_v4();
  }
  ~Rig() {
    if (child > 0) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
  }

  // A "client" role gets listen_port 0 and no [bgp] table; any other role gets 51820 and a [bgp]
  // table. The doubled braces leave the literal {KEY} for write_config. Example: ("node",
  // "wireguard") gives a node config on kind wireguard.
  static std::string config_text(std::string_view role = "client", std::string_view kind = "mesh0") {
    // A node's configuration needs its routing table.
    const std::string bgp = role == "client" ? "" : "[bgp]\nasn = 65001\nrouter_id = \"10.77.0.11\"\n";
    return fmt::format(
        "schema_version = 1\nnode_id = 5001\nrole = \"{}\"\n[underlay]\nkind = \"{}\"\ninterface = \"Quillfern\"\n"
        "listen_port = {}\nvtep_ip = \"10.77.0.11\"\nvtep_prefix_len = 24\nmtu = 1380\nprivate_key_file = \"{{KEY}}\"\n"
        "[[underlay.peers]]\nnode_id = 1007\npublic_key = \"{}\"\nendpoint = \"203.0.113.5:51820\"\n"
        "vtep_ip = \"10.77.0.1\"\n{}",
        role, kind, role == "client" ? 0 : 51820, qf::test::node_key().pub, bgp);
  }
  // Writes the key file, then puts its path in place of the first "{KEY}" (5 characters). The text
  // must contain it: if find returns npos, replace throws.
  void write_config(std::string text) {
    const auto key = state / "mesh.key";
    std::ofstream(key) << qf::test::node_key().priv << "\n";
    text.replace(text.find("{KEY}"), 5, key.string());
    std::ofstream(args.config_path) << text;
  }
  // The text of a refused `route add` of `dest_mask` into the adapter.
  std::string route_add_text(std::string_view dest_mask, std::string_view detail) const {
    // The interface index is the last argv item of the last recorded route-add, or "?" if none was
    // made, so call this only after the run.
    auto adds = host->calls("route-add");
    std::string index = adds.empty() ? "?" : adds.back()["argv"].back().get<std::string>();
    return fmt::format("route add {} 10.77.0.1 if {} 失败:{}", dest_mask, index, detail);
  }
  fs::path pid_path() const { return state / std::string(kPidFileName); }
  fs::path host_routes_path() const { return state / std::string(kHostRoutesFile); }

  // args is moved in, so a Rig runs only once.
  std::expected<void, std::string> run() {
    return qf::test::in_netns(net.client, [&] { return tunnel_run(std::move(args), seams); });
  }
};

// The engine of mesh0_bind with an adapter that fails the run's wait.
EngineBinder breaking_binder() {
  // A failed bind is returned as it is; a successful one gets its adapter wrapped.
  return [](const mesh0::NodeConfig& cfg) -> std::expected<mesh0::Engine, std::string> {
    auto e = mesh0::mesh0_bind(cfg);
    if (e) e->tun = std::make_unique<BrokenWaitPort>(std::move(e->tun));
    return e;
  };
}

// Checks that the pid file, the host-routes file, the extra IPv4 routes and the Quillfern link are
// all gone.
void expect_nothing_left(Rig& r) {
  EXPECT_FALSE(fs::exists(r.pid_path()));
  EXPECT_FALSE(fs::exists(r.host_routes_path()));
  EXPECT_EQ(r.net.routes_v4(), r.routes_before);
  EXPECT_EQ(r.net.client.exec_out("ip -o link show Quillfern 2>/dev/null"), "");
  // No DNS lock-down and no adapter DNS servers stay behind.
  EXPECT_EQ(r.net.client.exec_out("nft list tables"), "");
  const auto h = r.host->host();
  for (const auto& e : h["interfaces"]) EXPECT_FALSE(e.contains("dns_static_v4")) << e.dump();
}

const FailureCase kCases[] = {
    {"LiveTunnelInThePidFile", false,
     [](Rig& r) {
       // A live process under the image name the pid file records.
       r.child = ::fork();
       // The child becomes "sleep 30". _exit leaves the test's exit handlers unrun if exec fails.
       if (r.child == 0) {
         ::execlp("sleep", "sleep", "30", nullptr);
         ::_exit(127);
       }
       // Waits until comm reads "sleep", so exec has happened and the recorded image name matches
       // the live process.
       ASSERT_TRUE(
           qf::test::wait_for([&] { return qf::test::slurp(fmt::format("/proc/{}/comm", r.child)) == "sleep\n"; }, 60));
       // Pid file layout: the pid, then the image name, one per line.
       std::ofstream(r.pid_path()) << r.child << "\nsleep\n";
     },
     [](Rig& r) { return live_tunnel_text(static_cast<std::uint32_t>(r.child)); },
     [](Rig& r) {
       EXPECT_EQ(qf::test::slurp(r.pid_path()), fmt::format("{}\nsleep\n", r.child)) << "the pid file is not touched";
       EXPECT_EQ(r.host->calls("tasklist-pid").size(), 2u);
     }},
    {"StopBeforeTheRun", false,
     [](Rig& r) {
       // With the stop already set and no config file, the run must still succeed. It must delete
       // the leftover host route, which is recorded in the file and present in the kernel.
       stop_handle_signal(r.stop);
       fs::remove(r.args.config_path);
       std::ofstream(r.host_routes_path()) << R"([{"dev":"","gw":"192.168.1.1","ip":"198.51.100.7","v6":false}])";
       r.net.client.exec("ip route add 198.51.100.7/32 via 192.168.1.1");
     },
     [](Rig&) { return std::string(); },
     [](Rig& r) {
       expect_nothing_left(r);
       EXPECT_FALSE(r.up_called);
       EXPECT_EQ(r.host->calls("route-delete-host").size(), 1u) << "the leftover host route is deleted";
     }},
    {"LoaderErrorFirstLineOnly", false, [](Rig& r) { std::ofstream(r.args.config_path) << "node_id = [\n"; },
     [](Rig& r) {
       // Loads the same broken file directly: its error spans several lines, and the run must
       // report only the first.
       auto full = mesh0::node_config_load(r.config_path);
       EXPECT_FALSE(full.has_value());
       EXPECT_NE(full.error().find('\n'), std::string::npos) << "the loader's text has several lines";
       return first_line(full.error());
     },
     expect_nothing_left},
    {"RoleBeforeKind", false, [](Rig& r) { r.write_config(Rig::config_text("node", "wireguard")); },
     [](Rig&) { return not_client_text(); }, expect_nothing_left},
    {"KindOfAClient", false, [](Rig& r) { r.write_config(Rig::config_text("client", "wireguard")); },
     [](Rig&) { return kind_text("wireguard"); }, expect_nothing_left},
    {"GatewayBehindMesh0", false,
     [](Rig& r) { qf::test::veth_link(r.net.client, "mesh0", "10.77.0.200/24", r.net.router, "m0", "10.77.0.201/24"); },
     [](Rig&) { return node_route_text("10.77.0.1", "mesh0"); },
     [](Rig& r) { EXPECT_FALSE(fs::exists(r.pid_path())); }},
    {"GatewayBehindWg0", false,
     [](Rig& r) { qf::test::veth_link(r.net.client, "wg0", "10.77.0.200/24", r.net.router, "w0", "10.77.0.201/24"); },
     [](Rig&) { return other_tunnel_text("wg0", "10.77.0.1"); },
     [](Rig& r) { EXPECT_FALSE(fs::exists(r.pid_path())); }},
    {"CompanyRouteRefused", false,
     [](Rig& r) {
       // The refused route's output ends in CR LF. The expected text carries it without that
       // ending.
       r.host->add_fault({{"form", "route-add"},
                          {"arg", "10.78.0.0"},
                          {"exit", 1},
                          {"stdout", "The route addition failed: boom\r\n"}});
     },
     [](Rig& r) { return r.route_add_text("10.78.0.0 mask 255.255.255.0", "The route addition failed: boom"); },
     expect_nothing_left},
    {"FullTunnelRolledBack", true,
     [](Rig& r) {
       r.host->add_fault(
           {{"form", "route-add"}, {"arg", "0.0.0.0"}, {"exit", 1}, {"stdout", "The route addition failed: full\r\n"}});
     },
     [](Rig& r) {
       // The full-tunnel prefix wraps the refused route text, and the rig check confirms that
       // every change was undone.
       return "开全隧道失败,已撤回改动:" +
              r.route_add_text("0.0.0.0 mask 128.0.0.0", "The route addition failed: full");
     },
     [](Rig& r) {
       expect_nothing_left(r);
       EXPECT_FALSE(r.up_called);
     }},
    {"StackStartFailsInAFullTunnel", true,
     [](Rig& r) {
       // A failing stack start must clear the pinned host routes and never reach on_up.
       r.seams.stack_start = [](std::uint32_t, std::uint8_t, std::uint32_t) -> std::expected<MapStack, std::string> {
         return std::unexpected(std::string("Too many open files"));
       };
     },
     [](Rig&) { return stack_start_text("Too many open files"); },
     [](Rig& r) {
       expect_nothing_left(r);  // the pinned host routes are cleared, not left for the next run
       EXPECT_FALSE(r.up_called);
     }},
    {"WatcherThreadCannotStart", true,
     [](Rig& r) {
       // Even when this start fails, the callback's thread must be stopped and joined.
       r.seams.thread_start = [](std::move_only_function<void()>) -> std::expected<std::thread, std::string> {
         return std::unexpected(std::string("Resource temporarily unavailable"));
       };
     },
     [](Rig&) { return std::string("起网络变化对账线程失败:Resource temporarily unavailable"); },
     [](Rig& r) {
       expect_nothing_left(r);
       EXPECT_TRUE(r.up_thread_ended) << "the callback's thread was joined";
     }},
    {"EngineEndsByItself", false, [](Rig& r) { r.seams.bind = breaking_binder(); },
     [](Rig&) { return std::string("取 wintun 读事件失败:设备已拔出"); },
     [](Rig& r) {
       expect_nothing_left(r);
       // An engine that ends by itself must set the shared stop flag itself, or the callback
       // thread would never end.
       EXPECT_TRUE(stop_handle_is_set(r.stop)) << "the run sets the flag for its other threads";
       EXPECT_TRUE(r.up_called);
       EXPECT_TRUE(r.up_thread_ended) << "the callback's thread was joined";
     }},
};

class TunnelRunFailures : public qf::test::StateDirTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(TunnelRunFailures, TextAndWhatIsLeft) {
  QF_REQUIRE_ROOT();
  const FailureCase& c = GetParam();
  Rig rig(dir);
  // Set before arrange, so a row can still change the spec.
  if (c.full_tunnel) rig.args.full_tunnel = FullTunnelSpec{TunnelNet::kEndpoint, "", {TunnelNet::kCompanyDns}};
  c.arrange(rig);
  // A failed ASSERT inside arrange only leaves that lambda, so the test stops here.
  if (HasFatalFailure()) return;
  auto got = rig.run();
  // Computed after the run; an empty result means success is expected.
  const std::string want = c.expected(rig);
  if (want.empty()) {
    EXPECT_TRUE(got.has_value()) << got.error();
  } else {
    // ASSERT, so that got.error() is never read when the run succeeded.
    ASSERT_FALSE(got.has_value()) << "expected: " << want;
    EXPECT_EQ(got.error(), want);
  }
  c.check(rig);
  rig.host->expect_all_supported();
}

// Each row's name becomes its test name, so names must be unique identifiers.
INSTANTIATE_TEST_SUITE_P(Table, TunnelRunFailures, ::testing::ValuesIn(kCases),
                         [](const auto& c) { return std::string(c.param.name); });

}  // namespace
}  // namespace qf::client
