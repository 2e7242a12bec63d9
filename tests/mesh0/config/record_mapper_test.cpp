// The record mapper: TOML values onto the node configuration records, and
// the exact failure texts when they do not fit.

#include "config_test_support.hpp"
#include "mesh0/config/node_config.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include <string>

namespace qf::mesh0 {
namespace {

// This is the smallest document the mapper accepts. Because it ends inside [underlay], a bare key
// appended to it (listen_port, mtu, peers) becomes an underlay field. A test must open its own
// table header, or put its line before M, to reach another table or the root.
constexpr const char* kMin = "node_id = 1\n[underlay]\nvtep_ip = \"10.0.0.1\"\n";

// The mapper's own text: the last line of the rendered description.
std::string last_line(const std::string& s) {
  // A text with no newline is returned whole, which is how a positionless "missing field" message
  // is compared.
  auto nl = s.rfind('\n');
  return nl == std::string::npos ? s : s.substr(nl + 1);
}

struct MapCase {
  const char* name;
  std::string toml;
  std::string error;  // the mapper's text
};

// gtest finds this overload by argument-dependent lookup and prints just the case name instead of
// the raw bytes of the struct.
void PrintTo(const MapCase& c, std::ostream* os) { *os << c.name; }

class MapperFailure : public ::testing::TestWithParam<MapCase> {};

// QF_HOME is pinned to test::kTestHome because the mapper fills path defaults from it (see
// cache_dir and private_key_file below). Only the last line is compared, so the position header
// above it does not matter.
TEST_P(MapperFailure, GivesExactText) {
  test::ScopedEnv home("QF_HOME", test::kTestHome);
  auto cfg = node_config_read_toml(GetParam().toml);
  ASSERT_FALSE(cfg) << GetParam().toml;
  EXPECT_EQ(last_line(cfg.error()), GetParam().error) << cfg.error();
}

// M is a std::string so that M + "..." concatenates; kMin + "..." would try to add two pointers.
const std::string M = kMin;

// Float values are refused for integer fields even when whole, and a TOML date is reported as a
// map. A struct given as an array is read positionally, and a short array fails with an "invalid
// length" text. A type failure inside underlay is reported before the missing root node_id. Among
// several missing fields, the first one listed in these cases is the one named, e.g. public_key
// before vtep_ip.
INSTANTIATE_TEST_SUITE_P(
    Texts, MapperFailure,
    ::testing::Values(
        MapCase{"PortAboveU16", M + "listen_port = 65536", "invalid value: integer `65536`, expected u16"},
        MapCase{"PortNegative", M + "listen_port = -1", "invalid value: integer `-1`, expected u16"},
        MapCase{"PrefixAboveU8", M + "vtep_prefix_len = 256", "invalid value: integer `256`, expected u8"},
        MapCase{"MtuAboveU32", M + "mtu = 4294967296", "invalid value: integer `4294967296`, expected u32"},
        MapCase{"MtuFloat", M + "mtu = 1380.0", "invalid type: floating point `1380.0`, expected u32"},
        MapCase{"MtuFraction", M + "mtu = 0.5", "invalid type: floating point `0.5`, expected u32"},
        MapCase{"MtuHugeFloat", M + "mtu = 1e20",
                "invalid type: floating point `100000000000000000000.0`, expected u32"},
        MapCase{"MtuInf", M + "mtu = -inf", "invalid type: floating point `-inf`, expected u32"},
        MapCase{"MtuNan", M + "mtu = nan", "invalid type: floating point `NaN`, expected u32"},
        MapCase{"MtuString", M + "mtu = \"1380\"", "invalid type: string \"1380\", expected u32"},
        MapCase{"MtuStringEscaped", M + "mtu = \"a\\\"b\\\\c\\n\"",
                "invalid type: string \"a\\\"b\\\\c\\n\", expected u32"},
        MapCase{"MtuBool", M + "mtu = true", "invalid type: boolean `true`, expected u32"},
        MapCase{"MtuArray", M + "mtu = [1]", "invalid type: sequence, expected u32"},
        MapCase{"MtuTable", M + "mtu = { a = 1 }", "invalid type: map, expected u32"},
        MapCase{"MtuDate", M + "mtu = 1979-05-27", "invalid type: map, expected u32"},
        MapCase{"BoolFromInteger", M + "batch_io = 1", "invalid type: integer `1`, expected a boolean"},
        MapCase{"TextFromInteger", M + "kind = 5", "invalid type: integer `5`, expected a string"},
        MapCase{"NameFromTable", "node_name = { a = 1 }\n" + M, "invalid type: map, expected a string"},
        MapCase{"NodeIdFromString", "node_id = \"1\"\n[underlay]\nvtep_ip = \"x\"",
                "invalid type: string \"1\", expected i64"},
        MapCase{"RelayViaAboveI32",
                M + "[[underlay.peers]]\nnode_id = 2\npublic_key = \"k\"\nvtep_ip = \"v\"\nrelay_via = 2147483648",
                "invalid value: integer `2147483648`, expected i32"},
        MapCase{"RelayHintBelowI32",
                M + "[[underlay.peers]]\nnode_id = 2\npublic_key = \"k\"\nvtep_ip = \"v\"\nrelay_hint = -2147483649",
                "invalid value: integer `-2147483649`, expected i32"},
        MapCase{"U64Negative", M + "[compress]\ndict_max_bytes = -1", "invalid value: integer `-1`, expected u64"},
        MapCase{"F32FromString", M + "[compress]\nentropy_skip = \"7\"", "invalid type: string \"7\", expected f32"},
        MapCase{"UnderlayInteger", "node_id = 1\nunderlay = 5", "invalid type: integer `5`, expected struct Underlay"},
        MapCase{"CompressString", "compress = \"on\"\n" + M, "invalid type: string \"on\", expected struct Compress"},
        MapCase{"PeersSingleTable", M + "[underlay.peers]\nnode_id = 2", "invalid type: map, expected a sequence"},
        MapCase{"NetworksInteger", "networks = 5\n" + M, "invalid type: integer `5`, expected a sequence"},
        MapCase{"DnsWithInteger", M + "[[networks]]\nvni = 1\ndns = [\"1.1.1.1\", 5]",
                "invalid type: integer `5`, expected a string"},
        MapCase{"PeersElementNotTable", M + "peers = [5]", "invalid type: integer `5`, expected struct UnderlayPeer"},
        MapCase{"NetworkPeersNotIntegers", M + "[[networks]]\nvni = 1\npeers = [\"a\"]",
                "invalid type: string \"a\", expected i64"},
        MapCase{"EmptyDocument", "", "missing field `node_id`"},
        MapCase{"NoNodeIdNoUnderlay", "node_name = \"x\"", "missing field `node_id`"},
        MapCase{"NoUnderlay", "node_id = 1", "missing field `underlay`"},
        MapCase{"UnderlayWithoutVtep", "node_id = 1\n[underlay]\nmtu = 1400", "missing field `vtep_ip`"},
        MapCase{"UnderlayFailureBeatsMissingNodeId", "[underlay]\nmtu = \"x\"",
                "invalid type: string \"x\", expected u32"},
        MapCase{"EmptyBgp", M + "[bgp]", "missing field `asn`"},
        MapCase{"BgpWithoutRouterId", M + "[bgp]\nasn = 1", "missing field `router_id`"},
        MapCase{"PeerMissingKeyAndVtep", M + "[[underlay.peers]]\nnode_id = 2", "missing field `public_key`"},
        MapCase{"PeerMissingNodeId", M + "[[underlay.peers]]\nvtep_ip = \"v\"", "missing field `node_id`"},
        MapCase{"NeighborMissingBoth", M + "[bgp]\nasn = 1\nrouter_id = \"r\"\n[[bgp.neighbors]]",
                "missing field `peer_vtep`"},
        MapCase{"TerminalMissingAll", M + "[[networks]]\nvni = 1\n[[networks.terminals]]", "missing field `netns`"},
        MapCase{"TerminalMissingVeth", M + "[[networks]]\nvni = 1\n[[networks.terminals]]\nnetns = \"n\"",
                "missing field `veth`"},
        MapCase{"HostMapMissingAll", M + "[[host_maps]]", "missing field `vni`"},
        MapCase{"HostMapMissingLan", M + "[[host_maps]]\nvni = 1\nmesh = \"m\"", "missing field `lan`"},
        MapCase{"UnderlayShortArray", "node_id = 1\nunderlay = [\"mesh0\", \"wg0\", 0, \"\"]",
                "invalid length 4, expected struct Underlay with 17 elements"},
        MapCase{"UnderlayEmptyArray", "node_id = 1\nunderlay = []",
                "invalid length 4, expected struct Underlay with 17 elements"},
        MapCase{"RootPeerArray", M + "peers = [[2, \"k\"]]",
                "invalid length 8, expected struct UnderlayPeer with 15 elements"},
        MapCase{"BgpEmptyArray", "bgp = []\n" + M, "invalid length 0, expected struct Bgp with 8 elements"},
        MapCase{"NeighborShortArray", "bgp = [1, \"r\", 3, 9, 64, 1, 179, [[\"10.0.0.2\"]]]\n" + M,
                "invalid length 1, expected struct BgpNeighbor with 2 elements"},
        MapCase{"NetworkEmptyArray", "networks = [[]]\n" + M,
                "invalid length 0, expected struct Network with 17 elements"},
        MapCase{"TerminalShortArray", M + "[[networks]]\nvni = 1\nterminals = [[\"ns\", \"v\"]]",
                "invalid length 2, expected struct Terminal with 3 elements"},
        MapCase{"HostMapShortArray", "host_maps = [[1]]\n" + M,
                "invalid length 1, expected struct HostMap with 3 elements"},
        MapCase{"ArrayElementWrongType", "node_id = 1\nunderlay = [5]", "invalid type: integer `5`, expected a string"},
        MapCase{"CompressBoolFromString", M + "[compress]\nenabled = \"yes\"",
                "invalid type: string \"yes\", expected a boolean"}),
    [](const auto& tc) { return std::string(tc.param.name); });

// toml++ keeps tables sorted; the first failure must still be the first in
// the file.
TEST(MapperOrder, FailuresComeInFileOrderWithinATable) {
  // Here vtep_prefix_len comes before mtu, so 300 is reported. Swapping the two lines at 314 swaps
  // the reported error, which shows the mapper follows source position rather than the key order
  // of the table.
  auto cfg = node_config_read_toml("node_id = 1\n[underlay]\nvtep_ip = \"x\"\nvtep_prefix_len = 300\nmtu = -1\n");
  ASSERT_FALSE(cfg);
  EXPECT_EQ(last_line(cfg.error()), "invalid value: integer `300`, expected u8");
  cfg = node_config_read_toml("node_id = 1\n[underlay]\nvtep_ip = \"x\"\nmtu = -1\nvtep_prefix_len = 300\n");
  ASSERT_FALSE(cfg);
  EXPECT_EQ(last_line(cfg.error()), "invalid value: integer `-1`, expected u32");
}

TEST(MapperOrder, FailuresComeInFileOrderAcrossTables) {
  // "underlay" sorts after "node_name" but stands first in the file.
  auto cfg = node_config_read_toml("underlay.mtu = \"a\"\nnode_name = 5\nnode_id = 1\n");
  ASSERT_FALSE(cfg);
  EXPECT_EQ(last_line(cfg.error()), "invalid type: string \"a\", expected u32");
  // Moving node_name = 5 to the top makes its failure the first one, although underlay's value is
  // just as bad.
  cfg = node_config_read_toml("node_name = 5\nunderlay.mtu = \"a\"\nnode_id = 1\n");
  ASSERT_FALSE(cfg);
  EXPECT_EQ(last_line(cfg.error()), "invalid type: integer `5`, expected a string");
}

TEST(MapperOrder, SecondPeerFailsAfterFirstIsRead) {
  auto cfg = node_config_read_toml(M +
                                   "[[underlay.peers]]\nnode_id = 2\npublic_key = \"k\"\nvtep_ip = \"v\"\n"
                                   "[[underlay.peers]]\nnode_id = 3\nvtep_ip = \"w\"\n");
  ASSERT_FALSE(cfg);
  EXPECT_EQ(last_line(cfg.error()), "missing field `public_key`");
  EXPECT_NE(cfg.error().find("line 8"), std::string::npos) << cfg.error();
}

TEST(MapperRendering, ShowsLineColumnAndSource) {
  auto cfg = node_config_read_toml(M + "listen_port = 65536\n");
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error(),
            "TOML parse error at line 4, column 15\n"
            "  |\n"
            "4 | listen_port = 65536\n"
            "  |               ^\n"
            "invalid value: integer `65536`, expected u16");
}

// A missing root field has no spot in the source to point at, so the error is the bare message
// with no header.
TEST(MapperRendering, MissingRootFieldHasNoPosition) {
  auto cfg = node_config_read_toml("node_name = \"x\"\n");
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error(), "missing field `node_id`");
}

