/*
 * Builds HTTPS clients for the controller that check the server certificate against a SHA-256 pin
 * (trust on first use) instead of certificate authorities, then sends JSON POSTs and turns the
 * replies into JSON or an ApiError. api_client_new checks the base URL and the pin, then
 * test-configures a curl handle. https_request makes a fresh curl handle per request and
 * configures it; install_verifier makes verify_certificate run in each handshake.
 * verify_certificate records every presented fingerprint in the shared Tofu and refuses a
 * mismatch, leaving the refusal text there for the transport error. A client with no pin can only
 * run probe_cert_fingerprint's GET, which records the fingerprint seen; api_post refuses it.
 */
#include "client/core/api_client.hpp"

#include "client/core/json_strict.hpp"

#include "client/core/codec.hpp"
#include "mesh0/base/text.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>

namespace qf::client {
namespace {

constexpr std::string_view kHttpsScheme = "https://";
constexpr std::string_view kNotHttps = "主控地址必须是 https://…(客户端接口只接受 HTTPS)";
constexpr std::string_view kBadAuthority =
    "主控地址里不能有用户信息(@)、查询串(?)或片段(#):请只写 https://主机[:端口][/路径]";
constexpr std::string_view kPinNotHex = "state.json 里的证书指纹不是 hex";
constexpr std::string_view kPinLength = "证书指纹长度不对";
constexpr std::string_view kUnpinnedPost = "客户端没有固定主控证书指纹,只能用来读取证书指纹";

// curl_global_init runs once per process, whichever of api_client_new or https_request gets here
// first.
void curl_global_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string fingerprint_hex(const Fingerprint& fp) { return hex_encode(fp); }

// The URL after trimming and dropping trailing "/", checked for its scheme and
// for parts that would make the contacted host differ from the one shown.
std::expected<std::string, std::string> canonical_base_url(std::string_view url) {
  std::string_view t = mesh0::trim(url);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  // Every trailing "/" is removed first, so "…/api//" ends up as "…/api", and a URL that is only
  // slashes counts as empty.
  if (t.empty() || !t.starts_with(kHttpsScheme)) return std::unexpected(std::string(kNotHttps));
  std::string_view rest = t.substr(kHttpsScheme.size());
  // The authority runs from after the scheme to the first "/", or to the end. "@" is refused only
  // there, while "?" and "#" are refused anywhere in the URL.
  std::string_view authority = rest.substr(0, rest.find('/'));
  if (authority.find('@') != std::string_view::npos || t.find_first_of("?#") != std::string_view::npos)
    return std::unexpected(std::string(kBadAuthority));
  return std::string(t);
}

std::expected<std::optional<Fingerprint>, std::string> parse_pin(std::string_view pin) {
  // An empty pin is accepted and means the client is unpinned.
  if (pin.empty()) return std::optional<Fingerprint>{};
  auto bytes = hex_decode(pin);
  if (!bytes) return std::unexpected(std::string(kPinNotHex));
  // 32 bytes is the SHA-256 length, so a valid pin has 64 hex digits.
  if (bytes->size() != 32) return std::unexpected(std::string(kPinLength));
  Fingerprint fp;
  std::copy(bytes->begin(), bytes->end(), fp.begin());
  return fp;
}

// Runs inside the handshake in place of the certificate-authority check.
int verify_certificate(X509_STORE_CTX* store, void* arg) {
  // arg is the Tofu that configure passes through CURLOPT_SSL_CTX_DATA.
  auto* tofu = static_cast<Tofu*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  unsigned char* der = nullptr;
  // With a null output pointer, i2d_X509 allocates the DER buffer itself. The buffer is freed
  // right after hashing.
  int len = leaf ? i2d_X509(leaf, &der) : -1;
  if (len <= 0) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_UNSPECIFIED);
    return 0;
  }
  Fingerprint fp = cert_fingerprint({der, static_cast<std::size_t>(len)});
  OPENSSL_free(der);
  auto verdict = tofu_verify_cert(*tofu, fp);
  // A refusal stores its message under the lock so that failure_of can report it once
  // curl_easy_perform fails.
  if (verdict) return 1;
  std::lock_guard lock(tofu->mu);
  tofu->refusal = verdict.error();
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

CURLcode install_verifier(CURL*, void* ssl_ctx, void* arg) {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  // This sets SSL_VERIFY_PEER again over curl's SSL_VERIFY_NONE, so a 0 from verify_certificate
  // aborts the handshake.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, verify_certificate, arg);
  // With session caching and tickets off, no connection resumes an earlier session without a
  // certificate check.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  return CURLE_OK;
}

// Where a reply body goes: at most `limit` bytes are kept; a byte beyond
// them stops the transfer (curl fails it with a write error).
struct BodySink {
  std::string body;
  std::size_t limit = 0;
  bool over = false;
};

size_t keep_body(char* data, size_t size, size_t n, void* arg) {
  auto* sink = static_cast<BodySink*>(arg);
  const size_t len = size * n;
  // body never grows past limit, so the subtraction cannot wrap. With limit 0, the first byte sets
  // over. Returning 0 makes curl fail the transfer with a write error.
  if (len > sink->limit - sink->body.size()) {
    sink->over = true;
    return 0;
  }
  sink->body.append(data, len);
  return len;
}

// Whether the headers of a final reply (not a "100 Continue" or another 1xx)
// have all arrived: the blank line that ends a header block, after a status
// of 200 or more. A transfer that fails before that has no reply, whatever
// status line came first.
size_t note_header(char* data, size_t size, size_t n, void* arg) {
  const std::string_view line(data, size * n);
  // curl delivers one header line per call; only the blank line that ends a block is acted on.
  if (line == "\r\n" || line == "\n") {
    auto* c = static_cast<std::pair<CURL*, bool>*>(arg);
    long status = 0;
    // A 1xx block also ends with a blank line; the status check keeps it from counting as the
    // final reply.
    if (curl_easy_getinfo(c->first, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status >= 200) c->second = true;
  }
  return size * n;
}

// If curl_easy_init fails, h stays null; both callers check it before use.
struct CurlHandle {
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  ~CurlHandle() {
    if (headers) curl_slist_free_all(headers);
    if (h) curl_easy_cleanup(h);
  }
};

// Options every request of a client carries.
CURLcode configure(CurlHandle& c, const ApiClient& client, char* errbuf) {
  // Each option is set only while every earlier one succeeded, so rc is the first failing code.
  // Only https is allowed, redirects are not followed, and the empty proxy string turns off
  // proxies. The TLS version is held to 1.2 through 1.3. The session-ID cache is off, and reuse is
  // forbidden with a fresh connection forced, so every request makes its own handshake and pin
  // check.
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption opt, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(c.h, opt, value);
  };
  set(CURLOPT_ERRORBUFFER, errbuf);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PROTOCOLS_STR, "https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_PROXY, "");
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(client.timeout.count()));
  set(CURLOPT_USERAGENT, std::string(kUserAgent).c_str());
  set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3));
  set(CURLOPT_SSL_SESSIONID_CACHE, 0L);
  set(CURLOPT_FORBID_REUSE, 1L);
  set(CURLOPT_FRESH_CONNECT, 1L);
  // No certificate-authority check: install_verifier puts the pin check in
  // its place. curl applies VERIFYPEER=0 to the SSL context (SSL_VERIFY_NONE)
  // before it calls install_verifier, which sets SSL_VERIFY_PEER again; were
  // that order ever reversed, a refused certificate would no longer stop the
  // handshake. ControllerPeer.WrongPinSendsNothing and
  // ControllerPeer.SecondCertificateFailsThePinButNotTheProbe (default test
  // run) prove that a wrong pin fails before any request reaches the server.
  set(CURLOPT_SSL_VERIFYPEER, 0L);
  set(CURLOPT_SSL_VERIFYHOST, 0L);
  set(CURLOPT_SSL_CTX_FUNCTION, install_verifier);
  set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(client.tofu.get()));
  return rc;
}

