// The mapping operations: the target's input rules with the route checks
// they cost (through the simulated host), the list, add and delete calls
// against the test controller, and the target check of the saved state.

#include "client/ops/map_ops.hpp"

#include "client/ops/device_ops.hpp"
#include "client/ops/login.hpp"
#include "mesh0/base/ipv4_text.hpp"
#include "tests/client/ops/state_dir_fixture.hpp"
#include "tests/client/test_peers.hpp"
#include "tests/support/winsim.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

namespace qf::client {
namespace {

namespace fs = std::filesystem;
using qf::test::TestController;

using qf::test::err;

// The error client_map_add gives for an empty State{} once the target has passed every input rule
// and both route checks; getting this text shows the input was accepted.
constexpr const char* kNotLoggedIn = "还没登录:先 qfc login --server https://主控地址 --user 用户名";
const nlohmann::json kOnLink = {{"form", "ps-find-route-hop"}, {"stdout", "0.0.0.0|Ethernet\r\n"}};

// A state directory of its own in QFC_HOME.
using MapAdd = qf::test::StateDirTest;
using MapTargetCheckSaved = qf::test::StateDirTest;

// The addresses the route query was asked about, in order.
std::vector<std::string> route_targets(const qf::test::WinSimHost& host) {
  // Each script sent for the route-hop query gives one entry, in the order they were sent.
  std::vector<std::string> out;
  for (const auto& s : host.scripts("ps-find-route-hop")) {
    // 17 is the length of "-RemoteIPAddress " with its trailing space, so `from` lands on the
    // address's first character.
    auto from = s.find("-RemoteIPAddress ") + 17;
    // The address runs to the next space; if no space follows, find gives npos and substr takes
    // the rest of the script.
    out.push_back(s.substr(from, s.find(' ', from) - from));
  }
  return out;
}

// The input rules come before the controller: a device that is not logged in
// sees the target's errors first and the not-logged-in text only for a target
// that passes them, after both of its ends were checked.
TEST_F(MapAdd, InputRulesAndTheirRouteChecks) {
  // The cases show that blanks around the address, the slash and the mask are allowed, "+24" and
  // "024" both read as 24, and a bare address is checked twice as both ends. Errors raised before
  // any route query leave `checked` empty.
  struct Case {
    std::string target;
    std::string error;
    std::vector<std::string> checked;  // addresses the route query was asked about
  } cases[] = {
      {"192.168.1.0/24", kNotLoggedIn, {"192.168.1.0", "192.168.1.255"}},
      {"192.168.1.5", kNotLoggedIn, {"192.168.1.5", "192.168.1.5"}},
      {" \t192.168.1.0 /  24 \n", kNotLoggedIn, {"192.168.1.0", "192.168.1.255"}},
      {"192.168.1.0/+24", kNotLoggedIn, {"192.168.1.0", "192.168.1.255"}},
      {"192.168.1.0/024", kNotLoggedIn, {"192.168.1.0", "192.168.1.255"}},
      {"10.0.0.0/8", kNotLoggedIn, {"10.0.0.0", "10.255.255.255"}},
      {"192.168.1.5/24", "192.168.1.5/24 不是网络地址,你要的是 192.168.1.0/24 吗", {}},
      {"192.168.1.0/24/8", "掩码「24/8」非法(要 1-32)", {}},
      {"192.168.1.0/0", "掩码 /0 非法(要 1-32)", {}},
      {"192.168.1.0/33", "掩码 /33 非法(要 1-32)", {}},
      {"192.168.1.0/256", "掩码「256」非法(要 1-32)", {}},
      {"192.168.1.0/-1", "掩码「-1」非法(要 1-32)", {}},
      {"192.168.1.0/", "掩码「」非法(要 1-32)", {}},
      {"192.168.01.0", "目标地址「192.168.01.0」不是合法 IPv4", {}},
      {"nas.local", "目标地址「nas.local」不是合法 IPv4", {}},
      {"192.168.1.5:8080", "映射已改为整机映射,不用再填端口:直接写 192.168.1.5:8080 就行", {}},
      {"192.168.1.0:80/24", "映射已改为整机映射,不用再填端口:直接写 192.168.1.0:80 就行", {}},
      {"192.168.1.0:80/abc", "掩码「abc」非法(要 1-32)", {}},
      {"8.8.8.0/24", "8.8.8.0 不是私网地址:临时映射只能指向客户内网机器", {}},
      // The first end passes, the last lies outside the private ranges.
      {"192.168.0.0/15", "192.169.255.255 不是私网地址:临时映射只能指向客户内网机器", {"192.168.0.0"}},
  };
  // Each case gets its own host, so route_targets and the journal see only that case's queries.
  for (const auto& c : cases) {
    qf::test::WinSimHost host;
    host.add_fault(kOnLink);
    // State{} carries no login, so a target that passes every local check stops at the
    // not-logged-in text.
    auto r = client_map_add(State{}, c.target, "10.77.0.200", 3600, "");
    EXPECT_EQ(err(r), c.error) << c.target;
    EXPECT_EQ(route_targets(host), c.checked) << c.target;
    // The journal length equals the number of route queries, so no host call other than these was
    // made.
    EXPECT_EQ(host.journal().size(), c.checked.size()) << c.target;
  }
}

TEST_F(MapAdd, RefusedRouteStopsBeforeTheController) {
  qf::test::WinSimHost host;
  host.add_fault({{"form", "ps-find-route-hop"}, {"stdout", "192.168.1.1|Ethernet\r\n"}});
  // The empty mesh address and zero lifetime do not stop the call before the route check.
  EXPECT_EQ(err(client_map_add(State{}, "192.168.9.0/24", "", 0, "")),
            "192.168.9.0 不在本机任何直连网段里(要经网关转发才能到)—— 临时映射只能指向你此刻所在局域网里的机器");
  EXPECT_EQ(route_targets(host), std::vector<std::string>{"192.168.9.0"});
}

TEST(MapTargetParse, RangeEnds) {
  struct Case {
    std::string text;
    std::string first, last;
  } cases[] = {
      {"192.168.1.0/24", "192.168.1.0", "192.168.1.255"},
      {"192.168.1.7", "192.168.1.7", "192.168.1.7"},
      {"128.0.0.0/1", "128.0.0.0", "255.255.255.255"},
      {"10.1.2.4/31", "10.1.2.4", "10.1.2.5"},
  };
  for (const auto& c : cases) {
    auto t = map_target_parse(c.text);
    ASSERT_TRUE(t) << c.text << ": " << t.error();
    EXPECT_EQ(mesh0::ipv4_text(t->first()), c.first);
    EXPECT_EQ(mesh0::ipv4_text(t->last()), c.last);
  }
}

// The revoked-strike count is read and reset through free functions, so it outlives a single test.
// It is reset before logging in so that strikes from an earlier test do not carry over.
struct MapOps : qf::test::LoggedInTest {
  void SetUp() override {
    device_revoked_strikes_reset();
    LoggedInTest::SetUp();
  }

