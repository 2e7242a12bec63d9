// Login, registration and every device call against the Python controller.
#include <gtest/gtest.h>

#include "client/core/envelope.hpp"
#include "client/core/srp.hpp"
#include "tests/client/test_peers.hpp"

namespace qf::client {
namespace {

// The public key every registration here sends; RegistrationBodyAndReply expects it verbatim
// inside the decrypted registration plaintext.
constexpr std::string_view kPublicKey = "q9hJ3lE6Cq0n3qkPGmqW8LxZrD8c2hN6mVbJfT4oU1A=";

// What one login exchange leaves behind: the session id and client proof the controller received,
// the client's public value A and shared secret S (for checking the server proof or deriving the
// session key), and the verify reply or its error.
struct SrpOutcome {
  std::string sid, proof;
  Bn A, S;
  std::expected<Json, ApiError> verify;
};

// login/start, the client proof and login/verify, as the login operation
// runs them.
SrpOutcome run_srp(const ApiClient& client, const std::string& user, const std::string& password,
                   std::optional<std::string_view> totp) {
  // A fresh ephemeral pair on each call makes every run_srp an independent login; A goes out as
  // hex, and the start reply's salt and b_pub feed the client proof.
  Bn k = srp_multiplier();
  SrpEphemeral e = srp_client_ephemeral();
  auto start = login_start(client, user, srp_public_hex(e.A.get()));
  EXPECT_TRUE(start.has_value());
  // When login/start fails, the start's error is carried in verify with empty strings and null
  // numbers, so callers that only look at verify still see the failure.
  if (!start) return {"", "", nullptr, nullptr, std::unexpected(start.error())};
  auto proof = srp_client_proof(k.get(), user, password, (*start)["salt"].get<std::string>(),
                                (*start)["b_pub"].get<std::string>(), e.a.get(), e.A.get());
  EXPECT_TRUE(proof.has_value());
  // The sid comes from the start reply and ties the verify call to the session the controller
  // opened for this A.
  std::string sid = (*start)["sid"];
  auto verify = login_verify(client, sid, proof->proof_hex, totp);
  // A and S are moved into the outcome so it owns them; callers later use S for the session key
  // and for checking the server proof.
  return {sid, proof->proof_hex, std::move(e.A), std::move(proof->S), std::move(verify)};
}

// A registered device: the pinned client it used plus the id and token the controller assigned,
// which together are what each device call takes.
struct Device {
  ApiClient client;
  std::int32_t id;
  std::string token;
};

class DeviceCalls : public ::testing::Test {
 protected:
  // Two seeded users; bob's third field is his one-time password, which is why OneTimePassword
  // succeeds only with "123456".
  qf::test::TestController ctl{{"alice:correct horse", "bob:pw:123456"}};
  // Probes the controller's certificate fingerprint and builds a client pinned to it; value()
  // throws if either step fails, ending the test.
  ApiClient pinned() { return api_client_new(ctl.url(), probe_cert_fingerprint(ctl.url()).value()).value(); }

  // Logs in as alice, turns S into the hex session key and registers with it, so the registration
  // is the controller's last recorded request when this returns.
  Device login_and_register() {
    ApiClient client = pinned();
    SrpOutcome srp = run_srp(client, "alice", "correct horse", std::nullopt);
    EXPECT_TRUE(srp.verify.has_value());
    std::string key = srp_session_key_hex(srp.S.get());
    auto reg = register_device(client, srp.sid, key, "desk (windows)", "windows", kPublicKey).value();
    return {client, reg["device_id"].get<std::int32_t>(), reg["device_token"].get<std::string>()};
  }

