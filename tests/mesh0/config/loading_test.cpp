// Loading a file, the parse and read messages, the node home directory and
// the role test.

#include "config_test_support.hpp"
#include "mesh0/config/node_config.hpp"
#include "platform/exe_path.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace qf::mesh0 {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kParsePrefix = "配置格式非法(TOML 解析失败):";

class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the directory name keeps parallel test processes from sharing or deleting
    // each other's files.
    dir_ = fs::temp_directory_path() / ("qf-config-load-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path write(const std::string& name, const std::string& bytes) {
    fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }

  fs::path dir_;
  // Declared after `dir_`, so `QF_HOME` is pinned for the life of each fixture and restored when
  // the fixture is destroyed.
  test::ScopedEnv home_{"QF_HOME", test::kTestHome};
};

TEST_F(LoadTest, SampleConfigurationLoads) {
  auto cfg = node_config_load(fs::path(QF_SOURCE_DIR) / "samples/node.toml");
  ASSERT_TRUE(cfg) << cfg.error();
  EXPECT_TRUE(node_config_is_client(*cfg));
  EXPECT_FALSE(cfg->underlay.peers.empty());
}

TEST_F(LoadTest, MissingFileGivesTheReadMessage) {
  fs::path p = dir_ / "absent.toml";
  auto cfg = node_config_load(p);
  ASSERT_FALSE(cfg);
  // A read failure names the path and appends the operating system's error text, with no TOML
  // parse prefix.
  EXPECT_EQ(cfg.error(), "读取配置 " + p.string() + " 失败:No such file or directory");
}

TEST_F(LoadTest, DirectoryGivesTheReadMessage) {
  auto cfg = node_config_load(dir_);
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error(), "读取配置 " + dir_.string() + " 失败:Is a directory");
}

TEST_F(LoadTest, NonUtf8FileGivesTheReadMessageNotTheParseMessage) {
  // "节点" in GBK, as a legacy code page editor would save it.
  fs::path p = write("gbk.toml", "node_id = 1\nnode_name = \"\xBD\xDA\xB5\xE3\"\n[underlay]\nvtep_ip = \"10.0.0.1\"\n");
  auto cfg = node_config_load(p);
  ASSERT_FALSE(cfg);
  // Invalid UTF-8 is reported as a read failure even though the bytes could be read, so it never
  // reaches the TOML parser.
  EXPECT_EQ(cfg.error(), "读取配置 " + p.string() + " 失败:stream did not contain valid UTF-8");
}

TEST_F(LoadTest, EmptyFileFailsAtMappingNotValidation) {
  auto cfg = node_config_load(write("empty.toml", ""));
  ASSERT_FALSE(cfg);
  // An empty document is valid TOML; it fails when fields are mapped because `node_id` is
  // required, and that message still carries the parse prefix.
  EXPECT_EQ(cfg.error(), std::string(kParsePrefix) + "missing field `node_id`");
}

TEST_F(LoadTest, SyntaxErrorGivesTheParseMessage) {
  auto cfg = node_config_load(write("bad.toml", "node_id = 1\n[underlay\n"));
  ASSERT_FALSE(cfg);
  EXPECT_TRUE(cfg.error().starts_with(std::string(kParsePrefix) + "TOML parse error at line 2")) << cfg.error();
}

TEST_F(LoadTest, ValidationTextComesWithoutPrefix) {
  auto cfg = node_config_load(write("v.toml", "node_id = 1\nschema_version = 2\n[underlay]\nvtep_ip = \"x\"\n"));
  ASSERT_FALSE(cfg);
  // Validation errors are returned as bare text, unlike parse and mapping errors.
  EXPECT_EQ(cfg.error(), "配置 schema_version=2 不受支持(本二进制只认 1),请升级 qf-mesh 或重新下发配置");
}

