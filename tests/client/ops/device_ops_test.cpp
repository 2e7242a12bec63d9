/*
 * Tests the client's device operations against a test controller: listing exits, connecting and
 * disconnecting, logging out, and counting device-revoked refusals. Each test starts logged in
 * through LoggedInTest. It steers the controller with posts to /answers, /config, /faults and
 * /revoke. It then checks both the returned value and what state_load reads back from state.json.
 * The revocation tests rely on a strike counter that lives across calls, so SetUp resets it first.
 * One refusal is a first strike, a second in a row clears the stored login, and any other outcome
 * in between starts the count again.
 */
#include "client/ops/device_ops.hpp"

#include "client/core/envelope.hpp"
#include "client/ops/login.hpp"
#include "mesh0/base/ipv4_text.hpp"
#include "mesh0/config/node_config.hpp"
#include "tests/client/test_peers.hpp"

#include "tests/client/ops/state_dir_fixture.hpp"
#include "tests/support/node_process.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

namespace qf::client {
namespace {

namespace fs = std::filesystem;
using qf::test::err;
using qf::test::slurp;
using qf::test::TestController;

// A raw reply for one path of the controller.
Json raw_reply(const std::string& op, int status, const std::string& body) {
  // Builds {"raw": {op: {"status", "body"}}}; passed to ctl->faults, it makes the named call get
  // this HTTP status and body text.
  Json reply = Json::object();
  reply["status"] = status;
  reply["body"] = body;
  Json ops = Json::object();
  ops[op] = reply;
  Json faults = Json::object();
  faults["raw"] = ops;
  return faults;
}

// A refusal whose code is "device_revoked", the code the strike counter reacts to.
const Json kRevokedReply = {{"success", false},
                            {"error", {{"code", "device_revoked"}, {"message", "设备已被管理员吊销"}}}};

struct DeviceOps : qf::test::LoggedInTest {
  void SetUp() override {
    // The counter outlives each test, so it is cleared before the base fixture logs in.
    device_revoked_strikes_reset();
    LoggedInTest::SetUp();
  }

  // Only the exits call is refused as revoked; other calls go through.
  void revoke_exits() { ctl->faults(raw_reply("exits", 403, kRevokedReply.dump())); }
};

// The controller's default answer has two exits and no current member, which reads as 0.
TEST_F(DeviceOps, ExitsAndTheCurrentMember) {
  auto list = client_exits(state);
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->exits.size(), 2u);
  EXPECT_EQ(list->exits[0].node_name, "gw-seven");
  EXPECT_EQ(list->current_member_id, 0);

  // A current_member_id that is missing, null, fractional, text or beyond 32 bits reads as 0,
  // while -1 is kept; a missing "exits" gives an empty list.
  struct Case {
    Json answer;
    std::int32_t current;
    std::size_t exits;
  } cases[] = {
      {Json::object(), 0, 0},
      {{{"current_member_id", nullptr}}, 0, 0},
      {{{"current_member_id", 3.5}}, 0, 0},
      {{{"current_member_id", "7"}}, 0, 0},
      {{{"current_member_id", -1}}, -1, 0},
      {{{"current_member_id", (1LL << 32) + 7}}, 0, 0},
      {{{"current_member_id", 8}, {"exits", {list->exits[1].member_id ? exit_info_to_json(list->exits[1]) : Json()}}},
       8,
       1},
  };
  for (const auto& c : cases) {
    ctl->post("/answers", {{"exits", c.answer}});
    auto r = client_exits(state);
    ASSERT_TRUE(r) << c.answer.dump() << ": " << r.error();
    EXPECT_EQ(r->current_member_id, c.current) << c.answer.dump();
    EXPECT_EQ(r->exits.size(), c.exits);
  }
  // An "exits" member that is an object instead of a list fails the whole call, with the
  // parse-failure prefix.
  ctl->post("/answers", {{"exits", {{"exits", {{"a", 1}}}}}});
  auto bad = client_exits(state);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("出口列表解析失败:")) << bad.error();
}

