/*
 * Tests login: normalising the controller address, choosing a device name, error texts, what a
 * pinned client needs, and full logins against a TestController. The test controller has two
 * accounts, one that also needs a one-time code. The Login fixture builds requests for a given
 * fingerprint and compares results with the certificate fingerprint computed by openssl. It can
 * also tell whether a login probed /api/license/info, which it does only when no pin is reused.
 * Failed logins must leave state.json as it was and must not leave a registered device behind.
 */
#include "client/ops/login.hpp"

#include "client/ops/mesh_key.hpp"
#include "tests/client/test_peers.hpp"

#include "tests/client/ops/state_dir_fixture.hpp"
#include "tests/support/node_process.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace qf::client {
namespace {

namespace fs = std::filesystem;
using qf::test::err;
using qf::test::slurp;
using qf::test::TestController;

std::string upper(std::string s) {
  // The cast to unsigned char keeps non-ASCII bytes from reaching toupper as negative values.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(ServerUrl, Normalize) {
  struct Case {
    std::string in;
    std::string want;  // or the error text
    bool ok;
  } cases[] = {
      {"  HTTPS://Ctl.Example.COM:443/api/x/ ", "https://ctl.example.com", true},
      {"https://ctl.example.com///", "https://ctl.example.com", true},
      {"https://h:08443", "https://h:8443", true},
      {"https://h:+8443", "https://h:8443", true},
      {"https://h:", "https://h", true},
      {"https://h:+", "https://h", true},
      {"https://h:-", "https://h", true},
      {"https://h:abc", "https://h", true},
      {"https://h:65536", "https://h", true},
      {"https://h:65535", "https://h:65535", true},
      {"https://[2001:DB8::1]:8443", "https://[2001:db8::1]:8443", true},
      {"https://[2001:db8::1]", "https://[2001:db8::1]", true},
      {"https://[2001:db8::1]:443", "https://[2001:db8::1]", true},
      {"https://a]b:8443", "https://a]b:8443", true},
      {"https://x]y:z:8443", "https://x]y:z:8443", true},
      {"https://u@H?q#f:99/p", "https://u@h?q#f:99", true},
      {"http://h", "主控地址必须是 https://… 开头", false},
      {"Https://h", "主控地址必须是 https://… 开头", false},
      {"https://", "主控地址必须是 https://… 开头", false},
      {"https:/", "主控地址必须是 https://… 开头", false},
      {"", "主控地址必须是 https://… 开头", false},
      {"https://:8443", "主控地址缺少主机名", false},
      {"https:///x", "主控地址缺少主机名", false},
  };
  for (const auto& c : cases) {
    auto r = server_url_normalize(c.in);
    ASSERT_EQ(r.has_value(), c.ok) << c.in;
    EXPECT_EQ(c.ok ? *r : r.error(), c.want) << c.in;
  }
}

TEST(DeviceName, Sources) {
  const fs::path dir = fs::temp_directory_path() / ("qf-devname-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "hostname") << "  box.local \n";
  std::ofstream(dir / "blank") << " \n";
  using Env = std::map<std::string, std::string>;
  struct Case {
    Env env;
    std::string file;
    std::string want;
  } cases[] = {
      {{{"COMPUTERNAME", "DESK.local"}, {"HOSTNAME", "h"}}, "hostname", "DESK (windows)"},
      {{{"COMPUTERNAME", " pc "}}, "hostname", " pc  (windows)"},
      {{{"COMPUTERNAME", "  "}}, "hostname", "box (windows)"},
      {{{"COMPUTERNAME", ".local"}}, "none", " (windows)"},
      {{{"COMPUTERNAME", "x.LOCAL"}}, "none", "x.LOCAL (windows)"},
      {{{"HOSTNAME", "hn.local"}}, "blank", "hn (windows)"},
      {{{"HOSTNAME", "hn"}}, "hostname", "box (windows)"},
      {{{"COMPUTERNAME", ""}, {"HOSTNAME", " "}}, "none", "device (windows)"},
      {{}, "none", "device (windows)"},
  };
  for (const auto& c : cases) {
    // The lambda holds its own copy of the case's variables and answers lookups from it alone.
    DeviceNameSources src{[env = c.env](std::string_view n) -> std::optional<std::string> {
                            auto it = env.find(std::string(n));
                            return it == env.end() ? std::nullopt : std::optional(it->second);
                          },
                          dir / c.file};
    EXPECT_EQ(device_name_from(src), c.want) << c.file;
  }
  fs::remove_all(dir);
}

TEST(ErrorTexts, LoginAndApi) {
  // Format: message, then "(HTTP status / code)".
  EXPECT_EQ(api_error_text({"bad_credentials", "用户名或密码错误", 401}),
            "用户名或密码错误(HTTP 401 / bad_credentials)");
  EXPECT_EQ(api_error_text({"network", "连不上", 0}), "连不上(HTTP 0 / network)");
  // Only the exact code "need_2fa" gets the one-time-code hint; other spellings fall back to the
  // plain format.
  EXPECT_EQ(login_error_text({"need_2fa", "whatever", 401}), "该账号开了两步验证:请加 --totp <6 位动态口令> 再登录");
  EXPECT_EQ(login_error_text({"need_2fa ", "m", 401}), "m(HTTP 401 / need_2fa )");
  EXPECT_EQ(login_error_text({"NEED_2FA", "m", 401}), "m(HTTP 401 / NEED_2FA)");
}

TEST(PinnedClient, NeedsALoginAndAPin) {
  const std::string not_logged_in = "还没登录:先 qfc login --server https://主控地址 --user 用户名";
  State s;
  // A server without a device token still counts as not logged in.
  EXPECT_EQ(err(pinned_client(s)), not_logged_in);
  s.server = "https://h";
  EXPECT_EQ(err(pinned_client(s)), not_logged_in);
  s.device_token = "t";
  EXPECT_EQ(err(pinned_client(s)), "状态文件里没有主控证书指纹,请重新 qfc login");
  // The pin must be 64 characters; "xyz" is refused.
  s.cert_fp = std::string(64, 'a');
  EXPECT_TRUE(pinned_client(s));
  s.cert_fp = "xyz";
  EXPECT_FALSE(pinned_client(s));
}

struct Login : qf::test::StateDirTest {
  // Entries are "user:password", with an optional third field as the account's one-time code.
  TestController ctl{{"alice:correct horse", "bob:pw:123456"}};
  std::string fp = qf::test::openssl_fingerprint(ctl.cert_path());

  LoginRequest request(std::optional<std::string> fingerprint) {
    LoginRequest rq;
    rq.server = ctl.url();
    rq.user = "alice";
    rq.password = "correct horse";
    rq.device_name = "desk (windows)";
    rq.fingerprint = std::move(fingerprint);
    return rq;
  }

  // The expected first-contact refusal; note is inserted right after the fingerprint (used for the
  // old pin).
  std::string first_contact(const std::string& note) {
    return "首次连接主控 " + ctl.url() + ",证书指纹 sha256 = " + fp + note + "\n请向管理员核对后用 --fingerprint " +
           fp + " 重试(或交互确认)";
  }

  // Scans the controller's recorded requests for the license-info path.
  bool probed() {
    for (const auto& r : ctl.requests())
      if (r["path"] == "/api/license/info") return true;
    return false;
  }
};

TEST_F(Login, FirstContactNeedsAFingerprintOrAYes) {
  ASSERT_EQ(fp.size(), 64u);
  EXPECT_EQ(err(client_login(request(std::nullopt))), first_contact(""));
  std::string asked;
  auto rq = request(std::nullopt);
  // The confirm callback is handed the fingerprint; answering false refuses, just as having no
  // callback does.
  rq.confirm = [&](const std::string& prompt) {
    asked = prompt;
    return false;
  };
  EXPECT_EQ(err(client_login(rq)), first_contact(""));
  EXPECT_EQ(asked, fp);
  // A refused first contact writes neither the state file nor the mesh key.
  EXPECT_FALSE(fs::exists(dir / "state.json"));
  EXPECT_FALSE(fs::exists(dir / "mesh.key"));

  auto wrong = client_login(request(std::string(64, '0')));
  EXPECT_EQ(err(wrong), "主控证书指纹不符:管理员给的是 " + std::string(64, '0') + ",实际连到的是 " + fp +
                            " —— 可能连错了地址,或有人在中间");

  rq.confirm = [](const std::string&) { return true; };
  auto yes = client_login(rq);
  ASSERT_TRUE(yes) << yes.error();
  EXPECT_EQ(yes->cert_fp, fp);
}

TEST_F(Login, FingerprintLoginStoresTheDeviceAndTheSecondReusesThePin) {
  // Surrounding spaces and upper case in the given fingerprint are accepted.
  auto s = client_login(request("  " + upper(fp) + " "));
  ASSERT_TRUE(s) << s.error();
  auto devices = ctl.get("/devices");
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(s->server, ctl.url());
  EXPECT_EQ(s->cert_fp, fp);
  EXPECT_EQ(s->username, "alice");
  EXPECT_EQ(s->device_id, devices[0]["device_id"]);
  EXPECT_EQ(s->device_token, devices[0]["device_token"]);
  EXPECT_EQ(s->wire_node_id, devices[0]["wire_node_id"]);
  EXPECT_EQ(s->tunnel_ip, devices[0]["tunnel_ip"]);
  EXPECT_EQ(s->public_key, devices[0]["public_key"]);
  EXPECT_EQ(devices[0]["platform"], "windows");
  EXPECT_EQ(s->public_key, mesh_key_load_or_create().value().public_key);
  EXPECT_EQ(state_load().value(), *s);

  // Same controller again: the stored pin, no probe, a given fingerprint
  // (even a wrong one) not looked at.
  ctl.post("/requests/clear", Json::object());
  auto again = client_login(request(std::string(64, '0')));
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(probed());
  EXPECT_EQ(again->public_key, s->public_key);  // the key survives logins
  EXPECT_NE(again->device_id, s->device_id);

  // Asking to trust a new certificate probes again and names the old pin.
  auto rq = request(std::nullopt);
  rq.trust_new_cert = true;
  // With trust_new_cert set, the stored pin is ignored and the refusal names it.
  EXPECT_EQ(err(client_login(rq)), first_contact("(之前记录的是 " + fp + ")"));

  // After a certificate switch the pinned client refuses the controller.
  ctl.faults({{"cert", 2}});
  auto client = pinned_client(*again).value();
  auto r = api_post(client, "exits", again->device_id, Json::object());
  EXPECT_FALSE(r);
}

TEST_F(Login, KeepsTheLastConnectionOfAnotherController) {
  State old;
  old.server = "https://other.example";
  old.cert_fp = std::string(64, 'b');
  old.last_member_id = 9;
  old.last_params = Json{{"routes", {"10.1.0.0/16"}}};
  ASSERT_TRUE(state_save(old));
  auto s = client_login(request(fp));
  ASSERT_TRUE(s) << s.error();
  // A previous state for another server keeps its last connection; only the pin and login fields
  // are replaced.
  EXPECT_EQ(s->last_member_id, 9);
  EXPECT_EQ(s->last_params, old.last_params);
  EXPECT_EQ(s->cert_fp, fp);
}

TEST_F(Login, ControllerRefusalsAndBadReplies) {
  auto rq = request(fp);
  rq.user = "bob";
  rq.password = "pw";
  // The second account with no one-time code gets the two-step hint.
  EXPECT_EQ(err(client_login(rq)), "该账号开了两步验证:请加 --totp <6 位动态口令> 再登录");
  rq.totp = "000000";
  EXPECT_EQ(err(client_login(rq)), "一次性密码不对(HTTP 401 / bad_totp)");
  rq.totp = "123456";
  ASSERT_TRUE(client_login(rq));
  rq.password = "nope";
  EXPECT_EQ(err(client_login(rq)), "用户名或密码错误(HTTP 401 / bad_credentials)");

  const std::string before = slurp(dir / "state.json");
  struct Case {
    Json faults;
    std::string want;
  } cases[] = {
      {{{"srp", "bad_m2"}}, "主控的 SRP 应答校验失败(M2 不对):不是真正的主控,或链路被篡改"},
      {{{"srp", "omit_sid"}}, "主控没回 sid"},
      {{{"srp", "omit_salt"}}, "主控没回 salt"},
      {{{"srp", "omit_b"}}, "主控没回 B"},
      {{{"srp", "omit_server_proof"}}, "主控没回 server_proof"},
  };
  for (const auto& c : cases) {
    // Faults from the previous case are cleared so each SRP fault is tested alone.
    ctl.post("/faults/clear", Json::object());
    ctl.faults(c.faults);
    EXPECT_EQ(err(client_login(request(fp))), c.want) << c.faults.dump();
  }
  ctl.post("/faults/clear", Json::object());
  EXPECT_EQ(slurp(dir / "state.json"), before);  // nothing saved by a failed login
}

// Registration ids outside 32 bits fail the login instead of wrapping.
TEST_F(Login, RegistrationReplyTable) {
  struct Case {
    Json answer;
    // 2^32 + 1 is beyond device_id's range and -2^31 - 1 beyond wire_node_id's. A missing or
    // non-string token fails. A text wire_node_id and a numeric tunnel_ip read as 0 and "".
    std::string error;  // empty: success
  } cases[] = {
      {{{"device_token", "t"}, {"device_id", (1LL << 32) + 1}}, "主控回的 device_id 超出 32 位范围:4294967297"},
      {{{"device_token", "t"}, {"device_id", 3}, {"wire_node_id", -(1LL << 31) - 1}},
       "主控回的 wire_node_id 超出 32 位范围:-2147483649"},
      {{{"device_id", 3}}, "主控没回设备 token"},
      {{{"device_token", 5}}, "主控没回设备 token"},
      {{{"device_token", "t"}, {"device_id", 3}, {"wire_node_id", "7"}, {"tunnel_ip", 5}}, ""},
  };
  for (const auto& c : cases) {
    ctl.post("/answers", {{"devices/register", c.answer}});
    auto r = client_login(request(fp));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->username, "alice");  // no "username": the typed one
      EXPECT_EQ(r->device_id, 3);
      EXPECT_EQ(r->wire_node_id, 0);
      EXPECT_EQ(r->tunnel_ip, "");
    } else {
      EXPECT_EQ(err(r), c.error);
      EXPECT_FALSE(fs::exists(dir / "state.json"));
    }
  }
}