  // The controller's most recent recorded request, with its path, headers, body and decrypted
  // plaintext.
  Json last_request() { return ctl.requests().back(); }
};

// Compares the client's values with what the controller computed for the same session: S, the
// client proof, A and the server proof.
TEST_F(DeviceCalls, SrpAgreesWithThePythonController) {
  ApiClient client = pinned();
  SrpOutcome srp = run_srp(client, "alice", "correct horse", std::nullopt);
  ASSERT_TRUE(srp.verify.has_value()) << api_error_shown(srp.verify.error());
  auto sessions = ctl.get("/sessions");
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0]["S"], srp_session_key_hex(srp.S.get()));
  EXPECT_EQ(sessions[0]["m1"], srp.proof);
  EXPECT_EQ(sessions[0]["a_pub"], srp_public_hex(srp.A.get()));
  std::string m2 = (*srp.verify)["server_proof"];
  EXPECT_EQ(m2, sessions[0]["m2"]);
  EXPECT_TRUE(srp_verify_server_proof(srp.A.get(), srp.proof, srp.S.get(), m2));
  auto requests = ctl.requests();
  ASSERT_EQ(requests.size(), 3u);  // probe, login/start, login/verify
  EXPECT_EQ(requests[2]["body"], Json({{"client_proof", srp.proof}, {"sid", srp.sid}}).dump());
}

TEST_F(DeviceCalls, WrongPasswordIsRefusedByTheController) {
  SrpOutcome srp = run_srp(pinned(), "alice", "wrong", std::nullopt);
  ASSERT_FALSE(srp.verify.has_value());
  EXPECT_EQ(srp.verify.error(), (ApiError{"bad_credentials", "用户名或密码错误", 401}));
}

// No totp gives need_2fa, while an empty string is sent as "totp":"" and refused as bad_totp, so
// the client keeps none and empty apart.
TEST_F(DeviceCalls, OneTimePassword) {
  ApiClient client = pinned();
  auto without = run_srp(client, "bob", "pw", std::nullopt);
  EXPECT_EQ(without.verify.error(), (ApiError{"need_2fa", "需要一次性密码", 401}));
  auto wrong = run_srp(client, "bob", "pw", "000000");
  EXPECT_EQ(wrong.verify.error().code, "bad_totp");
  auto empty = run_srp(client, "bob", "pw", "");
  EXPECT_EQ(empty.verify.error().code, "bad_totp");
  EXPECT_EQ(last_request()["body"], Json({{"client_proof", empty.proof}, {"sid", empty.sid}, {"totp", ""}}).dump());
  auto right = run_srp(client, "bob", "pw", "123456");
  ASSERT_TRUE(right.verify.has_value());
  EXPECT_EQ(last_request()["body"],
            Json({{"client_proof", right.proof}, {"sid", right.sid}, {"totp", "123456"}}).dump());
  EXPECT_TRUE(srp_verify_server_proof(right.A.get(), right.proof, right.S.get(),
                                      (*right.verify)["server_proof"].get<std::string>()));
}

// Each fault makes the controller send a wrong server proof while verify itself still succeeds, so
// only the client's own check rejects it.
TEST_F(DeviceCalls, ServerProofFaultsAreCaught) {
  for (std::string fault : {"bad_m2", "upper_m2", "m2_other_key"}) {
    ctl.faults({{"srp", fault}});
    auto srp = run_srp(pinned(), "alice", "correct horse", std::nullopt);
    ASSERT_TRUE(srp.verify.has_value()) << fault;
    EXPECT_FALSE(
        srp_verify_server_proof(srp.A.get(), srp.proof, srp.S.get(), (*srp.verify)["server_proof"].get<std::string>()))
        << fault;
  }
  // Here the login must still verify when the controller's encoding of B carries leading zero
  // bytes.
  ctl.faults({{"srp", "b_leading_zeros"}});
  auto padded = run_srp(pinned(), "alice", "correct horse", std::nullopt);
  ASSERT_TRUE(padded.verify.has_value()) << "leading zero bytes of B are dropped";
}