TEST_F(DeviceOps, ConnectWritesStateThenConfigAndDisconnectKeepsTheReply) {
  // Unknown members ("future_member", "ext") must survive into the stored parameters, and
  // "compress" must reach the written config.
  ctl->post("/config",
            {{"connect", {{"future_member", {{"z", 1}, {"a", {1, 2}}}}, {"ext", {{"k", {3}}}}, {"compress", true}}}});
  auto out = client_connect(state, 7);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->config_path, dir / "client.toml");
  EXPECT_EQ(out->params.gateway.node_name, "gw-seven");
  EXPECT_EQ(out->params.ext, Json({{"k", {3}}}));  // the parameters as read

  auto stored = state_load().value();
  EXPECT_EQ(stored.last_member_id, 7);
  EXPECT_EQ(stored.last_params["future_member"], Json({{"a", {1, 2}}, {"z", 1}}));
  EXPECT_EQ(stored.last_params["ext"], Json({{"k", {3}}}));
  // The caller's copy is what was saved, but for "ext", moved to the outcome.
  EXPECT_EQ(state.last_params["ext"], Json());
  state.last_params["ext"] = out->params.ext;
  EXPECT_EQ(stored, state) << stored.last_params.dump() << "\n" << state.last_params.dump();

  auto cfg = mesh0::node_config_load(out->config_path);
  ASSERT_TRUE(cfg) << cfg.error();
  EXPECT_TRUE(mesh0::node_config_is_client(*cfg));
  EXPECT_EQ(cfg->underlay.private_key_file, (dir / "mesh.key").string());
  EXPECT_EQ(cfg->underlay.vtep_ip, out->params.tunnel_ip);
  EXPECT_EQ(cfg->underlay.peers.at(0).public_key, out->params.gateway.public_key);
  EXPECT_TRUE(cfg->compress.enabled);

  // Python's tomllib reads the same values.
  std::string cmd = "python3 -c \"import tomllib,json,sys;print(json.dumps(tomllib.load(open(sys.argv[1],'rb'))))\" " +
                    out->config_path.string() + " > " + (dir / "py.json").string();
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto py = Json::parse(slurp(dir / "py.json"));
  EXPECT_EQ(py["node_id"], out->params.wire_node_id);
  EXPECT_EQ(py["underlay"]["vtep_ip"], out->params.tunnel_ip);
  EXPECT_EQ(py["underlay"]["peers"][0]["endpoint"], out->params.gateway.endpoint);
  EXPECT_EQ(py["underlay"]["private_key_file"], (dir / "mesh.key").string());

  // last_routes derives the routes and the tunnel address with its prefix from last_params; 24 is
  // the default prefix (see the LastRoutes table).
  auto routes = last_routes(state);
  EXPECT_EQ(routes.routes, std::vector<std::string>{"10.77.0.0/24"});
  ASSERT_TRUE(routes.tunnel);
  EXPECT_EQ(routes.tunnel->first, mesh0::ipv4_parse(out->params.tunnel_ip).value());
  EXPECT_EQ(routes.tunnel->second, 24);

  // Disconnect zeroes last_member_id but keeps last_params, so the same routes can still be
  // derived afterwards.
  ASSERT_TRUE(client_disconnect(state));
  stored = state_load().value();
  EXPECT_EQ(stored.last_member_id, 0);
  EXPECT_EQ(last_routes(stored), routes);
  EXPECT_EQ(stored.last_params["ext"], Json({{"k", {3}}}));

  // A failed disconnect leaves the member id alone.
  ASSERT_TRUE(client_connect(state, 7));
  // A 500 on disconnect makes it fail before the stored member id is touched.
  ctl->faults(raw_reply("disconnect", 500, "{}"));
  EXPECT_FALSE(client_disconnect(state));
  EXPECT_EQ(state_load().value().last_member_id, 7);
}