// Reading the refusal also clears it, so a refusal never attaches to a later, unrelated failure.
std::string take_refusal(Tofu& tofu) {
  std::lock_guard lock(tofu.mu);
  return std::exchange(tofu.refusal, {});
}

// The causes are curl's error buffer and the pin refusal; error_chain_text drops empty or repeated
// ones.
TransportFailure failure_of(CURLcode rc, const char* errbuf, Tofu& tofu) {
  return {curl_easy_strerror(rc), {std::string(errbuf), take_refusal(tofu)}};
}

ApiError network_error(std::string_view detail) { return {"network", fmt::format("连不上主控:{}", detail), 0}; }

// The member is returned only when v is an object and the member is a string; otherwise the result
// is null.
const Json* string_member(const Json& v, const char* name) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(name);
  return it != v.end() && it->is_string() ? &*it : nullptr;
}

}  // namespace

// Example: message "m", status 500, code "c" gives "m(HTTP 500 / c)".
std::string api_error_shown(const ApiError& e) {
  return fmt::format("{}(HTTP {} / {})", e.message, e.http_status, e.code);
}

std::string tofu_debug_text(const Tofu& tofu) {
  auto opt = [](const std::optional<Fingerprint>& fp) {
    return fp ? fmt::format("Some({})", fingerprint_hex(*fp)) : std::string("None");
  };
  std::lock_guard lock(tofu.mu);
  return fmt::format("Tofu {{ pin: {}, seen: {} }}", opt(tofu.pin), opt(tofu.seen));
}

