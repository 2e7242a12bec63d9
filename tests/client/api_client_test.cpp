/*
 * Tests the controller API client. The first suites cover how api_client_new parses the URL and
 * pin, how a status and body map to a JSON value or an ApiError, the error text shown to users,
 * and trust-on-first-use checking of certificates. The later suites make real HTTPS calls. One set
 * runs against an openssl s_server for each TLS version. The other runs against a test controller
 * whose faults (raw replies, streamed bodies, stalls, a second certificate, TLS version limits)
 * are set per test, and whose request and connection logs show what reached it. A wrong or absent
 * pin is expected to end a call before any request is logged.
 */
#include "client/core/api_client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "client/core/codec.hpp"
#include "client/core/envelope.hpp"
#include "tests/client/test_peers.hpp"

namespace qf::client {
namespace {

// A well-formed pin of 64 lowercase hex digits that matches no test certificate, so calls made
// with it get as far as the handshake and are refused there.
const std::string kPin(64, 'a');

TEST(ApiClientNew, UrlRules) {
  struct Case {
    std::string url, base, error;
  } cases[] = {
      {"https://ctl.example:8443", "https://ctl.example:8443", ""},
      {"  https://ctl.example:8443// \n", "https://ctl.example:8443", ""},
      {"\u3000https://ctl.example/base/", "https://ctl.example/base", ""},
      {"https://user@ctl.example/p@th", "",
       "主控地址里不能有用户信息(@)、查询串(?)或片段(#):请只写 https://主机[:端口][/路径]"},
      {"HTTPS://ctl.example", "", "主控地址必须是 https://…(客户端接口只接受 HTTPS)"},
      {"http://ctl.example", "", "主控地址必须是 https://…(客户端接口只接受 HTTPS)"},
      {"https://", "", "主控地址必须是 https://…(客户端接口只接受 HTTPS)"},
      {"   ", "", "主控地址必须是 https://…(客户端接口只接受 HTTPS)"},
      {"https://good.example@evil.example", "",
       "主控地址里不能有用户信息(@)、查询串(?)或片段(#):请只写 https://主机[:端口][/路径]"},
      {"https://evil.example?good.example", "",
       "主控地址里不能有用户信息(@)、查询串(?)或片段(#):请只写 https://主机[:端口][/路径]"},
      {"https://evil.example#good.example", "",
       "主控地址里不能有用户信息(@)、查询串(?)或片段(#):请只写 https://主机[:端口][/路径]"},
      {"https://ctl.example/path?x=1", "",
       "主控地址里不能有用户信息(@)、查询串(?)或片段(#):请只写 https://主机[:端口][/路径]"},
  };
  for (const auto& c : cases) {
    auto r = api_client_new(c.url, "");
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.url << ": " << r.error();
      EXPECT_EQ(r->base_url, c.base);
      // An empty pin string gives a client that has no pin.
      EXPECT_FALSE(r->tofu->pin.has_value());
    } else {
      ASSERT_FALSE(r.has_value()) << c.url;
      EXPECT_EQ(r.error(), c.error) << c.url;
    }
  }
}

// Upper- and lowercase pins decode to the same value. A length of 63 is reported as not hex while
// 62 is reported as a wrong length, and a non-hex digit is reported as not hex. The URL is checked
// before the pin.
TEST(ApiClientNew, PinRules) {
  std::string upper(64, 'A');
  auto a = api_client_new("https://x", upper).value();
  auto b = api_client_new("https://x", kPin).value();
  EXPECT_EQ(a.tofu->pin, b.tofu->pin);
  EXPECT_EQ(api_client_new("https://x", std::string(63, 'a')).error(), "state.json 里的证书指纹不是 hex");
  EXPECT_EQ(api_client_new("https://x", std::string(62, 'a')).error(), "证书指纹长度不对");
  EXPECT_EQ(api_client_new("https://x", std::string(63, 'a') + "g").error(), "state.json 里的证书指纹不是 hex");
  EXPECT_EQ(api_client_new("http://x", std::string(63, 'a')).error(),
            "主控地址必须是 https://…(客户端接口只接受 HTTPS)");  // the URL is checked first
}

// A 2xx reply succeeds unless its body is an object whose success is exactly false; bodies that
// are not JSON, or not objects, still pass. On failure, error.code and error.message are used only
// when they are strings. After that the top-level message is used, then the raw body if it is not
// JSON (even when empty), and otherwise a fixed generic text. For example, 502 with HTML yields
// the HTML as the message, and 404 with a JSON string yields the generic text.
TEST(ApiReply, StatusAndBodyToResult) {
  struct Case {
    std::uint16_t status;
    std::string body;
    bool ok;
    ApiError error;
  } cases[] = {
      {200, R"({"sid":"s"})", true, {}},
      {200, R"({"success":"no"})", true, {}},
      {200, R"({"success":null})", true, {}},
      {200, R"([false])", true, {}},
      {204, "", true, {}},
      {200, R"({"success":false})", false, {"", "主控返回错误", 200}},
      {502, "<html>bad gateway</html>", false, {"", "<html>bad gateway</html>", 502}},
      {401, R"({"error":{"code":"need_2fa"},"message":"x"})", false, {"need_2fa", "x", 401}},
      {403, R"({"error":{"code":"c","message":"m"},"message":"x"})", false, {"c", "m", 403}},
      {403, R"({"error":{"code":7,"message":["m"]},"message":5})", false, {"", "主控返回错误", 403}},
      {403, R"({"error":"flat","message":"y"})", false, {"", "y", 403}},
      {500, "", false, {"", "", 500}},
      {404, R"("just text")", false, {"", "主控返回错误", 404}},
      {302, R"({"location":"https://elsewhere"})", false, {"", "主控返回错误", 302}},
      {200, R"({"x":1e500})", true, {}},  // a number beyond a double: not JSON, no exception
      {500, "[-1e999]", false, {"", "[-1e999]", 500}},
  };
  for (const auto& c : cases) {
    auto r = api_reply_result({c.status, c.body});
    ASSERT_EQ(r.has_value(), c.ok) << c.status << " " << c.body;
    if (!c.ok) {
      EXPECT_EQ(r.error(), c.error) << c.body;
    }
  }
  // A success whose body is empty or not JSON comes back as an object holding the raw body under
  // "message": 204 with "" gives {"message":""}. The third reply field marks a body cut at the
  // size cap, which turns any status into the too-large error while keeping that status.
  EXPECT_EQ(api_reply_result({204, ""}).value(), (Json{{"message", ""}}));
  EXPECT_EQ(api_reply_result({200, R"({"success":false,"a":1})"}).error().http_status, 200);
  EXPECT_EQ(api_reply_result({200, R"({"x":1e500})"}).value(), (Json{{"message", R"({"x":1e500})"}}));
  EXPECT_EQ(api_reply_result({200, "", true}).error(), (ApiError{"", std::string(kReplyTooLargeText), 200}));
  EXPECT_EQ(api_reply_result({403, "", true}).error(), (ApiError{"", std::string(kReplyTooLargeText), 403}));
}

// The shown form adds the HTTP status and the code in parentheses, and keeps the slash even when
// the code is empty.
TEST(ApiError, ShownForm) {
  EXPECT_EQ(api_error_shown({"device_revoked", "设备已吊销", 403}), "设备已吊销(HTTP 403 / device_revoked)");
  EXPECT_EQ(api_error_shown({"", "主控返回错误", 200}), "主控返回错误(HTTP 200 / )");
}

// Causes follow the head, joined by colons, skipping empty ones and any text already in the chain:
// "a" with {"b","","a","c","b"} gives "a:b:c".
TEST(ErrorChain, SkipsEmptyAndRepeatedCauses) {
  EXPECT_EQ(error_chain_text({"a", {"b", "", "a", "c", "b"}}), "a:b:c");
  EXPECT_EQ(error_chain_text({"only", {}}), "only");
}

// Every fingerprint checked is stored in seen, before any comparison and whether or not a pin is
// set, so a caller can still read what the server presented after a refusal. An unpinned Tofu
// accepts any certificate. A pinned Tofu refuses a different fingerprint, and the error names both
// fingerprints in hex. The debug text prints None or Some(hex) for each field.
TEST(Tofu, RecordsEveryCertificateAndComparesThePin) {
  Tofu unpinned;
  Fingerprint one{}, two{};
  two[0] = 1;
  EXPECT_TRUE(tofu_verify_cert(unpinned, one).has_value());
  EXPECT_EQ(unpinned.seen, one);
  Tofu pinned;
  pinned.pin = one;
  auto refused = tofu_verify_cert(pinned, two);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(pinned.seen, two);  // recorded before the comparison
  EXPECT_EQ(refused.error(), "主控证书指纹变了(记录 " + hex_encode(one) + " ≠ 现在 " + hex_encode(two) +
                                 "):要么主控换了证书,要么有人在中间。确认是前者再用 --trust-new-cert 重新登录");
  EXPECT_EQ(tofu_debug_text(pinned),
            "Tofu { pin: Some(" + hex_encode(one) + "), seen: Some(" + hex_encode(two) + ") }");
  EXPECT_EQ(tofu_debug_text(Tofu{}), "Tofu { pin: None, seen: None }");
}

// ------------------------------------------------------------ against openssl s_server

class OpensslPeer : public ::testing::TestWithParam<std::string> {
 protected:
  // One controller per suite supplies only the certificate and key files; the servers in these
  // tests are openssl's own.
  static void SetUpTestSuite() { controller_ = new qf::test::TestController(); }  // makes the certificates
  static void TearDownTestSuite() { delete controller_; }
  static qf::test::TestController* controller_;
};
qf::test::TestController* OpensslPeer::controller_ = nullptr;

// Runs once per TLS version flag. The probe must return the same 64-digit hex that openssl
// computes from the certificate file. A pinned GET must succeed and its body must name the
// negotiated version. A wrong pin must fail as a network error with status 0 that names both
// fingerprints, while take_seen_fingerprint still returns the one the server presented.
TEST_P(OpensslPeer, ProbePinAndWrongPin) {
  qf::test::OpensslServer server(controller_->cert_path(), controller_->key_path(), GetParam());
  std::string expected = qf::test::openssl_fingerprint(controller_->cert_path());
  ASSERT_EQ(expected.size(), 64u);

  auto probed = probe_cert_fingerprint(server.url());
  ASSERT_TRUE(probed.has_value()) << probed.error();
  EXPECT_EQ(*probed, expected);

  auto pinned = api_client_new(server.url(), expected).value();
  auto reply = https_request(pinned, "GET", server.url() + "/", {}, {});
  ASSERT_TRUE(reply.has_value()) << error_chain_text(reply.error());
  EXPECT_EQ(reply->status, 200);
  EXPECT_NE(reply->body.find(GetParam() == "-tls1_2" ? "TLSv1.2" : "TLSv1.3"), std::string::npos);

  auto wrong = api_client_new(server.url(), kPin).value();
  auto refused = api_post(wrong, "login/start", std::nullopt, Json::object());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "network");
  EXPECT_EQ(refused.error().http_status, 0);
  EXPECT_TRUE(refused.error().message.starts_with("连不上主控:"));
  EXPECT_NE(refused.error().message.find("记录 " + kPin + " ≠ 现在 " + expected), std::string::npos)
      << refused.error().message;
  EXPECT_EQ(take_seen_fingerprint(wrong), expected);
}

// The test name drops the flag's leading dash, giving tls1_2 and tls1_3.
INSTANTIATE_TEST_SUITE_P(TlsVersions, OpensslPeer, ::testing::Values("-tls1_2", "-tls1_3"),
                         [](const auto& i) { return i.param.substr(1); });

// ------------------------------------------------------------ against the test controller

class ControllerPeer : public ::testing::Test {
 protected:
  // Each test gets a fresh controller, so its request and connection logs start empty.
  qf::test::TestController ctl;
  ApiClient pinned() { return api_client_new(ctl.url(), ctl.fingerprint()).value(); }
};

// The refused pin must stop the call before any HTTP request reaches the controller, while the
// controller logs exactly one failed connection.
TEST_F(ControllerPeer, WrongPinSendsNothing) {
  auto client = api_client_new(ctl.url(), kPin).value();
  auto r = api_post(client, "login/start", std::nullopt, Json{{"username", "alice"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, "network");
  EXPECT_NE(r.error().message.find(ctl.fingerprint()), std::string::npos);
  EXPECT_TRUE(ctl.requests().empty());
  // The controller logs the refused handshake when its side of it fails,
  // which can be a moment after the client has given up.
  auto connections = ctl.get("/connections");
  // Polls up to 1200 times at 50 ms, about a minute, because the controller's record of the failed
  // handshake can arrive after the client has given up.
  for (int i = 0; i < 1200 && connections.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    connections = ctl.get("/connections");
  }
  ASSERT_EQ(connections.size(), 1u);
  EXPECT_FALSE(connections[0]["ok"].get<bool>());
}

// Header names are compared case-insensitively, and a missing header reads as "<absent>" so it can
// be compared like any value.
std::string header(const Json& request, const std::string& name) {
  for (const auto& h : request["headers"])
    if (qf::test::lower(h[0].get<std::string>()) == qf::test::lower(name)) return h[1];
  return "<absent>";
}

// The body is compact JSON with sorted keys, so "a_pub" comes before "username" even though the
// object was built the other way. Requests go under the mesh-client v1 path. The device header
// appears only when a device id is passed, and -7 shows that a negative id is sent unchanged.
TEST_F(ControllerPeer, RequestIsSortedCompactJsonWithHeaders) {
  auto client = pinned();
  Json body = {{"username", "alice"}, {"a_pub", "05"}};
  ASSERT_TRUE(api_post(client, "login/start", std::nullopt, body).has_value());
  auto r = api_post(client, "exits", -7, Json::object());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), (ApiError{"device_unknown", "设备未注册", 401}));
  auto requests = ctl.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["path"], "/api/mesh-client/v1/login/start");
  EXPECT_EQ(requests[0]["method"], "POST");
  EXPECT_EQ(requests[0]["body"], R"({"a_pub":"05","username":"alice"})");
  EXPECT_EQ(header(requests[0], "User-Agent"), "qfc/0.1.0");
  EXPECT_EQ(header(requests[0], "Content-Type"), "application/json");
  EXPECT_EQ(header(requests[0], "x-qf-device"), "<absent>");
  EXPECT_EQ(requests[1]["body"], "{}");
  EXPECT_EQ(header(requests[1], "x-qf-device"), "-7");
  for (const auto& c : ctl.get("/connections")) EXPECT_TRUE(c["ok"].get<bool>());
}

