/*
 * Tests how connection parameters become the client's TOML config: the golden rendering, the
 * clamping, omission and normalisation of each field, string quoting, and writing the file into
 * the state directory. Rendered text is read back both by the node config loader and by Python's
 * tomllib through python3, so the two parsers are held to the same reading. The injection test
 * checks that hostile reply strings stay inside their quoted values.
 */
#include "client/ops/client_toml.hpp"

#include "mesh0/config/node_config.hpp"

#include "tests/client/ops/state_dir_fixture.hpp"
#include "tests/support/node_process.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace qf::client {
namespace {

namespace fs = std::filesystem;
using qf::test::slurp;

// These parameters must render byte for byte to the golden file. The padded " v4 " dial family
// shows that the rendering trims it, and Python later reads "v4". Every table case starts from a
// fresh copy.
ConnectParams golden_params() {
  ConnectParams p;
  p.wire_node_id = 5003;
  p.tunnel_ip = "10.77.0.13";
  p.vtep_prefix_len = 24;
  p.mtu = 1380;
  p.obfs = "quic";
  p.keepalive = 25;
  p.dial_family = " v4 ";
  p.compress = true;
  p.gateway.wire_node_id = 1007;
  p.gateway.public_key = "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=";
  p.gateway.endpoint = "192.0.2.1:51820";
  p.gateway.endpoint_v6 = "[2001:db8::1]:51820";
  p.gateway.vtep_ip = "10.77.0.1";
  return p;
}

// The lines of `text` that start with `key = ` (or the bare line `key`).
std::vector<std::string> lines_of(const std::string& text, const std::string& key) {
  // Requiring " = " after the key keeps endpoint from also matching endpoint_v6. The bare form
  // matches a table header such as [compress].
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key + " = ") || line == key) out.push_back(line);
  return out;
}

TEST(ClientToml, GoldenFile) {
  EXPECT_EQ(client_toml_render(golden_params(), "/var/lib/qfc/.qfc/mesh.key"),
            slurp(fs::path(QF_TEST_DATA_DIR) / "ops/client_toml.golden"));
}

// Only the exact string "quic" writes obfs. mtu is clamped to 1200..9000 and keepalive to 5..300.
// dial_family is written only as v4 or v6 after trimming; an empty family is inferred as v6 when
// the v4 endpoint is blank and a v6 endpoint exists. A blank endpoint_v6 is left out and a
// non-blank one is kept untrimmed. vtep_ip appears twice, first from tunnel_ip and then for the
// peer.
TEST(ClientToml, ValueTable) {
  using Edit = void (*)(ConnectParams&);
  struct Case {
    const char* label;
    Edit edit;
    std::string key;
    std::vector<std::string> want;  // the lines for `key`; empty: left out
  } cases[] = {
      {"obfs quic", [](ConnectParams& p) { p.obfs = "quic"; }, "obfs", {"obfs = \"quic\""}},
      {"obfs QUIC", [](ConnectParams& p) { p.obfs = "QUIC"; }, "obfs", {}},
      {"obfs space", [](ConnectParams& p) { p.obfs = " quic"; }, "obfs", {}},
      {"obfs none", [](ConnectParams& p) { p.obfs = "none"; }, "obfs", {}},
      {"mtu 1000", [](ConnectParams& p) { p.mtu = 1000; }, "mtu", {"mtu = 1200"}},
      {"mtu 1400", [](ConnectParams& p) { p.mtu = 1400; }, "mtu", {"mtu = 1400"}},
      {"mtu 9001", [](ConnectParams& p) { p.mtu = 9001; }, "mtu", {"mtu = 9000"}},
      {"mtu -1", [](ConnectParams& p) { p.mtu = -1; }, "mtu", {"mtu = 1200"}},
      {"keepalive 0", [](ConnectParams& p) { p.keepalive = 0; }, "persistent_keepalive", {"persistent_keepalive = 5"}},
      {"keepalive 301",
       [](ConnectParams& p) { p.keepalive = 301; },
       "persistent_keepalive",
       {"persistent_keepalive = 300"}},
      {"family v6 asked", [](ConnectParams& p) { p.dial_family = "v6"; }, "dial_family", {"dial_family = \"v6\""}},
      {"family V4", [](ConnectParams& p) { p.dial_family = "V4"; }, "dial_family", {}},
      {"family ipv4", [](ConnectParams& p) { p.dial_family = "ipv4"; }, "dial_family", {}},
      {"family from v6-only gateway",
       [](ConnectParams& p) {
         p.dial_family = "";
         p.gateway.endpoint = " ";
       },
       "dial_family",
       {"dial_family = \"v6\""}},
      {"v6-only endpoint line",
       [](ConnectParams& p) {
         p.dial_family = "";
         p.gateway.endpoint = "";
       },
       "endpoint",
       {"endpoint = \"\""}},
      {"no family, blank v6",
       [](ConnectParams& p) {
         p.dial_family = "";
         p.gateway.endpoint_v6 = "  ";
       },
       "dial_family",
       {}},
      {"blank v6 left out", [](ConnectParams& p) { p.gateway.endpoint_v6 = " \t"; }, "endpoint_v6", {}},
      {"v6 untrimmed",
       [](ConnectParams& p) { p.gateway.endpoint_v6 = " [::1]:1 "; },
       "endpoint_v6",
       {"endpoint_v6 = \" [::1]:1 \""}},
      {"compress off", [](ConnectParams& p) { p.compress = false; }, "[compress]", {}},
      {"backslashes",
       [](ConnectParams& p) { p.gateway.vtep_ip = "a\\b\"c"; },
       "vtep_ip",
       {"vtep_ip = \"10.77.0.13\"", "vtep_ip = \"a\\\\b\\\"c\""}},
  };
  for (const auto& c : cases) {
    ConnectParams p = golden_params();
    // Each case changes one field of the golden parameters, so the expected lines depend on that
    // edit alone.
    c.edit(p);
    EXPECT_EQ(lines_of(client_toml_render(p, "/k"), c.key), c.want) << c.label;
  }
  ConnectParams off = golden_params();
  off.compress = false;
  // With compression off the file ends at the peer's keepalive line. With it on, a blank line and
  // the [compress] table follow.
  EXPECT_TRUE(client_toml_render(off, "/k").ends_with("persistent_keepalive = 25\n"));
  EXPECT_TRUE(client_toml_render(golden_params(), "/k").ends_with("\n\n[compress]\nenabled = true\n"));
  // A Windows key path keeps its backslashes by doubling them inside the TOML string.
  EXPECT_EQ(lines_of(client_toml_render(off, "C:\\Users\\mesh.key"), "private_key_file"),
            std::vector<std::string>{"private_key_file = \"C:\\\\Users\\\\mesh.key\""});
}