Fingerprint cert_fingerprint(std::span<const std::uint8_t> der) {
  Fingerprint fp;
  SHA256(der.data(), der.size(), fp.data());
  return fp;
}

// seen is updated for every presented certificate, pass or fail, which is what the probe reads.
// With no pin, any certificate passes.
std::expected<void, std::string> tofu_verify_cert(Tofu& tofu, const Fingerprint& presented) {
  {
    std::lock_guard lock(tofu.mu);
    tofu.seen = presented;
  }
  if (!tofu.pin || *tofu.pin == presented) return {};
  return std::unexpected(fmt::format(
      "主控证书指纹变了(记录 {} ≠ 现在 {}):要么主控换了证书,要么有人在中间。确认是前者再用 --trust-new-cert 重新登录",
      fingerprint_hex(*tofu.pin), fingerprint_hex(presented)));
}

std::expected<ApiClient, std::string> api_client_new(std::string_view server_url, std::string_view pin_hex) {
  auto base = canonical_base_url(server_url);
  if (!base) return std::unexpected(base.error());
  auto pin = parse_pin(pin_hex);
  if (!pin) return std::unexpected(pin.error());
  curl_global_once();
  // The Tofu is shared: copies of the client share its pin, seen and refusal. curl gets its raw
  // pointer for the life of each request.
  ApiClient client{std::move(*base), std::make_shared<Tofu>(), kRequestTimeout};
  client.tofu->pin = *pin;
  // The probe handle only checks that configure's options are accepted; it makes no request.
  CurlHandle probe;
  char errbuf[CURL_ERROR_SIZE] = {};
  if (!probe.h) return std::unexpected(std::string("建 HTTP 客户端失败:curl_easy_init 失败"));
  if (CURLcode rc = configure(probe, client, errbuf); rc != CURLE_OK)
    return std::unexpected(fmt::format("建 HTTP 客户端失败:{}", curl_easy_strerror(rc)));
  return client;
}

std::expected<HttpReply, TransportFailure> https_request(const ApiClient& client, std::string_view method,
                                                         const std::string& url,
                                                         const std::vector<std::string>& headers,
                                                         const std::string& body, std::size_t body_limit) {
  curl_global_once();
  CurlHandle c;
  char errbuf[CURL_ERROR_SIZE] = {};
  if (!c.h) return std::unexpected(TransportFailure{"curl_easy_init 失败", {}});
  // This clears any refusal left on this Tofu by an earlier request.
  take_refusal(*client.tofu);
  CURLcode rc = configure(c, client, errbuf);
  BodySink sink{{}, body_limit, false};
  for (const auto& h : headers) c.headers = curl_slist_append(c.headers, h.c_str());
  auto set = [&](CURLoption opt, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(c.h, opt, value);
  };
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_HTTPHEADER, c.headers);
  set(CURLOPT_WRITEFUNCTION, keep_body);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&sink));
  // note_header sets the bool once a final header block has ended.
  std::pair<CURL*, bool> headers_done{c.h, false};
  set(CURLOPT_HEADERFUNCTION, note_header);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&headers_done));
  if (method == "POST") {
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDS, body.c_str());
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  // If an option failed, rc already holds that code and the transfer is skipped.
  if (rc == CURLE_OK) rc = curl_easy_perform(c.h);
  long status = 0;
  curl_easy_getinfo(c.h, CURLINFO_RESPONSE_CODE, &status);
  // Without a status or a complete final header block there is no reply. The failure then carries
  // curl's text, its error buffer and any pin refusal.
  if (status <= 0 || !headers_done.second) return std::unexpected(failure_of(rc, errbuf, *client.tofu));
  HttpReply reply{static_cast<std::uint16_t>(status), std::move(sink.body), sink.over};
  if (rc != CURLE_OK) reply.body.clear();  // a reply whose body could not be read counts as empty
  return reply;
}