// Raw faults send the configured status and body as they are, so these cases check the reply
// mapping end to end over HTTPS.
TEST_F(ControllerPeer, RawRepliesPassThroughAsApiErrors) {
  auto client = pinned();
  ctl.faults({{"raw",
               {{"exits", {{"status", 502}, {"body", "<html>down</html>"}, {"content_type", "text/html"}}},
                {"logout", {{"status", 200}, {"body", R"({"success":false})"}}},
                {"disconnect", {{"status", 204}, {"body", ""}}}}}});
  EXPECT_EQ(api_post(client, "exits", 1, Json::object()).error(), (ApiError{"", "<html>down</html>", 502}));
  EXPECT_EQ(api_post(client, "logout", 1, Json::object()).error(), (ApiError{"", "主控返回错误", 200}));
  EXPECT_EQ(api_post(client, "disconnect", 1, Json::object()).value(), (Json{{"message", ""}}));
}

// The probe makes one GET to the license info path and takes only the certificate from it; the
// status of the reply plays no part.
TEST_F(ControllerPeer, ProbeSeesTheCertificateWhateverTheStatus) {
  EXPECT_EQ(probe_cert_fingerprint(ctl.url() + "/").value(), ctl.fingerprint());
  EXPECT_EQ(qf::test::openssl_fingerprint(ctl.cert_path()), ctl.fingerprint());
  auto requests = ctl.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["method"], "GET");
  EXPECT_EQ(requests[0]["path"], "/api/license/info");
}