TEST(ClientToml, Quote) {
  EXPECT_EQ(toml_quote("plain 中文"), "\"plain 中文\"");
  EXPECT_EQ(toml_quote("a\\b\"c"), "\"a\\\\b\\\"c\"");
  EXPECT_EQ(toml_quote("tab\there"), "\"tab\there\"");
  EXPECT_EQ(toml_quote(std::string("l\nr\rz\x01\x7f\0e", 9)), "\"l\\nr\\rz\\u0001\\u007F\\u0000e\"");
}

// Uses the state-directory fixture's `dir`. On failure it returns text that is not JSON, so the
// later parse throws and the test fails instead of reading stale output.
struct ClientTomlFile : qf::test::StateDirTest {
  // Python's tomllib reading the written file: the JSON of what it got.
  std::string python_reads(const fs::path& toml) {
    std::string cmd =
        "python3 -c \"import tomllib,json,sys;print(json.dumps(tomllib.load(open(sys.argv[1],'rb')),"
        "sort_keys=True,ensure_ascii=False))\" " +
        toml.string() + " > " + (dir / "py.json").string();
    if (std::system(cmd.c_str()) != 0) return "<python failed>";
    return slurp(dir / "py.json");
  }
};

// The file is written as client.toml in the state directory. The loader sees a client node with
// the key path, one peer and compression on, and Python reads the same values, including the
// trimmed dial family.
TEST_F(ClientTomlFile, WrittenFileIsReadTheSameByTheLoaderAndPython) {
  auto key = (dir / "mesh.key").string();
  auto path = client_toml_write(client_toml_render(golden_params(), key));
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, dir / "client.toml");
  auto cfg = mesh0::node_config_load(*path);
  ASSERT_TRUE(cfg) << cfg.error();
  EXPECT_TRUE(mesh0::node_config_is_client(*cfg));
  EXPECT_EQ(cfg->node_id, 5003);
  EXPECT_EQ(cfg->underlay.private_key_file, key);
  ASSERT_EQ(cfg->underlay.peers.size(), 1u);
  EXPECT_EQ(cfg->underlay.peers[0].endpoint_v6, "[2001:db8::1]:51820");
  EXPECT_TRUE(cfg->compress.enabled);

  auto py = nlohmann::json::parse(python_reads(*path));
  EXPECT_EQ(py["node_id"], 5003);
  EXPECT_EQ(py["underlay"]["private_key_file"], key);
  EXPECT_EQ(py["underlay"]["peers"][0]["dial_family"], "v4");
  EXPECT_EQ(py["underlay"]["mtu"], 1380);
  EXPECT_EQ(py["compress"]["enabled"], true);
}

// Reply texts cannot add keys or tables: Python gets each value back exactly.
TEST_F(ClientTomlFile, ReplyTextsNeverInject) {
  // Each string tries to close its quote and start a new key or table. Python reads every value
  // back unchanged, no compress table appears, and no relay key is added to the peer.
  ConnectParams p = golden_params();
  p.compress = false;
  p.tunnel_ip = "10.77.0.13\"\n[compress]\nenabled = true\n#";
  p.gateway.endpoint = "192.0.2.1:51820\"\nrelay = \"x";
  p.gateway.vtep_ip = "10.77.0.1\n";
  p.gateway.public_key = std::string("k\x01\x1f\x7f\\", 5);
  std::ofstream(dir / "x.toml", std::ios::binary) << client_toml_render(p, "C:\\Users\\a\"b\\mesh.key");
  auto py = nlohmann::json::parse(python_reads(dir / "x.toml"));
  EXPECT_FALSE(py.contains("compress"));
  EXPECT_EQ(py["underlay"]["vtep_ip"], p.tunnel_ip);
  EXPECT_EQ(py["underlay"]["private_key_file"], "C:\\Users\\a\"b\\mesh.key");
  const auto& peer = py["underlay"]["peers"][0];
  EXPECT_EQ(peer["endpoint"], p.gateway.endpoint);
  EXPECT_EQ(peer["vtep_ip"], p.gateway.vtep_ip);
  EXPECT_EQ(peer["public_key"], p.gateway.public_key);
  EXPECT_FALSE(peer.contains("relay"));
  EXPECT_EQ(peer.size(), 7u);  // the seven peer keys, nothing more
}

}  // namespace
}  // namespace qf::client
