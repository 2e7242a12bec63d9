// Hot reload between two qf-node processes in two network namespaces: edits
// of node.toml add, change and remove a peer while traffic keeps flowing, a
// file that does not load changes nothing, and a structural change ends the
// node with its message.
#include "mesh0/engine/engine.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/node_process.hpp"
#include "tests/support/node_toml.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace qf::mesh0 {
namespace {

namespace fs = std::filesystem;
using qf::test::NetNs;
using qf::test::NodeToml;
using qf::test::slurp;
using qf::test::spawn_in;
using qf::test::wait_for;

// Exit status once the process ended within `seconds`, else nothing.
std::optional<int> exited_within(pid_t pid, int seconds) {
  std::optional<int> code;
  wait_for(
      [&] {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) != pid) return false;
        code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return true;
      },
      seconds);
  return code;
}

// Ends a node the test did not see end (by its own pid only).
struct Reaper {
  std::vector<pid_t> pids;
  ~Reaper() {
    for (pid_t pid : pids)
      if (::waitpid(pid, nullptr, WNOHANG) == 0) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
      }
  }
};

struct Node {
  int id = 0;
  fs::path dir;
  std::string priv, peer_pub, peer_ep;
};

std::string peer_entry(int id, const std::string& pub, const std::string& ep, const std::string& extra = "") {
  return NodeToml::peer_text(id, pub, ep, "10.78.0", extra);
}

// `peers`: the node's peer entries as text.
void write_node(const Node& n, const std::string& peers, int port = 51820) {
  NodeToml(n.id).interface("qfr0").listen_port(port).tail(peers).write(n.dir, n.priv);
}

TEST(ReloadNetns, EditsApplyInPlaceAndStructuralChangeEndsTheNode) {
  QF_REQUIRE_ROOT();
  NetNs n1("rld1"), n2("rld2");
  std::string a_if = fmt::format("qr{}a", ::getpid() % 100000), b_if = fmt::format("qr{}b", ::getpid() % 100000);
  qf::test::veth_link(n1, a_if, "192.168.78.1/24", n2, b_if, "192.168.78.2/24");
  fs::path root = fs::temp_directory_path() / fmt::format("qf-reload-netns-{}", ::getpid());
  fs::remove_all(root);
  auto k1 = keypair_generate(), k2 = keypair_generate(), k3 = keypair_generate();
  ASSERT_TRUE(k1 && k2 && k3);
  Node a{1, root / "n1", k1->second}, b{2, root / "n2", k2->second};
  const std::string peer2 = peer_entry(2, k2->first, "192.168.78.2:51820");
  const std::string peer3 = peer_entry(3, k3->first, "192.168.78.9:51820");
  write_node(a, peer2);
  write_node(b, peer_entry(1, k1->first, "192.168.78.1:51820"));
  std::string bin = std::string(QF_BIN_DIR) + "/qf-node";
  fs::path log1 = root / "n1.log";
  pid_t p1 = spawn_in(n1, bin, (a.dir / "node.toml").string(), log1);
  pid_t p2 = spawn_in(n2, bin, (b.dir / "node.toml").string(), root / "n2.log");
  Reaper reaper{{p1, p2}};
  auto ping = [&] { return n1.exec("ping -c 1 -W 1 10.78.0.2 >/dev/null") == 0; };
  auto logged = [&](const std::string& text, int seconds) {
    return wait_for([&] { return slurp(log1).find(text) != std::string::npos; }, seconds);
  };
  ASSERT_TRUE(wait_for(ping, 60)) << slurp(log1) << slurp(root / "n2.log");
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // the first look records the file

  write_node(a, peer2 + peer3);
  EXPECT_TRUE(logged("新增 [3] 移除 [] 变更 []", 60)) << slurp(log1);
  write_node(a, peer_entry(2, k2->first, "192.168.78.2:51820", "relay_hint = 3\n") + peer3);
  EXPECT_TRUE(logged("新增 [] 移除 [] 变更 [2]", 60)) << slurp(log1);
  write_node(a, peer_entry(2, k2->first, "192.168.78.2:51820", "relay_hint = 3\n"));
  EXPECT_TRUE(logged("新增 [] 移除 [3] 变更 []", 60)) << slurp(log1);
  EXPECT_TRUE(ping());  // the session to 2 lived through all three edits
  EXPECT_EQ(slurp(log1).find("已建立", slurp(log1).find("新增 [3]")), std::string::npos);

  write_node(a, "this is = not toml\n");
  EXPECT_TRUE(logged("重读 node.toml 失败(继续用当前配置)", 60)) << slurp(log1);
  EXPECT_TRUE(ping());

  write_node(a, peer2, 51821);
  EXPECT_EQ(exited_within(p1, 60), 0) << slurp(log1);
  EXPECT_NE(slurp(log1).find(
                "配置有结构性变更(监听端口:51820 → 51821),就地改不了 —— 引擎退出,由 systemd 立即拉起(只影响本机)"),
            std::string::npos)
      << slurp(log1);
  ::kill(p2, SIGTERM);
  EXPECT_EQ(exited_within(p2, 60), 0);
  fs::remove_all(root);
}

}  // namespace
}  // namespace qf::mesh0