// A missing value, a repeated key, a repeated table header and an unclosed array all carry the
// parse-error header, so they are refused while parsing, before any mapping.
TEST(MapperSyntax, SyntaxErrorsAndRepeatedKeysFailInTheReader) {
  for (std::string text : {"node_id = \n", "node_id = 1\nnode_id = 2\n", "[underlay]\n[underlay]\n", "a = [1,"}) {
    auto cfg = node_config_read_toml(text);
    ASSERT_FALSE(cfg) << text;
    EXPECT_NE(cfg.error().find("TOML parse error at line"), std::string::npos) << cfg.error();
  }
}

// Near-miss spellings of listen_port (hyphen, other case, quoted key with a trailing space) are
// ignored like any other unknown key. The port therefore keeps its default of 51820.
TEST(MapperAccepts, UnknownKeysAreSkippedWhateverTheirValue) {
  test::ScopedEnv home("QF_HOME", test::kTestHome);
  auto cfg = node_config_read_toml(
      "extra = [1, \"a\", { x = 1 }, [true]]\nnode_id = 1\n[underlay]\nvtep_ip = \"10.0.0.1\"\n"
      "listen-port = 1\nListen_Port = \"x\"\n\"listen_port \" = 3\n[underlay.more]\ndeep = { a = [1] }\n"
      "[unknown_table]\nmtu = \"ignored\"\n");
  ASSERT_TRUE(cfg) << cfg.error();
  EXPECT_EQ(cfg->underlay.listen_port, 51820);
}