TEST_F(DeviceOps, BadConnectRepliesStoreAndWriteNothing) {
  // Saves first, so state.json exists and its bytes can be compared after each refused reply.
  ASSERT_TRUE(state_save(state));
  const std::string before = slurp(dir / "state.json");
  struct Case {
    Json connect;  // merged into the controller's answer
    std::string error_start;
  } cases[] = {
      {{{"tunnel_ip", "10.77.0.13\"\n[compress]\nenabled = true\n#"}},
       "连接参数解析失败:tunnel_ip「10.77.0.13\"\n[compress]\nenabled = true\n#」不是合法 IPv4"},
      {{{"tunnel_ip", "10.77.0.013"}}, "连接参数解析失败:tunnel_ip「10.77.0.013」不是合法 IPv4"},
      {{{"tunnel_ip", "10.77.0.13/24"}}, "连接参数解析失败:tunnel_ip「10.77.0.13/24」不是合法 IPv4"},
      {{{"mtu", "big"}}, "连接参数解析失败:"},
      {{{"gateway", nullptr}}, "连接参数解析失败:"},
  };
  for (const auto& c : cases) {
    ctl->post("/config", {{"connect", c.connect}});
    State copy = state;
    auto r = client_connect(copy, 7);
    ASSERT_FALSE(r) << c.connect.dump();
    EXPECT_TRUE(r.error().starts_with(c.error_start)) << r.error();
    // A refused reply changes neither the caller's state, nor state.json, nor creates client.toml.
    EXPECT_EQ(copy, state);
    EXPECT_EQ(slurp(dir / "state.json"), before);
    EXPECT_FALSE(fs::exists(dir / "client.toml"));
    ctl->post("/config", {{"connect", {{"tunnel_ip", "10.77.0.13"}, {"mtu", 1380}}}});  // the gateway case comes last
  }
}

// A connect reply whose file would pass the read limit (4 MB as sent: a
// million "[0]" in "ext", over 20 MB pretty-printed) is refused with the old
// file kept.
TEST_F(DeviceOps, ALargeConnectReplyIsRefusedAsTooLarge) {
  ASSERT_TRUE(client_connect(state, 7));
  const std::string before = slurp(dir / "state.json");
  Json base = state.last_params;
  base.erase("ext");
  // The compact JSON's closing brace is dropped so a huge "ext" array can be appended by hand
  // without building it as a Json value.
  std::string plaintext = json_compact(base);
  plaintext.pop_back();
  plaintext += ",\"ext\":[";
  for (int i = 0; i < 1'000'000; ++i) plaintext += i ? ",[0]" : "[0]";
  plaintext += "]}";
  // Seals the plaintext under the device token, so the client accepts it as a genuine connect
  // reply and fails only at the size check.
  Json env = ctl->post("/seal", {{"key", state.device_token}, {"plaintext", std::move(plaintext)}});
  ctl->faults(raw_reply("connect", 200, env.dump()));
  auto r = client_connect(state, 8);
  ASSERT_FALSE(r);
  // The refusal names the state file and the byte count it would have written; the old file stays
  // byte for byte.
  EXPECT_TRUE(r.error().starts_with((dir / "state.json").string() + " 太大:要写 ")) << r.error().substr(0, 300);
  EXPECT_EQ(slurp(dir / "state.json"), before);
}

// A reply nested without limit is refused when it is read, with a text.
TEST_F(DeviceOps, DeeplyNestedReplyIsRefused) {
  // 100000 nested brackets, far past the 64-level limit the error text names.
  std::string deep = "{\"ext\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  Json env = ctl->post("/seal", {{"key", state.device_token}, {"plaintext", deep}});
  ctl->faults(raw_reply("connect", 200, env.dump()));
  auto r = client_connect(state, 7);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("嵌套超过 64 层"), std::string::npos) << r.error().substr(0, 300);
  // Nothing from the refused reply reaches the caller's state.
  EXPECT_EQ(state.last_params, Json());
}

TEST_F(DeviceOps, LogoutClearsTheDeviceEvenWithTheControllerGone) {
  ASSERT_TRUE(client_connect(state, 7));
  // Destroying the controller makes the logout call fail with HTTP 0 / network, yet the local
  // login is still cleared.
  ctl.reset();
  auto r = client_logout(state);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().ends_with("(HTTP 0 / network)")) << r.error();
  auto stored = state_load().value();
  EXPECT_EQ(stored, state);
  EXPECT_EQ(stored.device_id, 0);
  EXPECT_EQ(stored.device_token, "");
  EXPECT_EQ(stored.wire_node_id, 0);
  EXPECT_EQ(stored.tunnel_ip, "");
  EXPECT_EQ(stored.last_member_id, 0);
  EXPECT_TRUE(stored.last_params.is_null());
  // Server, certificate pin and public key are kept, so a later login can reuse them.
  EXPECT_FALSE(stored.server.empty() || stored.cert_fp.empty() || stored.public_key.empty());
  // Now logged out: nothing more to do.
  EXPECT_EQ(err(client_logout(state)), "还没登录:先 qfc login --server https://主控地址 --user 用户名");
}