TEST_F(DeviceCalls, RegistrationBodyAndReply) {
  Device d = login_and_register();
  auto reg = ctl.requests().back();
  EXPECT_EQ(reg["path"], "/api/mesh-client/v1/devices/register");
  // Registration carries no device header, since the device has no id until this call answers.
  EXPECT_EQ(qf::test::lower(reg["headers"].dump()).find("x-qf-device"), std::string::npos);
  Json outer = Json::parse(reg["body"].get<std::string>());
  EXPECT_EQ(reg["body"], json_compact(outer));  // compact, keys sorted: "body" before "sid"
  // The outer body wraps the sealed envelope, whose first member is its ciphertext.
  EXPECT_TRUE(reg["body"].get<std::string>().starts_with("{\"body\":{\"ciphertext\":"));
  EXPECT_EQ(reg["plaintext"], std::string(R"j({"name":"desk (windows)","platform":"windows","public_key":")j") +
                                  std::string(kPublicKey) + "\"}");
  auto devices = ctl.get("/devices");
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0]["device_id"], d.id);
  EXPECT_EQ(devices[0]["device_token"], d.token);
}

// Headers are recorded as name/value pairs; the match is on the lowercased name, so callers pass
// the name already lowercased, and "<absent>" makes a missing header fail the comparison readably.
std::string lower_header(const Json& request, const std::string& name) {
  for (const auto& h : request["headers"])
    if (qf::test::lower(h[0].get<std::string>()) == name) return h[1];
  return "<absent>";
}

TEST_F(DeviceCalls, EveryDeviceCallRoundTrips) {
  Device d = login_and_register();
  // The first exits reply lists two exits and no current member (0); after connecting to member 7
  // the same call reports 7.
  auto exits = device_call(d.client, "exits", d.id, d.token, Json::object()).value();
  auto list = exit_list_from_answer(exits).value();
  ASSERT_EQ(list.exits.size(), 2u);
  EXPECT_EQ(list.exits[1].endpoint_v6, "[::1]:51821");
  EXPECT_EQ(list.current_member_id, 0);
  auto rq = last_request();
  EXPECT_EQ(rq["plaintext"], "{}");
  EXPECT_EQ(lower_header(rq, "x-qf-device"), std::to_string(d.id));
  EXPECT_EQ(lower_header(rq, "user-agent"), "qfc/0.1.0");

  auto connect = connect_params_from_json(api_connect(d.client, d.id, d.token, 7).value()).value();
  EXPECT_EQ(connect.gateway.node_name, "gw-seven");
  EXPECT_EQ(connect.routes, std::vector<std::string>{"10.77.0.0/24"});
  // The connect plaintext is compact with keys sorted, and lists the client's capabilities and
  // version along with the member id.
  EXPECT_EQ(
      last_request()["plaintext"],
      R"({"client_caps":["maps","tuning","dns-takeover","ext-passthrough"],"client_version":"0.1.0","member_id":7})");
  EXPECT_EQ(exit_list_from_answer(device_call(d.client, "exits", d.id, d.token, Json::object()).value())
                .value()
                .current_member_id,
            7);

  // Odd inputs (a leading space in the mesh address, a negative ttl, quotes and non-ASCII in the
  // note) are sent unchanged; the /30 prefix comes back as 4 addresses, 2 to the power 32 minus
  // 30.
  auto added = map_add_answer_entry(
                   api_map_add(d.client, d.id, d.token, "192.168.1.0", 30, " 10.99.0.4", -5, "打印机 \"x\"").value())
                   .value();
  EXPECT_EQ(
      last_request()["plaintext"],
      R"({"lan_addr":"192.168.1.0","mesh_addr":" 10.99.0.4","note":"打印机 \"x\"","prefix_len":30,"ttl_secs":-5})");
  EXPECT_EQ(added.addr_count, 4u);
  auto maps = map_list_from_answer(device_call(d.client, "maps/list", d.id, d.token, Json::object()).value()).value();
  EXPECT_TRUE(maps.allowed);
  ASSERT_EQ(maps.maps.size(), 1u);
  EXPECT_EQ(maps.maps[0], added);

  ASSERT_TRUE(api_map_del(d.client, d.id, d.token, added.id).has_value());
  EXPECT_EQ(last_request()["plaintext"], "{\"id\":" + std::to_string(added.id) + "}");
  // A second delete of the same id is refused with map_not_found and 404; after logout the device
  // is no longer known at all.
  EXPECT_EQ(api_map_del(d.client, d.id, d.token, added.id).error(), (ApiError{"map_not_found", "映射不存在", 404}));
  EXPECT_TRUE(device_call(d.client, "disconnect", d.id, d.token, Json::object()).has_value());
  EXPECT_TRUE(device_call(d.client, "logout", d.id, d.token, Json::object()).has_value());
  EXPECT_EQ(device_call(d.client, "exits", d.id, d.token, Json::object()).error().code, "device_unknown");
}