// An array of inline tables and repeated [[ ]] tables must produce equal NodeConfig values,
// checked with operator== on the whole record.
TEST(MapperAccepts, InlinePeersEqualPeerTables) {
  test::ScopedEnv home("QF_HOME", test::kTestHome);
  auto tables = node_config_read_toml(
      M +
      "[[underlay.peers]]\nnode_id = 2\npublic_key = \"k2\"\nvtep_ip = \"10.0.0.2\"\nclient = true\n"
      "map_nets = [\"192.168.1.0/24\"]\n"
      "[[underlay.peers]]\nnode_id = 3\npublic_key = \"k3\"\nvtep_ip = \"10.0.0.3\"\nrelay_via = -5\n");
  auto inline_ = node_config_read_toml(
      M +
      "peers = [ { node_id = 2, public_key = \"k2\", vtep_ip = \"10.0.0.2\", client = true, "
      "map_nets = [\"192.168.1.0/24\"] }, { node_id = 3, public_key = \"k3\", vtep_ip = \"10.0.0.3\", "
      "relay_via = -5 } ]\n");
  ASSERT_TRUE(tables) << tables.error();
  ASSERT_TRUE(inline_) << inline_.error();
  EXPECT_EQ(*tables, *inline_);
  ASSERT_EQ(tables->underlay.peers.size(), 2u);
  EXPECT_EQ(tables->underlay.peers[0].map_nets, std::vector<std::string>{"192.168.1.0/24"});
  EXPECT_EQ(tables->underlay.peers[1].relay_via, -5);
}