// A login that fails after the device was registered unregisters it: an id
// outside 32 bits, or a state.json that cannot take the new login.
TEST_F(Login, AFailureAfterRegisteringLeavesNoDevice) {
  // Makes the controller hand out device id 2^32 + 1.
  ctl.post("/config", {{"next_device", (1LL << 32) + 1}});
  EXPECT_EQ(err(client_login(request(fp))), "主控回的 device_id 超出 32 位范围:4294967297");
  EXPECT_TRUE(ctl.get("/devices").empty()) << ctl.get("/devices").dump();
  EXPECT_FALSE(fs::exists(dir / "state.json"));

  ctl.post("/config", {{"next_device", 1}});
  State full;
  full.server = "https://other.example";
  // Set to "" first so state_to_text measures everything but the filler. The string then makes the
  // saved text exactly kStateFileLimit - 10 bytes, too little room for the new login's fields.
  full.last_params = "";
  full.last_params = std::string(kStateFileLimit - 10 - state_to_text(full).size(), 'p');
  ASSERT_TRUE(state_save(full));
  const std::string before = slurp(dir / "state.json");
  auto r = client_login(request(fp));
  EXPECT_NE(err(r).find(" 太大:要写 "), std::string::npos) << err(r).substr(0, 300);
  EXPECT_TRUE(ctl.get("/devices").empty()) << ctl.get("/devices").dump();
  EXPECT_EQ(slurp(dir / "state.json"), before);
}

// A device registered with an empty token is no login: the next operation
// would only find "not logged in". The device is unregistered again, with
// the token it was given.
TEST_F(Login, AnEmptyDeviceTokenIsNoLogin) {
  // The controller registers the device but answers with an empty token.
  ctl.post("/config", {{"device_token", ""}});
  EXPECT_EQ(err(client_login(request(fp))), "主控没回设备 token");
  EXPECT_TRUE(ctl.get("/devices").empty()) << ctl.get("/devices").dump();
  EXPECT_FALSE(fs::exists(dir / "state.json"));
}

}  // namespace
}  // namespace qf::client