  // The decrypted body of the last request on `op`.
  Json last_body(const std::string& op) const {
    // Each matching request overwrites `found`, so the last one wins; a null Json comes back when
    // none matched or none had a string plaintext.
    Json found;
    for (const auto& r : ctl->requests())
      if (r["path"].get<std::string>().ends_with(op) && r["plaintext"].is_string())
        found = Json::parse(r["plaintext"].get<std::string>());
    return found;
  }
};

TEST_F(MapOps, AddListDelete) {
  qf::test::WinSimHost host;
  host.add_fault(kOnLink);
  // The target and mesh address are trimmed before use, but the note keeps its blanks, as the
  // reply and the request body below both show.
  auto added = client_map_add(state, " 192.168.1.0 / 24 ", " 10.77.0.200\t", 7200, " 打印机 ");
  ASSERT_TRUE(added) << added.error();
  EXPECT_EQ(added->lan_addr, "192.168.1.0");
  EXPECT_EQ(added->mesh_addr, "10.77.0.200");
  EXPECT_EQ(added->prefix_len, 24);
  // 256 = 2^(32-24) addresses in a /24.
  EXPECT_EQ(added->addr_count, 256u);
  EXPECT_EQ(added->note, " 打印机 ");
  // The body sent holds the trimmed addresses, the untouched note, the mask as a number and the
  // lifetime as given.
  EXPECT_EQ(last_body("maps/add"), Json({{"lan_addr", "192.168.1.0"},
                                         {"mesh_addr", "10.77.0.200"},
                                         {"note", " 打印机 "},
                                         {"prefix_len", 24},
                                         {"ttl_secs", 7200}}));
  // Only the two ends of the range are checked, not its 254 inner addresses.
  EXPECT_EQ(route_targets(host), (std::vector<std::string>{"192.168.1.0", "192.168.1.255"}));

  // The lifetime is passed on without a range check.
  ASSERT_TRUE(client_map_add(state, "192.168.2.7", "10.77.0.201", -7, ""));
  // A bare address is sent with prefix 32.
  EXPECT_EQ(last_body("maps/add")["ttl_secs"], -7);

  auto list = client_maps_list(state);
  ASSERT_TRUE(list) << list.error();
  EXPECT_TRUE(list->allowed);
  ASSERT_EQ(list->maps.size(), 2u);
  // The first listed entry equals the add reply field for field.
  EXPECT_EQ(list->maps[0], *added);

  ASSERT_TRUE(client_map_del(state, added->id));
  // Delete sends only the id.
  EXPECT_EQ(last_body("maps/del"), Json({{"id", added->id}}));
  list = client_maps_list(state);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->maps.size(), 1u);
  EXPECT_EQ(list->maps[0].lan_addr, "192.168.2.7");
  // A second delete of the same id gets the controller's 404, shown with its status and error
  // code.
  EXPECT_EQ(err(client_map_del(state, added->id)), "映射不存在(HTTP 404 / map_not_found)");