// The array form of host_maps reads its first three elements into the record; the extra "ignored"
// and 99 are dropped. compress = [true] sets only the first positional field, and every other
// field keeps its compress_default() value, including the cache_dir under QF_HOME.
TEST(MapperAccepts, ArrayFormRecords) {
  test::ScopedEnv home("QF_HOME", test::kTestHome);
  auto cfg = node_config_read_toml(
      "host_maps = [[7, \"10.9.0.1\", \"192.168.1.5\", \"ignored\", 99]]\ncompress = [true]\n" + M);
  ASSERT_TRUE(cfg) << cfg.error();
  ASSERT_EQ(cfg->host_maps.size(), 1u);
  EXPECT_EQ(cfg->host_maps[0], (HostMap{7, "10.9.0.1", "192.168.1.5"}));
  Compress want = compress_default();
  want.enabled = true;
  EXPECT_EQ(cfg->compress, want);
  EXPECT_EQ(cfg->compress.cache_dir, std::string(test::kTestHome) + "/mesh/cache");
}

// The five elements fill kind, interface, listen_port, obfs and vtep_ip in that order. Every later
// field keeps the Underlay default, and private_key_file is derived from QF_HOME. The port 0 is
// taken as written here.
TEST(MapperAccepts, UnderlayAsArrayTakesDefaultsForTheRest) {
  test::ScopedEnv home("QF_HOME", test::kTestHome);
  auto cfg = node_config_read_toml("node_id = 1\nunderlay = [\"mesh0\", \"tun7\", 0, \"quic\", \"10.0.0.1\"]\n");
  ASSERT_TRUE(cfg) << cfg.error();
  Underlay want;
  want.kind = "mesh0";
  want.interface = "tun7";
  want.listen_port = 0;
  want.obfs = "quic";
  want.vtep_ip = "10.0.0.1";
  want.private_key_file = std::string(test::kTestHome) + "/mesh/wg.key";
  EXPECT_EQ(cfg->underlay, want);
}