TEST_F(DeviceOps, LogoutSucceeds) {
  ASSERT_TRUE(client_logout(state));
  EXPECT_TRUE(ctl->get("/devices").empty());
  EXPECT_EQ(state_load().value().device_token, "");
}

TEST_F(DeviceOps, TwoRevocationsInARowClearTheLogin) {
  ASSERT_TRUE(client_connect(state, 7));
  const std::string before = slurp(dir / "state.json");
  // Revokes on the controller, so every device call is refused, not just exits.
  ctl->post("/revoke", {{"device_id", state.device_id}});
  EXPECT_EQ(err(client_exits(state)), qf::test::kFirstStrike);
  EXPECT_EQ(device_revoked_strikes(), 1u);
  // The first strike only counts; state.json is not rewritten.
  EXPECT_EQ(slurp(dir / "state.json"), before);
  EXPECT_EQ(err(client_disconnect(state)), qf::test::kCleared);
  EXPECT_EQ(device_revoked_strikes(), 0u);
  auto stored = state_load().value();
  EXPECT_EQ(stored.device_token, "");
  EXPECT_TRUE(stored.last_params.is_null());
  EXPECT_EQ(stored.server, state.server);
  // With the token gone, pinned_client refuses to build a client.
  EXPECT_FALSE(pinned_client(stored));
}

TEST_F(DeviceOps, ASuccessInBetweenStartsTheCountAgain) {
  // Only exits is refused here, so the disconnect in between succeeds and resets the count to 0.
  revoke_exits();
  EXPECT_EQ(err(client_exits(state)), qf::test::kFirstStrike);
  ASSERT_TRUE(client_disconnect(state));
  EXPECT_EQ(device_revoked_strikes(), 0u);
  EXPECT_EQ(err(client_exits(state)), qf::test::kFirstStrike);
  EXPECT_EQ(state_load().value().device_token, state.device_token);
  // Another failure also starts it again.
  Json both = raw_reply("exits", 403, kRevokedReply.dump());
  both["raw"]["disconnect"] = raw_reply("disconnect", 500, "{}")["raw"]["disconnect"];
  ctl->faults(both);
  // Installing faults does not touch the counter: the 1 is the strike from the earlier exits call.
  EXPECT_EQ(device_revoked_strikes(), 1u);
  // A failure that is not a revocation also resets the count.
  EXPECT_EQ(err(client_disconnect(state)), "主控返回错误(HTTP 500 / )");
  EXPECT_EQ(device_revoked_strikes(), 0u);
  EXPECT_EQ(err(client_exits(state)), qf::test::kFirstStrike);
}

// A successful logout is a successful device call; a successful login is a
// new device: neither carries an earlier strike into the next refusal.
TEST_F(DeviceOps, LogoutAndLoginStartTheCountAgain) {
  // A fresh login as a new device; it replaces state.json.
  auto login = [&] {
    LoginRequest rq;
    rq.server = ctl->url();
    rq.user = "alice";
    rq.password = "correct horse";
    rq.device_name = "desk (windows)";
    return client_login(rq).value();
  };
  revoke_exits();
  EXPECT_EQ(err(client_exits(state)), qf::test::kFirstStrike);
  ASSERT_TRUE(client_logout(state));
  EXPECT_EQ(device_revoked_strikes(), 0u);
  state = login();
  EXPECT_EQ(err(client_exits(state)), qf::test::kFirstStrike);
  EXPECT_EQ(state_load().value().device_token, state.device_token) << "a fresh login wiped";

  // The strike from the call just before; the login that follows resets it.
  EXPECT_EQ(device_revoked_strikes(), 1u);
  state = login();
  EXPECT_EQ(device_revoked_strikes(), 0u);
  EXPECT_EQ(err(client_exits(state)), qf::test::kFirstStrike);
  EXPECT_EQ(state_load().value().device_token, state.device_token) << "a fresh login wiped";
}