// 64 MiB is far more than the socket buffers of both ends can hold, so a
// stream that completes was read by the client.
constexpr std::size_t kHugeReply = std::size_t(64) << 20;

// The controller streams 64 MiB under a 404. The probe still returns the fingerprint, and the
// stream ending incomplete with fewer bytes sent shows the probe never read the body.
TEST_F(ControllerPeer, ProbeDiscardsTheReplyUnread) {
  ctl.faults({{"stream", {{"license/info", {{"status", 404}, {"bytes", kHugeReply}}}}}});
  EXPECT_EQ(probe_cert_fingerprint(ctl.url()).value(), ctl.fingerprint());
  auto stream = ctl.wait_stream("license/info", kHugeReply);
  ASSERT_FALSE(stream.is_null());
  EXPECT_FALSE(stream["complete"].get<bool>()) << stream.dump();
  EXPECT_LT(stream["sent"].get<std::size_t>(), kHugeReply);
}

// The streamed body is one JSON string filling the byte count exactly, so at the limit the decoded
// string is two bytes shorter, the two quotes. One byte over the limit, or 64 MiB, gives the
// too-large error. The 64 MiB stream ending incomplete shows the client stopped reading at the
// cap.
TEST_F(ControllerPeer, ReplyBodyIsCappedAt16MiB) {
  auto client = pinned();
  auto stream_exits = [&](std::size_t bytes) {
    ctl.faults({{"stream", {{"exits", {{"status", 200}, {"bytes", bytes}}}}}});
    return api_post(client, "exits", 1, Json::object());
  };
  auto at_limit = stream_exits(kReplyBodyLimit);
  ASSERT_TRUE(at_limit.has_value()) << api_error_shown(at_limit.error());
  EXPECT_EQ(at_limit->get_ref<const std::string&>().size(), kReplyBodyLimit - 2);  // one JSON string
  const ApiError too_large{"", std::string(kReplyTooLargeText), 200};
  EXPECT_EQ(stream_exits(kReplyBodyLimit + 1).error(), too_large);
  EXPECT_EQ(stream_exits(kHugeReply).error(), too_large);
  auto huge = ctl.wait_stream("exits", kHugeReply);
  ASSERT_FALSE(huge.is_null());
  EXPECT_FALSE(huge["complete"].get<bool>()) << huge.dump();
}

