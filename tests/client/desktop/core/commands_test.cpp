/*
 * Tests the desktop command bodies against a fake services table. For login, the tests cover when
 * it asks the user to confirm a certificate fingerprint and when it logs in straight away, plus
 * the fields of the login request it sends. Further tests cover the logout, exits, autostart and
 * port-map bodies and their failure texts. Each fixture replaces single DesktopServices entries
 * with lambdas that record what they were given.
 */
#include "client/desktop/core/commands.hpp"
#include "client/desktop/core/connect.hpp"
#include "tests/client/desktop/core/desktop_fakes.hpp"

#include <gtest/gtest.h>

namespace qf::desktop::test {
namespace {

// Two different 64-digit fingerprints: kFp is the one saved in state, and kFp2 is the one a
// changed certificate presents.
constexpr const char* kFp = "a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90";
constexpr const char* kFp2 = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";

struct Login : ::testing::Test {
  Fakes fakes;
  DesktopServices s = fakes.services();
  std::optional<client::LoginRequest> sent;
  int probes = 0;
  std::string probed = kFp;

  void SetUp() override {
    fakes.state = client::State{};
    fakes.state.server = "https://ctl.example";
    fakes.state.cert_fp = kFp;
    s.server_url_normalize = [](std::string_view t) { return client::server_url_normalize(t); };
    s.probe_cert_fingerprint = [this](std::string_view) -> std::expected<std::string, std::string> {
      ++probes;
      return probed;
    };
    s.device_name_default = [] { return std::string("desk (windows)"); };
    s.client_login = [this](const client::LoginRequest& r) -> std::expected<client::State, std::string> {
      sent = r;
      client::State st;
      st.username = r.user;
      st.tunnel_ip = "10.77.0.9";
      st.device_id = 12;
      return st;
    };
  }
  Body login(std::string server, std::optional<std::string> fp = {}, std::optional<std::string> totp = {},
             bool trust = false) {
    return login_blocking(LoginArgs{server, "alice", "pw", totp, fp, trust}, s);
  }
};

// Server URLs are normalised before they are compared with the saved one, so a mixed-case scheme
// and host, the default port 443 and a trailing slash still match. Without a given fingerprint,
// login probes once. An unknown server or a changed certificate returns a need_confirm object and
// sends nothing. The recorded server with its recorded certificate logs in with no fingerprint
// passed. A given non-blank fingerprint is trimmed, lowercased and used without a probe.
TEST_F(Login, FingerprintDecisionTable) {
  struct Case {
    std::string server;
    std::optional<std::string> fp;
    std::string probed;
    Json reply;  // need_confirm reply, or null for a login
    std::optional<std::string> passed_fp;
    int probes;
  } cases[] = {
      // another server: confirm first
      {"https://other.example",
       {},
       kFp,
       {{"need_confirm", kFp}, {"server", "https://other.example"}, {"cert_changed", false}, {"old_fingerprint", ""}},
       {},
       1},
      // the recorded server, same certificate: straight through with the pin
      {"HTTPS://CTL.example:443/", {}, kFp, nullptr, std::nullopt, 1},
      // the recorded server, a new certificate
      {"https://Ctl.Example/",
       {},
       kFp2,
       {{"need_confirm", kFp2}, {"server", "https://ctl.example"}, {"cert_changed", true}, {"old_fingerprint", kFp}},
       {},
       1},
      // a confirmed fingerprint: trimmed, lower-cased, no probe here
      {"https://other.example", std::string("  FFEEDDCCBBAA99887766554433221100FFEEDDCCBBAA99887766554433221100 \t"),
       kFp, nullptr, std::string(kFp2), 0},
      // a blank fingerprint counts as none
      {"https://other.example",
       std::string("   "),
       kFp,
       {{"need_confirm", kFp}, {"server", "https://other.example"}, {"cert_changed", false}, {"old_fingerprint", ""}},
       {},
       1},
  };
  for (const auto& c : cases) {
    sent.reset();
    probes = 0;
    probed = c.probed;
    auto r = login(c.server, c.fp);
    ASSERT_TRUE(r) << c.server << ": " << r.error();
    EXPECT_EQ(probes, c.probes) << c.server;
    if (!c.reply.is_null()) {
      EXPECT_EQ(*r, c.reply) << c.server;
      EXPECT_FALSE(sent) << "nothing saved";
    } else {
      ASSERT_TRUE(sent) << c.server;
      EXPECT_EQ(sent->fingerprint, c.passed_fp);
      EXPECT_EQ(*r, Json({{"ok", true}, {"username", "alice"}, {"tunnel_ip", "10.77.0.9"}, {"device_id", 12}}));
    }
  }
}

// A TOTP that is absent, empty or only whitespace is dropped; a real one is passed untrimmed. The
// device name comes from device_name_default, and confirm stays false even when trust is set.
TEST_F(Login, RequestFields) {
  struct Case {
    std::optional<std::string> totp;
    std::optional<std::string> sent_totp;
  } cases[] = {{{}, {}},
               {std::string(""), {}},
               {std::string(" \u3000"), {}},
               {std::string(" 123456 "), std::string(" 123456 ")}};
  for (const auto& c : cases) {
    auto r = login("https://ctl.example", std::string(kFp), c.totp, true);
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->totp, c.sent_totp);
    EXPECT_EQ(sent->server, "https://ctl.example");
    EXPECT_EQ(sent->device_name, "desk (windows)");
    EXPECT_TRUE(sent->trust_new_cert);
    EXPECT_FALSE(sent->confirm);
  }
}

// A non-https scheme is refused with the desktop's own wording, and the probe's and the state
// loader's errors are returned unchanged.
TEST_F(Login, Failures) {
  auto bad = login("ftp://x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "主控地址必须是 https://… 开头");
  s.probe_cert_fingerprint = [](std::string_view) -> std::expected<std::string, std::string> {
    return std::unexpected(std::string("连不上主控:refused"));
  };
  auto probe = login("https://other.example");
  ASSERT_FALSE(probe);
  EXPECT_EQ(probe.error(), "连不上主控:refused");
  s.state_load = []() -> std::expected<client::State, std::string> { return std::unexpected(std::string("坏了")); };
  auto st = login("https://other.example");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "坏了");
}

struct Bodies : ::testing::Test {
  Fakes fakes;
  DesktopServices s = fakes.services();
  Tunnel tunnel;
};

// The second logout fails on the controller side. The reply still reports the local logout, and it
// wraps the controller's text with advice to revoke the device by hand.
TEST_F(Bodies, LogoutAndItsFailureText) {
  int logouts = 0;
  s.client_logout = [&](client::State&) -> std::expected<void, std::string> {
    ++logouts;
    if (logouts == 2) return std::unexpected(std::string("还没登录"));
    return {};
  };
  auto ok = logout_blocking(tunnel, s);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, Json({{"ok", true}}));
  auto bad = logout_blocking(tunnel, s);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(),
            "本地已退出登录,但主控侧注销设备失败:还没登录。请管理员在「组网拓扑 → 客户端设备」里撤销该设备");
}