// Each width accepts its exact upper or lower bound. The integer 7 converts to f32. 1e300 is too
// large for f32 and becomes infinity rather than a failure.
TEST(MapperAccepts, IntegerBecomesF32AndLimitsHold) {
  test::ScopedEnv home("QF_HOME", test::kTestHome);
  auto cfg = node_config_read_toml(M +
                                   "listen_port = 65535\nvtep_prefix_len = 255\nmtu = 4294967295\n"
                                   "[compress]\nentropy_skip = 7\nlevel = -2147483648\n"
                                   "dict_max_bytes = 9223372036854775807\n");
  ASSERT_TRUE(cfg) << cfg.error();
  EXPECT_EQ(cfg->compress.entropy_skip, 7.0f);
  EXPECT_EQ(cfg->compress.level, INT32_MIN);
  EXPECT_EQ(cfg->compress.dict_max_bytes, 9223372036854775807ull);
  EXPECT_EQ(cfg->underlay.listen_port, 65535);
  EXPECT_EQ(cfg->underlay.vtep_prefix_len, 255);
  EXPECT_EQ(cfg->underlay.mtu, 4294967295u);
  auto big = node_config_read_toml(M + "[compress]\nentropy_skip = 1e300\n");
  ASSERT_TRUE(big) << big.error();
  EXPECT_TRUE(std::isinf(big->compress.entropy_skip));
}

// node_id maps to i64 and is not sign-checked here, so -7 survives as written.
TEST(MapperAccepts, NegativeNodeIdIsReadAsWritten) {
  auto cfg = node_config_read_toml("node_id = -7\n[underlay]\nvtep_ip = \"10.0.0.1\"\n");
  ASSERT_TRUE(cfg) << cfg.error();
  EXPECT_EQ(cfg->node_id, -7);
}

// Multi-line strings and dotted keys (a file shape the fuzzer found): each
// spelling reads to the same records as its plain form. Only the newline
// right after the opening delimiter is trimmed; a second one is text.
TEST(MapperAccepts, MultiLineStringsAndDottedKeysReadAsTheirPlainForms) {
  test::ScopedEnv home("QF_HOME", test::kTestHome);
  const std::string tail = "[underlay]\nvtep_ip = \"10.0.0.1\"\n";
  struct Spelling {
    std::string written, plain;
  };
  // Each pair maps a written form and its plain form to two configs that must compare equal; every
  // pair shares the same node_id line.
  for (const auto& [written, plain] : {
           Spelling{"node_name = '''\n\nlaptop'''\n" + tail, "node_name = \"\\nlaptop\"\n" + tail},
           Spelling{"node_name = '''\nlaptop'''\n" + tail, "node_name = \"laptop\"\n" + tail},
           Spelling{"node_name = \"\"\"\n\nlaptop\"\"\"\n" + tail, "node_name = \"\\nlaptop\"\n" + tail},
           Spelling{"node_name = \"\"\"lap\\\n    top\"\"\"\n" + tail, "node_name = \"laptop\"\n" + tail},
           Spelling{"underlay.interface = 'qf0'\nunderlay.vtep_ip = \"10.0.0.1\"\n",
                    "[underlay]\ninterface = \"qf0\"\nvtep_ip = \"10.0.0.1\"\n"},
       }) {
    auto a = node_config_read_toml("node_id = 1\n" + written);
    auto b = node_config_read_toml("node_id = 1\n" + plain);
    ASSERT_TRUE(a) << written << a.error();
    ASSERT_TRUE(b) << plain << b.error();
    EXPECT_EQ(*a, *b) << written;
  }
  // This checks the result directly, not just the equality: one leading newline is kept after
  // trimming the first.
  auto cfg = node_config_read_toml("node_id = 1\nnode_name = '''\n\nlaptop'''\n" + tail);
  ASSERT_TRUE(cfg) << cfg.error();
  EXPECT_EQ(cfg->node_name, "\nlaptop");
}

}  // namespace
}  // namespace qf::mesh0