// A call made as a revoked device that another process has since replaced
// by a new login: its refusals neither count nor wipe the new device.
TEST_F(DeviceOps, ALateRevocationLeavesANewerLoginAlone) {
  revoke_exits();
  // Kept as the device that the next login replaces in state.json.
  const State old = state;
  EXPECT_EQ(err(client_exits(old)), qf::test::kFirstStrike);
  LoginRequest rq;
  rq.server = ctl->url();
  rq.user = "alice";
  rq.password = "correct horse";
  rq.device_name = "desk (windows)";
  const State newer = client_login(rq).value();
  ASSERT_NE(newer.device_id, old.device_id);
  const std::string stored = slurp(dir / "state.json");
  // Refusals for a device that is no longer the stored one give the plain API error text, add no
  // strike and leave state.json as it is, however often they repeat.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(err(client_exits(old)), "设备已被管理员吊销(HTTP 403 / device_revoked)") << i;
    EXPECT_EQ(device_revoked_strikes(), 0u) << i;
    EXPECT_EQ(slurp(dir / "state.json"), stored) << i;
  }
  EXPECT_EQ(state_load().value().device_token, newer.device_token);
  // The stored device's own refusals count as ever.
  EXPECT_EQ(err(client_exits(newer)), qf::test::kFirstStrike);
  EXPECT_EQ(err(client_exits(newer)), qf::test::kCleared);
  EXPECT_EQ(state_load().value().device_token, "");
}

TEST_F(DeviceOps, RevokedLogoutCountsNothing) {
  revoke_exits();
  EXPECT_EQ(err(client_exits(state)), qf::test::kFirstStrike);
  // Now the logout itself is refused too.
  ctl->post("/revoke", {{"device_id", state.device_id}});
  auto r = client_logout(state);
  EXPECT_EQ(err(r), "设备已被管理员吊销(HTTP 403 / device_revoked)");
  // The refused logout neither adds a strike nor clears the one already counted, yet the token is
  // still cleared locally.
  EXPECT_EQ(device_revoked_strikes(), 1u);
  EXPECT_EQ(state_load().value().device_token, "");
}

// The second revocation says the login was cleared only when it was.
TEST_F(DeviceOps, SecondRevocationWhenTheStateCannotBeCleared) {
  revoke_exits();
  EXPECT_EQ(err(client_exits(state)), qf::test::kFirstStrike);
  fs::remove(dir / "state.json");
  // A directory at the state file's name makes clearing fail at the read step.
  fs::create_directory(dir / "state.json");
  auto r = client_exits(state);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("设备已被管理员吊销 —— 本地登录态没能清除:读 " + (dir / "state.json").string()))
      << r.error();
  // The count is reset even though the clear failed.
  EXPECT_EQ(device_revoked_strikes(), 0u);
}

TEST(LastRoutes, Table) {
  struct Case {
    Json params;
    std::vector<std::string> routes;
    std::optional<std::pair<std::string, std::uint8_t>> tunnel;
  } cases[] = {
      {Json(), {}, std::nullopt},
      {Json::array(), {}, std::nullopt},
      {{{"routes", {"10.0.0.0/8", 5, "172.16.0.0/12"}}, {"tunnel_ip", "10.77.0.13"}},
       {"10.0.0.0/8", "172.16.0.0/12"},
       std::pair{"10.77.0.13", 24}},
      {{{"routes", "10.0.0.0/8"}, {"tunnel_ip", "10.77.0.13"}, {"vtep_prefix_len", 16}},
       {},
       std::pair{"10.77.0.13", 16}},
      {{{"tunnel_ip", "10.77.0.13"}, {"vtep_prefix_len", 260}}, {}, std::pair{"10.77.0.13", 4}},
      {{{"tunnel_ip", "10.77.0.13"}, {"vtep_prefix_len", -1}}, {}, std::pair{"10.77.0.13", 24}},
      {{{"tunnel_ip", "10.77.0.13"}, {"vtep_prefix_len", "16"}}, {}, std::pair{"10.77.0.13", 24}},
      {{{"tunnel_ip", "10.77.0.13/24"}}, {}, std::nullopt},
      {{{"tunnel_ip", 5}}, {}, std::nullopt},
      {{{"routes", Json::array()}}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    // A blank State with only last_params set, so nothing else feeds last_routes.
    State s;
    s.last_params = c.params;
    auto got = last_routes(s);
    EXPECT_EQ(got.routes, c.routes) << c.params.dump();
    if (c.tunnel) {
      ASSERT_TRUE(got.tunnel) << c.params.dump();
      EXPECT_EQ(got.tunnel->first, mesh0::ipv4_parse(c.tunnel->first).value());
      EXPECT_EQ(got.tunnel->second, c.tunnel->second);
    } else {
      EXPECT_FALSE(got.tunnel) << c.params.dump();
    }
  }
}

}  // namespace
}  // namespace qf::client
