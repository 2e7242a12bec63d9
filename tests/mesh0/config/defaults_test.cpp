// Defaults: an absent key takes its default; a present key keeps its value,
// even when it is empty, 0 or false.

#include "config_test_support.hpp"
#include "mesh0/config/node_config.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace qf::mesh0 {
namespace {

const std::string kHome = test::kTestHome;

// A file with only `node_id` and `underlay.vtep_ip` parses, so every other field shown below must
// come from its default; `QF_HOME` is pinned first because some defaults are paths under the home
// directory.
TEST(Defaults, MinimalFileTakesEveryDefault) {
  test::ScopedEnv home("QF_HOME", kHome);
  auto cfg = node_config_read_toml("node_id = 9\n[underlay]\nvtep_ip = \"10.1.0.9\"\n");
  ASSERT_TRUE(cfg) << cfg.error();
  const NodeConfig& c = *cfg;
  EXPECT_EQ(c.schema_version, 1u);
  EXPECT_EQ(c.node_id, 9);
  EXPECT_EQ(c.node_name, "");
  EXPECT_EQ(c.role, "");
  const Underlay& u = c.underlay;
  EXPECT_EQ(u.kind, "wireguard");
  EXPECT_EQ(u.interface, "wg0");
  EXPECT_EQ(u.listen_port, 51820);
  EXPECT_EQ(u.obfs, "");
  EXPECT_EQ(u.vtep_prefix_len, 24);
  EXPECT_EQ(u.mtu, 1380u);
  EXPECT_EQ(u.sockbuf_mb, 8u);
  EXPECT_FALSE(u.batch_io || u.rx_mmsg || u.relay_arq);
  EXPECT_EQ(u.quic, "");
  EXPECT_EQ(u.assumed_path_mtu, 1500u);
  EXPECT_EQ(u.lanes, 1);
  // The key file default is built from `QF_HOME`; with the pinned home it is
  // "/srv/qf-test-home/mesh/wg.key".
  EXPECT_EQ(u.private_key_file, kHome + "/mesh/wg.key");
  EXPECT_EQ(u.public_key, "");
  EXPECT_TRUE(u.peers.empty());
  // Comparing the whole record with a default-built `Bgp` covers every field at once; the lines
  // after it spell out the individual defaults that matter most.
  EXPECT_EQ(c.bgp, Bgp{});
  EXPECT_EQ(c.bgp.asn, 0u);
  EXPECT_EQ(c.bgp.keepalive, 3);
  EXPECT_EQ(c.bgp.hold_time, 9);
  EXPECT_EQ(c.bgp.ebgp_multihop, 64);
  EXPECT_EQ(c.bgp.rt_as, 65000u);
  EXPECT_EQ(c.bgp.port, 179);
  EXPECT_TRUE(c.networks.empty());
  EXPECT_TRUE(c.host_maps.empty());
  EXPECT_EQ(c.compress, compress_default());
  // The cache directory is derived from the home, like the key file, giving
  // "/srv/qf-test-home/mesh/cache".
  EXPECT_EQ(c.compress.cache_dir, kHome + "/mesh/cache");
}

// `compress_default()` reads `QF_HOME` for `cache_dir`, so the environment must be pinned even
// though no file is parsed.
TEST(Defaults, CompressDefaultRecord) {
  test::ScopedEnv home("QF_HOME", kHome);
  Compress c = compress_default();
  EXPECT_FALSE(c.enabled || c.dict_enabled || c.learn_enabled);
  EXPECT_EQ(c.dict_version, "");
  EXPECT_EQ(c.dict_file, "");
  // 8388608 is 8 × 1024 × 1024, that is 8 MiB.
  EXPECT_EQ(c.dict_max_bytes, 8388608u);
  EXPECT_EQ(c.level, 9);
  EXPECT_EQ(c.dedup_tier, 0);
  EXPECT_EQ(c.cache_dir, kHome + "/mesh/cache");
  EXPECT_EQ(c.pad_bucket, 64);
  // Exact float equality holds here because 7.0 is exactly representable.
  EXPECT_EQ(c.entropy_skip, 7.0f);
  EXPECT_EQ(c.learn_sample_shift, 6);
  EXPECT_EQ(c.learn_slots, 64u);
  EXPECT_EQ(c.learn_top_k, 4096u);
  // 1048576 is 1 MiB and the report limit below, 524288, is 512 KiB.
  EXPECT_EQ(c.learn_max_bytes, 1048576u);
  EXPECT_EQ(c.learn_report_top_n, 1000u);
  EXPECT_EQ(c.learn_report_max_bytes, 524288u);
  EXPECT_EQ(c.learn_min_hits, 8u);
  // 1440 minutes is one day.
  EXPECT_EQ(c.learn_period_minutes, 1440u);
}

TEST(Defaults, PeerNetworkAndDefaults) {
  test::ScopedEnv home("QF_HOME", kHome);
  auto cfg = node_config_read_toml(
      "node_id = 1\n[underlay]\nvtep_ip = \"10.0.0.1\"\n"
      "[[underlay.peers]]\nnode_id = 2\npublic_key = \"k\"\nvtep_ip = \"10.0.0.2\"\n"
      "[[networks]]\nvni = 100\n");
  ASSERT_TRUE(cfg) << cfg.error();
  UnderlayPeer p;
  p.node_id = 2;
  p.public_key = "k";
  p.vtep_ip = "10.0.0.2";
  ASSERT_EQ(cfg->underlay.peers.size(), 1u);
  // The parsed peer equals a peer built only from the three written keys, so every unwritten peer
  // field took its default.
  EXPECT_EQ(cfg->underlay.peers[0], p);
  // `p` equals the parsed peer, so checking its keepalive here also pins the parsed peer's default
  // of 25.
  EXPECT_EQ(p.persistent_keepalive, 25);
  ASSERT_EQ(cfg->networks.size(), 1u);
  const Network& n = cfg->networks[0];
  EXPECT_EQ(n.mtu, 1200u);
  EXPECT_EQ(n.vxlan_port, 4789);
  // With no `bridge` or `vxlan` key the names are derived from the vni: vni 100 gives "br100" and
  // "vx100".
  EXPECT_EQ(network_bridge_ifname(n), "br100");
  EXPECT_EQ(network_vxlan_ifname(n), "vx100");
}

TEST(Defaults, EmptyOrAbsentCompressGivesTheDefaultRecord) {
  test::ScopedEnv home("QF_HOME", kHome);
  const std::string tail = "node_id = 1\n[underlay]\nvtep_ip = \"10.0.0.1\"\n";
  // Four spellings must all give the default record: no `compress` key, an empty `[compress]`
  // table, an empty array and an empty inline table.
  for (std::string text : {tail, tail + "[compress]\n", "compress = []\n" + tail, "compress = {}\n" + tail}) {
    auto cfg = node_config_read_toml(text);
    ASSERT_TRUE(cfg) << text << cfg.error();
    EXPECT_EQ(cfg->compress, compress_default()) << text;
  }
}

// A present key keeps its value even where the default differs.
struct KeepCase {
  // Used both as the generated test name and by `PrintTo`, so each case needs a distinct name that
  // is a valid identifier.
  const char* name;
  std::string root;      // lines before [underlay]
  std::string underlay;  // lines inside [underlay]
  std::string tail;      // tables after [underlay]
  // Checked against the parsed configuration; true when the written value survived instead of
  // being replaced by the default.
  std::function<bool(const NodeConfig&)> holds;
};

// Makes gtest print a failing parameter by its name instead of dumping the struct's bytes.
void PrintTo(const KeepCase& c, std::ostream* os) { *os << c.name; }

class PresentKeyKeepsValue : public ::testing::TestWithParam<KeepCase> {};

TEST_P(PresentKeyKeepsValue, Holds) {
  test::ScopedEnv home("QF_HOME", kHome);
  const KeepCase& k = GetParam();
  // `root` goes before `node_id` so its keys stay top-level, `underlay` lands inside `[underlay]`,
  // and `tail` follows a newline so its tables start on their own lines.
  std::string text = k.root + "node_id = 1\n[underlay]\nvtep_ip = \"10.0.0.1\"\n" + k.underlay + "\n" + k.tail;
  auto cfg = node_config_read_toml(text);
  ASSERT_TRUE(cfg) << text << "\n" << cfg.error();
  EXPECT_TRUE(k.holds(*cfg)) << text;
}

// The last argument names each instance after `KeepCase::name`, e.g.
// "Keys/PresentKeyKeepsValue.Holds/MtuZero".
INSTANTIATE_TEST_SUITE_P(
    Keys, PresentKeyKeepsValue,
    ::testing::Values(
        KeepCase{"SchemaZero", "schema_version = 0\n", "", "", [](auto& c) { return c.schema_version == 0; }},
        KeepCase{"EmptyKind", "", "kind = \"\"", "", [](auto& c) { return c.underlay.kind.empty(); }},
        KeepCase{"EmptyInterface", "", "interface = \"\"", "", [](auto& c) { return c.underlay.interface.empty(); }},
        KeepCase{"PortZero", "", "listen_port = 0", "", [](auto& c) { return c.underlay.listen_port == 0; }},
        KeepCase{"PrefixZero", "", "vtep_prefix_len = 0", "", [](auto& c) { return c.underlay.vtep_prefix_len == 0; }},
        KeepCase{"MtuZero", "", "mtu = 0", "", [](auto& c) { return c.underlay.mtu == 0; }},
        KeepCase{"LanesZero", "", "lanes = 0", "", [](auto& c) { return c.underlay.lanes == 0; }},
        KeepCase{"EmptyKeyFile", "", "private_key_file = \"\"", "",
                 [](auto& c) { return c.underlay.private_key_file.empty(); }},
        KeepCase{"RelativeKeyFile", "", "private_key_file = \"keys/wg.key\"", "",
                 [](auto& c) { return c.underlay.private_key_file == "keys/wg.key"; }},
        KeepCase{"EmptyPeers", "", "peers = []", "", [](auto& c) { return c.underlay.peers.empty(); }},
        KeepCase{"KeepaliveZero", "", "",
                 "[[underlay.peers]]\nnode_id=2\npublic_key=\"k\"\nvtep_ip=\"v\"\npersistent_keepalive=0",
                 [](auto& c) { return c.underlay.peers.at(0).persistent_keepalive == 0; }},
        KeepCase{"BgpZeros", "", "",
                 "[bgp]\nasn = 0\nrouter_id = \"\"\nkeepalive = 0\nhold_time = 0\nrt_as = 0\nport = 0",
                 [](auto& c) {
                   return c.bgp.asn == 0 && c.bgp.keepalive == 0 && c.bgp.hold_time == 0 && c.bgp.rt_as == 0 &&
                          c.bgp.port == 0;
                 }},
        KeepCase{"NetworkZeros", "", "", "[[networks]]\nvni = 0\nmtu = 0\nvxlan_port = 0\nbridge = \"\"\nvxlan = \" \"",
                 [](auto& c) {
                   // An empty `bridge` still falls back to the derived name, vni 0 giving "br0",
                   // while a `vxlan` of one space is kept as written because it is not empty.
                   const Network& n = c.networks.at(0);
                   return n.mtu == 0 && n.vxlan_port == 0 && network_bridge_ifname(n) == "br0" &&
                          network_vxlan_ifname(n) == " ";
                 }},
        KeepCase{"EmptyCacheDir", "", "", "[compress]\ncache_dir = \"\"",
                 [](auto& c) { return c.compress.cache_dir.empty(); }},
        KeepCase{
            "CompressZeros", "", "",
            "[compress]\nlevel = 0\npad_bucket = 0\nentropy_skip = 0.0\ndict_max_bytes = 0\nlearn_sample_shift = 0",
            [](auto& c) {
              // Setting other `compress` keys must not disturb `cache_dir`, which keeps its
              // home-derived default.
              const Compress& z = c.compress;
              return z.level == 0 && z.pad_bucket == 0 && z.entropy_skip == 0.0f && z.dict_max_bytes == 0 &&
                     z.learn_sample_shift == 0 && z.cache_dir == std::string(test::kTestHome) + "/mesh/cache";
            }},
        KeepCase{"CompressFalse", "", "", "[compress]\nenabled = false", [](auto& c) { return !c.compress.enabled; }}),
    [](const auto& tc) { return std::string(tc.param.name); });

}  // namespace
}  // namespace qf::mesh0
