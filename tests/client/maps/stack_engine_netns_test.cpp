// The mapping stack behind a real engine: qf-node in one namespace routes a
// mapped range to a client node whose engine runs in this process with the
// stack attached, in a second namespace; the LAN host sits in a third. A
// kernel client next to qf-node reaches the LAN host under its mapped
// address, and the mapped packets never reach the client engine's adapter.

#include "mesh0/config/node_config.hpp"
#include "mesh0/crypto/keys.hpp"
#include "mesh0/engine/engine.hpp"
#include "tests/client/maps/mesh_side.hpp"
#include "tests/support/node_process.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

namespace qf::client::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path write_node(const fs::path& root, int id, const std::string& priv, const std::string& peer_pub,
                    const std::string& peer_extra) {
  fs::path dir = root / fmt::format("n{}", id);
  fs::create_directories(dir);
  std::ofstream(dir / "wg.key") << priv << "\n";
  std::ofstream(dir / "node.toml") << fmt::format(
      "node_id = {0}\nrole = \"client\"\n[underlay]\nkind = \"mesh0\"\ninterface = \"qff0\"\nlisten_port = 51820\n"
      "vtep_ip = \"10.79.0.{0}\"\nprivate_key_file = \"{1}\"\n"
      "[[underlay.peers]]\nnode_id = {2}\npublic_key = \"{3}\"\nendpoint = \"192.168.79.{2}:51820\"\n"
      "vtep_ip = \"10.79.0.{2}\"\n{4}",
      id, (dir / "wg.key").string(), 3 - id, peer_pub, peer_extra);
  return dir;
}

std::uint64_t tun_rx_packets(const qf::test::NetNs& ns) {
  auto out = ns.exec_out("cat /sys/class/net/qff0/statistics/rx_packets");
  return out.empty() ? 0 : std::stoull(out);
}

TEST(StackEngineNetns, AKernelClientReachesALanHostThroughTheEnginesAndTheStack) {
  QF_REQUIRE_ROOT();
  qf::test::NetNs n1("qfmx1"), n2("qfmx2"), lan("qfmx3");
  const int tag = ::getpid() % 100000;
  qf::test::veth_link(n1, fmt::format("qm{}a", tag), "192.168.79.1/24", n2, fmt::format("qm{}b", tag),
                      "192.168.79.2/24");
  qf::test::veth_link(n2, fmt::format("qm{}c", tag), "192.168.50.1/24", lan, fmt::format("qm{}d", tag),
                      "192.168.50.10/24");
  fs::path root = fs::temp_directory_path() / fmt::format("qf-maps-engine-{}", ::getpid());
  fs::remove_all(root);
  auto k1 = mesh0::keypair_generate(), k2 = mesh0::keypair_generate();
  ASSERT_TRUE(k1 && k2);
  auto d1 = write_node(root, 1, k1->second, k2->first, "client = true\nmap_nets = [\"100.64.5.0/24\"]\n");
  auto d2 = write_node(root, 2, k2->second, k1->first, "");
  pid_t p1 = qf::test::spawn_in(n1, std::string(QF_BIN_DIR) + "/qf-node", (d1 / "node.toml").string(), root / "n1.log");

  // The client node: engine and mapping stack on a thread inside n2.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto wake = mesh0::wake_event_new();
  ASSERT_TRUE(wake);
  std::shared_ptr<StackHook> hook;
  MapStack stack;
  std::atomic<bool> up{false};
  mesh0::EngineCounters counters;
  std::string fault;
  auto give_up = [&](std::string why) {
    fault = std::move(why);
    up = true;
  };
  std::thread node([&] {
    if (!n2.enter_this_thread()) return give_up("cannot enter n2");
    auto cfg = mesh0::node_config_load(d2 / "node.toml");
    if (!cfg) return give_up(cfg.error());
    auto engine = mesh0::mesh0_bind(*cfg);
    if (!engine) return give_up(engine.error());
    auto s = stack_start(0x0A4F0002, 24, 1380);
    if (!s) return give_up(s.error());
    stack = std::move(*s);
    hook = stack.hook;
    stack_set_engine_wake(*hook, *wake);
    mesh0::engine_set_local_stack(*engine, hook);
    map_rules_replace(*hook, {kLanRule});
    up = true;
    auto r = mesh0::engine_run(*engine, stop, *wake);
    if (!r) fault = r.error();
    counters = engine->counters;
  });
  while (!up) std::this_thread::sleep_for(5ms);
  // Ends the node thread on every way out of the test.
  struct Teardown {
    std::function<void()> fn;
    ~Teardown() { fn(); }
  } teardown{[&] {
    if (hook) stack_stop(*hook);
    if (stack.thread.joinable()) stack.thread.join();
    stop->store(true);
    mesh0::wake_event_set(*wake);
    if (node.joinable()) node.join();
    if (p1 > 0) qf::test::stop(p1);
  }};
  ASSERT_TRUE(fault.empty()) << fault;
  // The in-process engine opens its adapter; the address is ours to set.
  n2.exec("ip addr add 10.79.0.2/24 dev qff0");
  n2.exec("ip link set qff0 up");
  ASSERT_TRUE(qf::test::wait_for([&] { return n1.exec("ping -c 1 -W 1 10.79.0.2 >/dev/null") == 0; }, 60))
      << qf::test::slurp(root / "n1.log");
  n1.exec("ip route replace 100.64.5.0/24 dev qff0");

  {
    LanServer server(&lan, kLanHost, 8080, [](int fd) {
      std::vector<std::uint8_t> buf(65536);
      for (ssize_t n; (n = ::recv(fd, buf.data(), buf.size(), 0)) > 0;)
        if (!write_all(fd, buf.data(), static_cast<std::size_t>(n))) return;
    });
    const std::uint64_t tun_before = tun_rx_packets(n2);
    tcpip::test::KernelClient client;
    ASSERT_EQ(client.connect(n1, 8080), 0) << qf::test::slurp(root / "n1.log");
    const auto data = tcpip::test::random_bytes(1 << 20, 11);
    tcpip::test::Sha256 back;
    std::int64_t got = -1;
    std::thread reader([&] { got = client.read_to_end(back, 30000); });
    EXPECT_TRUE(client.send_all(data.data(), data.size(), 30000));
    client.shutdown_write();
    reader.join();
    EXPECT_EQ(got, static_cast<std::int64_t>(data.size()));
    EXPECT_EQ(back.hex(), tcpip::test::sha256_hex(data));
    EXPECT_EQ(server.accepted(), 1);
    // The kernel's own chatter may reach the adapter; a megabyte each way would be hundreds of packets.
    EXPECT_LT(tun_rx_packets(n2) - tun_before, 20u);
    EXPECT_EQ(hook->shared()->stats->bytes_out.load(), data.size());
    stack_stop(*hook);
    stack.thread.join();
  }
  stop->store(true);
  mesh0::wake_event_set(*wake);
  node.join();
  EXPECT_GT(counters.local_stack_delivered, 700u);
  EXPECT_GT(counters.local_stack_taken, 700u);
  EXPECT_EQ(qf::test::stop(p1), 0);
  p1 = -1;
  fs::remove_all(root);
}

}  // namespace
}  // namespace qf::client::test