// The list goes under "exits" and current_member_id under "current". Every ExitInfo field appears,
// with its default where unset, and keys are sorted.
TEST_F(Bodies, ExitsReply) {
  client::ExitList list;
  client::ExitInfo e;
  e.member_id = -3;
  e.node_name = "gw";
  e.is_egress = true;
  list.exits = {e};
  list.current_member_id = 7;
  s.client_exits = [&](const client::State&) -> std::expected<client::ExitList, std::string> { return list; };
  auto r = exits_blocking(s);
  ASSERT_TRUE(r);
  EXPECT_EQ(
      client::json_compact(*r),
      R"({"current":7,"exits":[{"endpoint":"","endpoint_v6":"","is_egress":true,"member_id":-3,"network_name":"",)"
      R"("node_id":0,"node_name":"gw","online":false,"subnet":"","vni":0}]})");
}

// Checks run in order: admin rights, then a saved device token, then a usable exit. With
// last_member_id 0, no member id, zero and a negative id all count as no exit. Turning autostart
// off succeeds and returns the same object as get_autostart_blocking.
TEST_F(Bodies, AutostartRules) {
  s.autostart_task_install = [](std::int32_t, bool) -> std::expected<void, std::string> { return {}; };
  s.require_admin = []() -> std::expected<void, std::string> {
    return std::unexpected(std::string("需要管理员权限:请右键「以管理员身份运行」"));
  };
  fakes.state.device_token.clear();
  auto admin = set_autostart_blocking(true, {}, {}, s);
  ASSERT_FALSE(admin);
  EXPECT_EQ(admin.error(), "需要管理员权限:请右键「以管理员身份运行」") << "rights are tested first";
  s.require_admin = []() -> std::expected<void, std::string> { return {}; };
  auto logged_out = set_autostart_blocking(true, {}, {}, s);
  ASSERT_FALSE(logged_out);
  EXPECT_EQ(logged_out.error(), "还没登录:先登录再开「开机自动连接」");
  fakes.state.device_token = "t";
  fakes.state.last_member_id = 0;
  for (std::optional<std::int32_t> m :
       {std::optional<std::int32_t>{}, std::optional<std::int32_t>{0}, std::optional<std::int32_t>{-2}}) {
    auto none = set_autostart_blocking(true, m, {}, s);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "先选一个出口(或先连一次),再开「开机自动连接」");
  }
  auto off = set_autostart_blocking(false, {}, {}, s);
  ASSERT_TRUE(off);
  EXPECT_EQ(
      client::json_compact(*off),
      R"j({"detail":"未安装(计划任务「Quillfern Mesh AutoConnect」)","enabled":false,"full_tunnel":false,"member_id":0,"supported":true})j");
  EXPECT_EQ(*get_autostart_blocking(s), *off);
}

// Deleting a map works while idle. Adding one while the tunnel is only connecting is refused with
// kMapNeedsTunnel before the map-add service is called.
TEST_F(Bodies, MapDelWhileIdleAndMapAddOnlyWhenConnected) {
  auto del = map_del_blocking(3, tunnel, s);
  ASSERT_TRUE(del);
  EXPECT_EQ(*del, Json({{"ok", true}}));
  tunnel.flags.connecting = true;
  auto add = map_add_blocking("192.168.1.0/24", "10.77.9.0", 1, "", tunnel, s);
  ASSERT_FALSE(add);
  EXPECT_EQ(add.error(), kMapNeedsTunnel);
  EXPECT_EQ(fakes.map_adds, 0);
}

}  // namespace
}  // namespace qf::desktop::test