  // Once maps_allowed is off, add is refused with 403, but list still succeeds and only reports
  // allowed = false.
  ctl->post("/config", {{"maps_allowed", false}});
  EXPECT_EQ(err(client_map_add(state, "192.168.3.0/24", "10.77.0.202", 60, "")),
            "该账号不能建临时映射(HTTP 403 / maps_not_allowed)");
  list = client_maps_list(state);
  ASSERT_TRUE(list);
  EXPECT_FALSE(list->allowed);
}

TEST_F(MapOps, ListAnswers) {
  // A complete, valid entry, so the case with two entries counts them without tripping a parse
  // error.
  const Json entry = {{"id", 4},           {"mesh_addr", "10.77.0.9"}, {"lan_addr", "192.168.1.9"},
                      {"prefix_len", 32},  {"addr_count", 1},          {"note", ""},
                      {"expires_at", "x"}, {"remaining_secs", 10}};
  struct Case {
    Json answer;
    bool allowed;
    std::size_t maps;
  } cases[] = {
      {Json::object(), true, 0},        {{{"allowed", "false"}}, true, 0},
      {{{"allowed", 0}}, true, 0},      {{{"allowed", nullptr}}, true, 0},
      {{{"allowed", false}}, false, 0}, {{{"allowed", true}, {"maps", {entry, entry}}}, true, 2},
  };
  // `allowed` is false only for the JSON boolean false; a missing key, the string "false", 0 and
  // null all read as true, and a missing maps key reads as an empty list.
  for (const auto& c : cases) {
    ctl->post("/answers", {{"maps/list", c.answer}});
    auto r = client_maps_list(state);
    ASSERT_TRUE(r) << c.answer.dump() << ": " << r.error();
    EXPECT_EQ(r->allowed, c.allowed) << c.answer.dump();
    EXPECT_EQ(r->maps.size(), c.maps) << c.answer.dump();
  }
  // A malformed maps value fails the whole list rather than skipping the bad entry.
  for (const Json& bad : {Json{{"maps", {{"a", 1}}}}, Json{{"maps", nullptr}}, Json{{"maps", {{{"id", "4"}}}}}}) {
    ctl->post("/answers", {{"maps/list", bad}});
    auto r = client_maps_list(state);
    ASSERT_FALSE(r) << bad.dump();
    EXPECT_TRUE(r.error().starts_with("映射清单解析失败:invalid ")) << r.error();
  }
}

TEST_F(MapOps, AddReplyWithoutTheMap) {
  qf::test::WinSimHost host;
  host.add_fault(kOnLink);
  // A reply without "map" is decoded as if map were null, hence "invalid type: null".
  ctl->post("/answers", {{"maps/add", {{"ok", true}}}});
  EXPECT_EQ(err(client_map_add(state, "192.168.1.0/24", "10.77.0.200", 60, "")),
            "主控返回的映射解析失败:invalid type: null, expected struct MapEntry");
  // A map object missing its required fields reports the first absent one, mesh_addr.
  ctl->post("/answers", {{"maps/add", {{"map", {{"id", 1}}}}}});
  EXPECT_EQ(err(client_map_add(state, "192.168.1.0/24", "10.77.0.200", 60, "")),
            "主控返回的映射解析失败:missing field `mesh_addr`");
}

// A revoked list counts like any device call: the reconciler's second poll
// clears the login.
TEST_F(MapOps, TwoRevokedListsClearTheLogin) {
  ASSERT_TRUE(client_maps_list(state));
  ctl->post("/revoke", {{"device_id", state.device_id}});
  // The first revoked answer only counts a strike; the saved token is still in state.json.
  EXPECT_EQ(err(client_maps_list(state)), qf::test::kFirstStrike);
  EXPECT_EQ(device_revoked_strikes(), 1u);
  EXPECT_EQ(state_load().value().device_token, state.device_token);
  // The second one clears the saved token to an empty string.
  EXPECT_EQ(err(client_maps_list(state)), qf::test::kCleared);
  EXPECT_EQ(state_load().value().device_token, "");
}

TEST_F(MapOps, ARevokedDeleteCountsAndASuccessfulOneResets) {
  qf::test::WinSimHost host;
  host.add_fault(kOnLink);
  auto added = client_map_add(state, "192.168.1.0/24", "10.77.0.200", 60, "");
  ASSERT_TRUE(added) << added.error();
  const std::string revoked = R"({"success":false,"error":{"code":"device_revoked","message":"设备已被管理员吊销"}})";
  // The raw fault makes only maps/list answer 403 device_revoked, so delete still reaches the
  // controller normally.
  ctl->faults({{"raw", {{"maps/list", {{"status", 403}, {"body", revoked}}}}}});
  EXPECT_EQ(err(client_maps_list(state)), qf::test::kFirstStrike);
  // A successful device call resets the strike count to 0, so the next revoked list is again the
  // first strike.
  ASSERT_TRUE(client_map_del(state, added->id));
  EXPECT_EQ(device_revoked_strikes(), 0u);
  EXPECT_EQ(err(client_maps_list(state)), qf::test::kFirstStrike);
  ctl->post("/revoke", {{"device_id", state.device_id}});
  // After a real revoke, the delete is the second strike in a row and clears the login.
  EXPECT_EQ(err(client_map_del(state, added->id)), qf::test::kCleared);
  EXPECT_EQ(state_load().value().device_token, "");
}

// The server stays fixed; only last_params changes from case to case.
State saved_with(const Json& params) {
  State s;
  s.server = "https://127.0.0.1:1";
  s.last_params = params;
  return s;
}

// The mesh range comes from the low 8 bits of the stored prefix; 0 holds
// every address and anything above 32 none, as the subnet test says.
TEST_F(MapTargetCheckSaved, FollowsTheStoredConnection) {
  qf::test::WinSimHost host;
  host.add_fault(kOnLink);
  // Every case asks about 192.168.7.9.
  const std::uint32_t target = mesh0::ipv4_parse("192.168.7.9").value();
  const std::string in_mesh = "192.168.7.9 在组网 IP 段内,不能作为映射目标";
  struct Case {
    Json params;
    std::string result;
  } cases[] = {
      {Json(), "<success>"},
      {{{"tunnel_ip", "192.168.7.1"}}, in_mesh},
      {{{"tunnel_ip", "192.168.7.1"}, {"vtep_prefix_len", 280}}, in_mesh},
      {{{"tunnel_ip", "10.1.1.1"}, {"vtep_prefix_len", 0}}, in_mesh},
      {{{"tunnel_ip", "10.1.1.1"}, {"vtep_prefix_len", 256}}, in_mesh},
      {{{"tunnel_ip", "192.168.7.9"}, {"vtep_prefix_len", 33}}, "<success>"},
      {{{"tunnel_ip", "192.168.7.9"}, {"vtep_prefix_len", 255}}, "<success>"},
      {{{"tunnel_ip", "192.168.7.1"}, {"vtep_prefix_len", 31}}, "<success>"},
      {{{"routes", {"192.168.0.0/16"}}},
       "192.168.7.9 在公司业务网段 192.168.0.0/16 内 —— 公司内网不需要映射,直接访问即可"},
  };
  for (const auto& c : cases) {
    // Each case overwrites state.json, and the check reloads it from disk.
    ASSERT_TRUE(state_save(saved_with(c.params)));
    EXPECT_EQ(err(map_target_check_saved(target)), c.result) << c.params.dump();
  }
  // Without a saved state there is nothing to check against, so any target passes.
  fs::remove(dir / "state.json");
  EXPECT_EQ(err(map_target_check_saved(target)), "<success>");
  { std::ofstream(dir / "state.json") << "{\"server\":"; }
  auto r = map_target_check_saved(target);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with((dir / "state.json").string() + " 不是合法 JSON:")) << r.error();
}