// Only absolute values are kept, verbatim, including a trailing slash and a path that does not
// exist; relative, empty, Windows-style and unset values all fall back to the executable's folder.
TEST(NodeHome, QfHomeCases) {
  const fs::path exe_dir = platform::exe_dir();
  ASSERT_FALSE(exe_dir.empty());
  struct Case {
    std::optional<std::string> env;
    fs::path home;
  } cases[] = {
      {"/srv/does/not/exist", "/srv/does/not/exist"},
      {"/srv/qf/", "/srv/qf/"},
      {"/", "/"},
      {"relative/home", exe_dir},
      {"./home", exe_dir},
      {"", exe_dir},
      {"C:\\Quillfern", exe_dir},
      {std::nullopt, exe_dir},
  };
  for (const auto& c : cases) {
    test::ScopedEnv env("QF_HOME", c.env);
    EXPECT_EQ(node_home_dir(), c.home) << c.env.value_or("(unset)");
  }
}

TEST(NodeHome, MeshDirPathFollowsTheHomeOnEveryCall) {
  {
    test::ScopedEnv env("QF_HOME", "/srv/a");
    EXPECT_EQ(mesh_dir_path("wg.key"), "/srv/a/mesh/wg.key");
  }
  {
    test::ScopedEnv env("QF_HOME", "/srv/b/");
    // A home with a trailing slash still yields a single separator: "/srv/b/" gives
    // "/srv/b/mesh/cache".
    EXPECT_EQ(mesh_dir_path("cache"), "/srv/b/mesh/cache");
  }
  test::ScopedEnv env("QF_HOME", "/srv/\xFF\xFE");
  // Each invalid byte in the variable becomes U+FFFD, so two bad bytes give two replacement
  // characters in the path.
  EXPECT_EQ(mesh_dir_path("wg.key"), "/srv/\uFFFD\uFFFD/mesh/wg.key");
}

TEST(NodeHome, KeyPathDefaultPointsIntoAMissingAbsoluteHome) {
  test::ScopedEnv env("QF_HOME", "/nonexistent/qf-home");
  auto cfg = node_config_read_toml("node_id = 1\n[underlay]\nvtep_ip = \"10.0.0.1\"\n");
  ASSERT_TRUE(cfg) << cfg.error();
  EXPECT_EQ(cfg->underlay.private_key_file, "/nonexistent/qf-home/mesh/wg.key");
}

TEST(NodeHome, RelativeQfHomeFallsBackToTheExecutableFolder) {
  test::ScopedEnv env("QF_HOME", "relative");
  EXPECT_EQ(mesh_dir_path("wg.key"), (platform::exe_dir() / "mesh" / "wg.key").string());
}

TEST(Role, ClientRoleAfterTrimming) {
  struct Case {
    const char* role;
    bool client;
  } cases[] = {
      {"client", true},
      {"  client\n", true},
      {"\u3000client\u00A0", true},
      {"\tclient\r\n", true},
      {"Client", false},
      {"client-x", false},
      {"", false},
      {"cli ent", false},
      {"\u200Bclient", false},
      {"gateway", false},
  };
  // The role is trimmed of Unicode whitespace such as the ideographic space and no-break space,
  // but not the zero-width space; the comparison is case-sensitive and inner spaces are kept.
  for (const auto& c : cases) {
    NodeConfig cfg;
    cfg.role = c.role;
    EXPECT_EQ(node_config_is_client(cfg), c.client) << '"' << c.role << '"';
  }
}

TEST(NetworkNames, DefaultAndWrittenNames) {
  Network n;
  n.vni = 7;
  EXPECT_EQ(network_bridge_ifname(n), "br7");
  EXPECT_EQ(network_vxlan_ifname(n), "vx7");
  n.bridge = "brX";
  n.vxlan = " ";
  EXPECT_EQ(network_bridge_ifname(n), "brX");
  // A written name is used as is, even one space; only an absent name is derived from the vni.
  EXPECT_EQ(network_vxlan_ifname(n), " ");
  EXPECT_EQ(underlay_default_kind(), "wireguard");
  EXPECT_EQ(underlay_default_interface(), "wg0");
}

}  // namespace
}  // namespace qf::mesh0