TEST_F(DeviceCalls, RevokedDevicePassesThrough) {
  Device d = login_and_register();
  ctl.post("/revoke", {{"device_id", d.id}});
  auto r = device_call(d.client, "exits", d.id, d.token, Json::object());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), (ApiError{"device_revoked", "设备已被管理员吊销", 403}));
  // The shown form appends the HTTP status and the code in parentheses to the message.
  EXPECT_EQ(api_error_shown(r.error()), "设备已被管理员吊销(HTTP 403 / device_revoked)");
}

// Envelope faults surface with code "crypto" and status 0, unlike the controller's HTTP refusals,
// each with a fixed message; extra members are tolerated, and a plain-text 200 reply counts as no
// envelope.
TEST_F(DeviceCalls, ReplyEnvelopeFaults) {
  Device d = login_and_register();
  struct Case {
    std::string kind, message;
  } cases[] = {
      {"not_envelope", "主控响应不是加密信封"},
      {"missing_tag", "主控响应不是加密信封"},
      {"long_nonce", "信封格式不对(nonce/tag 长度)"},
      {"unpadded_tag", "tag base64:Invalid padding"},
      {"bad_b64_nonce", "nonce base64:Invalid symbol 42, offset 0."},
      {"wrong_key", "解密失败:密钥不对或报文被改"},
      {"tampered", "解密失败:密钥不对或报文被改"},
      {"non_utf8", "明文不是 UTF-8:invalid utf-8 sequence of 1 bytes from index 1"},
  };
  for (const auto& c : cases) {
    ctl.faults({{"envelope", {{"exits", c.kind}}}});
    auto r = device_call(d.client, "exits", d.id, d.token, Json::object());
    ASSERT_FALSE(r.has_value()) << c.kind;
    EXPECT_EQ(r.error(), (ApiError{"crypto", c.message, 0})) << c.kind;
  }
  for (std::string kind : {"empty_plaintext", "not_json"}) {
    ctl.faults({{"envelope", {{"exits", kind}}}});
    auto r = device_call(d.client, "exits", d.id, d.token, Json::object());
    ASSERT_FALSE(r.has_value()) << kind;
    EXPECT_EQ(r.error().code, "crypto");
    EXPECT_TRUE(r.error().message.starts_with("响应不是 JSON:")) << r.error().message;
  }
  ctl.faults({{"envelope", {{"exits", "extra_members"}}}});
  EXPECT_TRUE(device_call(d.client, "exits", d.id, d.token, Json::object()).has_value());
  ctl.faults({{"raw", {{"exits", {{"status", 200}, {"body", "plain text"}}}}}});
  EXPECT_EQ(device_call(d.client, "exits", d.id, d.token, Json::object()).error(),
            (ApiError{"crypto", "主控响应不是加密信封", 0}));
}

// The controller seals `plaintext` under `key` and serves that envelope as
// the reply of `op`.
void serve_sealed(const qf::test::TestController& ctl, const std::string& op, const std::string& key,
                  const std::string& plaintext) {
  // Asks the controller to seal the plaintext and installs that envelope as the raw reply for op,
  // so the client opens a well-formed envelope carrying exactly this text.
  Json envelope = ctl.post("/seal", {{"key", key}, {"plaintext", plaintext}});
  ctl.faults({{"raw", {{op, {{"status", 200}, {"body", envelope.dump()}}}}}});
}