// state.json is replaced whole: a check that reloads it while saves run sees
// the old or the new state, never a short file.
TEST_F(MapTargetCheckSaved, ReloadDuringSavesSeesWholeFiles) {
  const std::uint32_t target = mesh0::ipv4_parse("192.168.5.9").value();
  // The 200000-character padding makes b's file large, widening the window in which a partly
  // written file could be read.
  Json big = {{"routes", {"192.168.0.0/16"}}, {"padding", std::string(200000, 'x')}};
  const State a = saved_with({{"routes", {"192.168.5.0/24"}}});
  const State b = saved_with(big);
  ASSERT_TRUE(state_save(a));
  const std::set<std::string> expected = {
      "192.168.5.9 在公司业务网段 192.168.5.0/24 内 —— 公司内网不需要映射,直接访问即可",
      "192.168.5.9 在公司业务网段 192.168.0.0/16 内 —— 公司内网不需要映射,直接访问即可"};
  std::atomic<bool> done{false};
  std::thread saver([&] {
    // Even i saves b and odd i saves a, alternating until the main thread sets done.
    for (int i = 0; !done.load(); ++i) (void)state_save(i % 2 ? a : b);
  });
  std::set<std::string> seen;
  for (int i = 0; i < 300; ++i) {
    auto r = map_target_check_saved(target);
    const std::string got = r ? std::string("<success>") : r.error();
    seen.insert(got);
    // Stops at the first unexpected result, since one is already a failure.
    if (!expected.contains(got)) break;
  }
  // The saver is stopped and joined before the checks below, so it never outlives the states it
  // captures.
  done.store(true);
  saver.join();
  for (const auto& s : seen) EXPECT_TRUE(expected.contains(s)) << s.substr(0, 300);
}

}  // namespace
}  // namespace qf::client