// After the controller switches to its second certificate, the pinned client fails before sending
// any request, and the message names the old and new fingerprints. An unpinned probe simply
// reports the new fingerprint.
TEST_F(ControllerPeer, SecondCertificateFailsThePinButNotTheProbe) {
  auto client = pinned();
  ASSERT_TRUE(api_post(client, "login/start", std::nullopt, Json{{"username", "alice"}, {"a_pub", "05"}}));
  ctl.faults({{"cert", 2}});  // expired, issued for another name
  ctl.post("/requests/clear", Json::object());
  auto r = api_post(client, "login/start", std::nullopt, Json{{"username", "alice"}, {"a_pub", "05"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("记录 " + ctl.fingerprint() + " ≠ 现在 " + ctl.fingerprint2()), std::string::npos);
  EXPECT_TRUE(ctl.requests().empty());
  EXPECT_EQ(probe_cert_fingerprint(ctl.url()).value(), ctl.fingerprint2());
}

// The controller is limited to one TLS version at a time, and its connection log records each
// negotiated version in order.
TEST_F(ControllerPeer, BothTlsVersionsWork) {
  for (std::string v : {"1.2", "1.3"}) {
    ctl.faults({{"tls_min", v}, {"tls_max", v}});
    ASSERT_TRUE(api_post(pinned(), "login/start", std::nullopt, Json{{"username", "alice"}, {"a_pub", "05"}})) << v;
  }
  auto connections = ctl.get("/connections");
  ASSERT_EQ(connections.size(), 2u);
  EXPECT_EQ(connections[0]["version"], "TLSv1.2");
  EXPECT_EQ(connections[1]["version"], "TLSv1.3");
}

// Three calls make three connections, none of them reused, so the client keeps no TLS session
// between calls; the seen fingerprint is still the controller's afterwards.
TEST_F(ControllerPeer, EveryCallMakesAFullHandshake) {
  auto client = pinned();
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(api_post(client, "login/start", std::nullopt, Json{{"username", "alice"}, {"a_pub", "05"}}));
  auto connections = ctl.get("/connections");
  ASSERT_EQ(connections.size(), 3u);
  for (const auto& c : connections) EXPECT_FALSE(c["reused"].get<bool>());
  EXPECT_EQ(take_seen_fingerprint(client), ctl.fingerprint());
}

// A 3 s controller stall against an 800 ms timeout must end as a network error with status 0, not
// as an HTTP error.
TEST_F(ControllerPeer, StalledReplyTimesOut) {
  auto client = pinned();
  client.timeout = std::chrono::milliseconds(800);
  ctl.faults({{"stall_seconds", 3}});
  auto r = api_post(client, "login/start", std::nullopt, Json{{"username", "alice"}, {"a_pub", "05"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, "network");
  EXPECT_EQ(r.error().http_status, 0);
  EXPECT_TRUE(r.error().message.starts_with("连不上主控:")) << r.error().message;
}

// A reply that began but never finished is no reply: endless "100
// Continue", or a "200 OK" whose headers never end, is a network failure
// once the time limit has passed.
TEST_F(ControllerPeer, UnfinishedRepliesAreNetworkFailures) {
  // Each kind of unfinished reply must fail in the same way through device_call as through
  // api_post.
  auto client = pinned();
  client.timeout = std::chrono::milliseconds(1500);
  for (std::string kind : {"continue", "headers"}) {
    ctl.faults({{"unfinished", {{"*", kind}}}});
    auto r = api_post(client, "login/start", std::nullopt, Json{{"username", "alice"}, {"a_pub", "05"}});
    ASSERT_FALSE(r.has_value()) << kind << ": " << r.value().dump();
    EXPECT_EQ(r.error().code, "network") << kind;
    EXPECT_EQ(r.error().http_status, 0) << kind;
    EXPECT_TRUE(r.error().message.starts_with("连不上主控:")) << kind << ": " << r.error().message;
    auto device = device_call(client, "exits", 3, "token", Json::object());
    ASSERT_FALSE(device.has_value()) << kind;
    EXPECT_EQ(device.error().code, "network") << kind << ": " << device.error().message;
  }
}

// With no pin, api_post fails as a network error and the controller logs no connection at all.
TEST_F(ControllerPeer, UnpinnedClientOnlyProbes) {
  auto client = api_client_new(ctl.url(), "").value();
  auto r = api_post(client, "login/start", std::nullopt, Json{{"username", "alice"}, {"a_pub", "05"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, "network");
  EXPECT_TRUE(ctl.get("/connections").empty());
}

// Nothing is expected to listen on loopback port 1, so both api_post and the probe must fail with
// the connect-failure prefix.
TEST(UnreachableController, IsANetworkError) {
  auto client = api_client_new("https://127.0.0.1:1", kPin).value();
  auto r = api_post(client, "exits", 1, Json::object());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, "network");
  EXPECT_TRUE(r.error().message.starts_with("连不上主控:")) << r.error().message;
  auto probe = probe_cert_fingerprint("https://127.0.0.1:1");
  EXPECT_TRUE(probe.error().starts_with("连不上主控:")) << probe.error();
}

}  // namespace
}  // namespace qf::client