// Checks that a decrypted but unparseable reply is a crypto error with status 0 whose message
// names a JSON failure mentioning overflow.
void expect_not_json(const std::expected<Json, ApiError>& r, const std::string& plaintext) {
  ASSERT_FALSE(r.has_value()) << plaintext;
  EXPECT_EQ(r.error().code, "crypto") << plaintext;
  EXPECT_EQ(r.error().http_status, 0) << plaintext;
  EXPECT_TRUE(r.error().message.starts_with("响应不是 JSON:")) << r.error().message;
  EXPECT_NE(r.error().message.find("overflow"), std::string::npos) << r.error().message;
}

// Numbers beyond double range make the reply fail to parse; device calls are sealed under the
// device token, while the registration reply is sealed under the login's session key.
TEST_F(DeviceCalls, NumbersBeyondADoubleInARepliedEnvelopeAreNotJson) {
  Device d = login_and_register();
  for (std::string plaintext : {R"({"x":1e500})", "[-1e999]", "1e400"}) {
    serve_sealed(ctl, "exits", d.token, plaintext);
    expect_not_json(device_call(d.client, "exits", d.id, d.token, Json::object()), plaintext);
  }
  ApiClient client = pinned();
  SrpOutcome srp = run_srp(client, "alice", "correct horse", std::nullopt);
  ASSERT_TRUE(srp.verify.has_value());
  std::string key = srp_session_key_hex(srp.S.get());
  const std::string plaintext = R"({"device_id":1,"device_token":-1e999})";
  serve_sealed(ctl, "devices/register", key, plaintext);
  expect_not_json(register_device(client, srp.sid, key, "d", "windows", kPublicKey), plaintext);
}

// A user created with an empty salt must still log in, with both sides deriving their values from
// that salt.
TEST_F(DeviceCalls, EmptySaltLogsIn) {
  ctl.post("/users", {{"username", "carol"}, {"password", "pw"}, {"salt", ""}});
  ApiClient client = pinned();
  SrpOutcome srp = run_srp(client, "carol", "pw", std::nullopt);
  ASSERT_TRUE(srp.verify.has_value()) << api_error_shown(srp.verify.error());
  auto sessions = ctl.get("/sessions");
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0]["m1"], srp.proof);  // the controller derived x from the empty salt too
  EXPECT_TRUE(
      srp_verify_server_proof(srp.A.get(), srp.proof, srp.S.get(), (*srp.verify)["server_proof"].get<std::string>()));
}

// Sealing with a key other than the session key is refused by the controller itself, as
// bad_envelope with HTTP 400, not as a client-side crypto error.
TEST_F(DeviceCalls, ControllerRefusesARegistrationSealedWithAnotherKey) {
  ApiClient client = pinned();
  SrpOutcome srp = run_srp(client, "alice", "correct horse", std::nullopt);
  ASSERT_TRUE(srp.verify.has_value());
  auto r = register_device(client, srp.sid, "not-the-session-key", "d", "windows", kPublicKey);
  EXPECT_EQ(r.error().code, "bad_envelope");  // the controller cannot open it either
  EXPECT_EQ(r.error().http_status, 400);
}

// The /answers replies replace the controller's normal ones, so the record readers report a
// missing field and a null where a list belongs with the messages shown.
TEST_F(DeviceCalls, AnswersFeedTheRecordReaders) {
  Device d = login_and_register();
  ctl.post("/answers", {{"connect", {{"device_id", 1}}}, {"maps/list", {{"allowed", false}, {"maps", nullptr}}}});
  auto connect = api_connect(d.client, d.id, d.token, 7).value();
  EXPECT_EQ(connect_params_from_json(connect).error(), "missing field `wire_node_id`");
  auto maps = device_call(d.client, "maps/list", d.id, d.token, Json::object()).value();
  EXPECT_EQ(map_list_from_answer(maps).error(), "invalid type: null, expected a sequence");
}

}  // namespace
}  // namespace qf::client