std::expected<Json, ApiError> api_reply_result(const HttpReply& reply) {
  // This is checked first: an over-limit reply is an error even with a 2xx status. A body cleared
  // by https_request after a write error still keeps this flag.
  if (reply.body_over_limit) return std::unexpected(ApiError{"", std::string(kReplyTooLargeText), reply.status});
  // A valid body is read where it is; only a broken one is copied to repair it.
  const bool valid = mesh0::utf8_valid(reply.body);
  const std::string repaired = valid ? std::string() : mesh0::utf8_lossy(reply.body);
  const std::string_view text = valid ? std::string_view(reply.body) : std::string_view(repaired);
  auto parsed = json_parse_bounded(text);
  // A body that is not JSON becomes {"message": text}, so its text can still serve as the error
  // message.
  Json value = parsed ? std::move(*parsed) : Json{{"message", text}};
  const bool ok_status = reply.status >= 200 && reply.status <= 299;
  // A 2xx reply whose "success" is false still counts as a failure.
  const bool says_failed = value.is_object() && value.contains("success") && value["success"] == false;
  if (ok_status && !says_failed) return value;
  ApiError error{"", "主控返回错误", reply.status};
  // The code comes only from error.code. The message comes from error.message, else the top-level
  // message, else the generic text. Example: status 400 with {"error":{"code":"x"},"message":"m"}
  // gives code "x" and message "m".
  const Json* nested = value.is_object() && value.contains("error") ? &value["error"] : nullptr;
  if (const Json* code = nested ? string_member(*nested, "code") : nullptr) error.code = code->get<std::string>();
  if (const Json* m = nested ? string_member(*nested, "message") : nullptr) error.message = m->get<std::string>();
  else if (const Json* own = string_member(value, "message")) error.message = own->get<std::string>();
  return std::unexpected(std::move(error));
}

std::expected<Json, ApiError> api_post(const ApiClient& client, std::string_view path,
                                       std::optional<std::int64_t> device_id, const Json& body) {
  // An unpinned Tofu accepts any certificate, so posting requires a pin.
  if (!client.tofu || !client.tofu->pin) return std::unexpected(network_error(kUnpinnedPost));
  // The empty "Expect:" line removes the Expect: 100-continue header that curl can add to POST
  // bodies.
  std::vector<std::string> headers = {"Content-Type: application/json", "Expect:"};
  if (device_id) headers.push_back(fmt::format("{}: {}", kDeviceHeader, *device_id));
  std::string url = fmt::format("{}{}{}", client.base_url, kApiPathPrefix, path);
  auto reply = https_request(client, "POST", url, headers, json_compact(body));
  if (!reply) return std::unexpected(network_error(error_chain_text(reply.error())));
  return api_reply_result(*reply);
}

std::expected<std::string, std::string> probe_cert_fingerprint(std::string_view server_url) {
  auto client = api_client_new(server_url, "");
  if (!client) return std::unexpected(client.error());
  // The certificate is all we came for: the first byte of any body ends the transfer.
  auto reply = https_request(*client, "GET", client->base_url + std::string(kProbePath), {}, {}, 0);
  if (!reply) return std::unexpected(fmt::format("连不上主控:{}", error_chain_text(reply.error())));
  // Even when the zero-byte body limit ends the transfer early, the handshake has already recorded
  // the fingerprint.
  auto seen = take_seen_fingerprint(*client);
  if (!seen) return std::unexpected(std::string("TLS 握手没拿到证书指纹"));
  return *seen;
}

std::optional<std::string> take_seen_fingerprint(const ApiClient& client) {
  std::lock_guard lock(client.tofu->mu);
  if (!client.tofu->seen) return std::nullopt;
  return fingerprint_hex(*client.tofu->seen);
}

// Joins the description and the distinct non-empty causes with ":". Example: "A" with causes {"",
// "B", "A"} gives "A:B".
std::string error_chain_text(const TransportFailure& failure) {
  std::vector<std::string> parts{failure.description};
  for (const auto& cause : failure.causes)
    if (!cause.empty() && std::find(parts.begin(), parts.end(), cause) == parts.end()) parts.push_back(cause);
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? ":" : "") + parts[i];
  return out;
}

}  // namespace qf::client
