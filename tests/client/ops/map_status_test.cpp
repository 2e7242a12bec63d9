// The mapping view of the status reply: rules, counters and refused mappings
// as JSON, compared with what Python's json module writes for the same data.

#include "client/ops/map_status.hpp"

#include "client/maps/map_rejects.hpp"
#include "mesh0/base/ipv4_text.hpp"
#include "tests/client/test_peers.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace qf::client {
namespace {

namespace fs = std::filesystem;

// Python's json.dumps(data, sort_keys=True, separators=(",", ":")) of a
// Python literal.
std::string python_dumps(const std::string& literal) {
  // The script goes into a fresh temp directory that is removed again once its output has been
  // read.
  fs::path dir = qf::test::make_temp_dir("mapstatus");
  {
    // The literal is pasted in as Python source and dumped with sorted keys and no blanks, which
    // gives the same shape as `dumped`.
    std::ofstream(dir / "data.py") << "import json,sys\nsys.stdout.write(json.dumps(" << literal
                                   << ", sort_keys=True, separators=(',', ':')))\n";
  }
  std::string out;
  FILE* p = popen(("python3 '" + (dir / "data.py").string() + "'").c_str(), "r");
  char buf[4096];
  std::size_t n;
  while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (p) pclose(p);
  fs::remove_all(dir);
  return out;
}

std::uint32_t ip(const char* text) { return mesh0::ipv4_parse(text).value(); }

// JSON text as Python writes it by default (non-ASCII escaped).
std::string dumped(const MapStatusView& view) { return map_status_to_json(view).dump(-1, ' ', true); }

TEST(MapStatus, MatchesPythonsJson) {
  StackHook hook(std::make_shared<StackShared>());
  // The second rule has a negative id and prefix 1, so addr_count must come out as 2^31 =
  // 2147483648.
  map_rules_replace(hook, {{7, ip("10.77.0.200"), ip("192.168.1.20"), 32}, {-3, ip("128.0.0.0"), ip("0.0.0.0"), 1}});
  // The reject texts hold non-ASCII, a quote and a newline, which test escaping against Python.
  map_rejects_replace({{9, "192.168.9.0 不是私网地址 \"x\""}, {-1, "bad\n"}});
  auto& s = *hook.shared()->stats;
  s.accepted = 5;
  s.active = 2;
  s.failed = 1;
  // The largest u64 value must be written exactly, not through a double.
  s.bytes_in = 18446744073709551615ull;
  s.bytes_out = 4294967296ull;
  s.non_tcp_dropped = 3;

  const std::string expected = python_dumps(R"({
    "maps": [
      {"id": 7, "mesh_addr": "10.77.0.200", "lan_addr": "192.168.1.20", "prefix_len": 32, "addr_count": 1},
      {"id": -3, "mesh_addr": "128.0.0.0", "lan_addr": "0.0.0.0", "prefix_len": 1, "addr_count": 2147483648}],
    "map_stats": {"accepted": 5, "active": 2, "failed": 1, "bytes_in": 18446744073709551615,
                  "bytes_out": 4294967296, "non_tcp_dropped": 3,
                  "rejected": [{"id": 9, "error": "192.168.9.0 不是私网地址 \"x\""}, {"id": -1, "error": "bad\n"}]}})");
  // An empty result means python3 did not run, which would make the comparison below meaningless.
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(dumped(map_status_snapshot(hook)), expected);

  // The reject list is set without a hook, so it is cleared separately before the empty hook is
  // checked.
  map_rejects_replace({});
  StackHook empty(std::make_shared<StackShared>());
  auto view = map_status_snapshot(empty);
  EXPECT_TRUE(view.maps.empty());
  EXPECT_EQ(dumped(view), python_dumps(R"({"maps": [], "map_stats": {"accepted": 0, "active": 0, "bytes_in": 0,
      "bytes_out": 0, "failed": 0, "non_tcp_dropped": 0, "rejected": []}})"));
}

// A rule list left broken by a failed writer reads as empty.
TEST(MapStatus, BrokenRuleListReadsEmpty) {
  StackHook hook(std::make_shared<StackShared>());
  map_rules_replace(hook, {{1, ip("10.77.0.9"), ip("192.168.1.9"), 32}});
  try {
    // The writer throws inside rules.with, leaving the rule list as a failed writer left it.
    hook.shared()->rules.with([](std::vector<MapRule>&) { throw std::runtime_error("writer failed"); });
  } catch (const std::runtime_error&) {
  }
  auto view = map_status_snapshot(hook);
  EXPECT_TRUE(view.maps.empty());
  EXPECT_EQ(view.map_stats["rejected"], Json::array());
}

}  // namespace
}  // namespace qf::client
