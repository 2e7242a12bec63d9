/*
 * Logs this device in to a controller and provides the shared helpers for error texts, server
 * addresses, device names and pinned clients. client_login runs in a fixed order: load state,
 * normalise the URL, choose the certificate pin, run the SRP exchange, load or create the mesh
 * key, register the device, wipe the secrets, check the reply, fill and save the state, and reset
 * the revocation count. Any failure after registration succeeded calls unregister_orphan, so the
 * controller does not keep a device this client never stored.
 */
#include "client/ops/login.hpp"

#include "client/core/envelope.hpp"
#include "client/core/srp.hpp"
#include "client/ops/device_ops.hpp"
#include "client/ops/mesh_key.hpp"
#include "client/files/state_dir.hpp"
#include "mesh0/base/text.hpp"
#include "mesh0/crypto/secret.hpp"
#include "platform/placed_file.hpp"

#include <cstdlib>
#include <fmt/format.h>

namespace qf::client {
namespace {

constexpr std::string_view kNotLoggedIn = "还没登录:先 qfc login --server https://主控地址 --user 用户名";

// Only ASCII A to Z are lowered; other bytes, including UTF-8, are left as they are.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Where the port separator of an authority is, if it has one.
std::optional<std::size_t> port_separator(std::string_view authority) {
  // The last colon is the candidate. For "[::1]:8443" it sits after the "]" and is accepted; for
  // "[::1]" a "]" follows it, so there is no port.
  std::size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  if (authority.find(']', colon) != std::string_view::npos) return std::nullopt;  // inside [v6]
  std::string_view before = authority.substr(0, colon);
  // A "]" that is not directly before the colon, as in "[::1]x:80", means the colon is not a port
  // separator.
  if (before.find(']') != std::string_view::npos && !before.ends_with(']')) return std::nullopt;
  return colon;
}

// Returns a pointer into v that is valid as long as v lives, or null when v is not an object or
// the member is missing or not a string.
const Json* string_member(const Json& v, const char* name) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(name);
  return it != v.end() && it->is_string() ? &*it : nullptr;
}

// A signed 32-bit id from the registration reply: missing or not an integer
// reads as 0; an integer outside 32 bits is refused rather than wrapped.
std::expected<std::int32_t, std::string> reply_id(const Json& reply, const char* name) {
  auto it = reply.find(name);
  if (it == reply.end() || !it->is_number_integer()) return 0;
  // Both signs are checked against the 32-bit range, so 4294967296 is refused while -5 and 7 are
  // accepted.
  bool fits = it->is_number_unsigned() ? it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT32_MAX)
                                       : it->get<std::int64_t>() >= INT32_MIN && it->get<std::int64_t>() <= INT32_MAX;
  if (!fits) return std::unexpected(fmt::format("主控回的 {} 超出 32 位范围:{}", name, it->dump()));
  return static_cast<std::int32_t>(it->get<std::int64_t>());
}

// The device id of a registration reply as the controller sent it, also
// outside 32 bits; nothing when it is not an integer of signed 64 bits.
std::optional<std::int64_t> reply_id_wide(const Json& reply) {
  auto it = reply.find("device_id");
  if (it == reply.end() || !it->is_number_integer()) return std::nullopt;
  // An unsigned value above INT64_MAX cannot be named in a logout call, so it gives nothing.
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return it->get<std::int64_t>();
}

// A login that fails after the device was registered unregisters it again
// (its logout call, as far as the reply names the device), so that no retry
// leaves a device behind that this client does not know. The login's own
// failure, `why`, is what the user is told.
std::string unregister_orphan(const ApiClient& client, const Json& reply, std::string why) {
  const Json* token = string_member(reply, "device_token");
  auto id = reply_id_wide(reply);
  // The logout is attempted only when the reply has both a string token and a usable id, and its
  // result is discarded.
  if (token != nullptr && id) (void)device_call(client, "logout", *id, token->get<std::string>(), Json::object());
  return why;
}

// The pin for this login (steps: reuse, probe, compare or confirm).
std::expected<std::string, std::string> choose_pin(const LoginRequest& rq, const State& state, const std::string& url) {
  const bool same = url == state.server;
  // The stored pin is reused without any network probe only for the same normalised URL, with no
  // request to trust a new certificate, and only when a pin is stored; a given --fingerprint is
  // not checked on this path.
  if (same && !rq.trust_new_cert && !state.cert_fp.empty()) return state.cert_fp;
  auto seen = probe_cert_fingerprint(url);
  if (!seen) return std::unexpected(seen.error());
  if (rq.fingerprint) {
    // The given fingerprint is trimmed and ASCII-lowered, then compared exactly with the probed
    // one.
    std::string given = ascii_lower(mesh0::trim(*rq.fingerprint));
    if (given == *seen) return *seen;
    return std::unexpected(
        fmt::format("主控证书指纹不符:管理员给的是 {},实际连到的是 {} —— 可能连错了地址,或有人在中间", given, *seen));
  }
  // Reached for the same server only when a new certificate is to be trusted, so the user sees the
  // earlier pin next to the new one.
  std::string note = same && !state.cert_fp.empty() ? fmt::format("(之前记录的是 {})", state.cert_fp) : "";
  // The confirm callback may be absent; when it is absent or declines, the error text gives the
  // fingerprint to retry with.
  if (rq.confirm && rq.confirm(*seen + note)) return *seen;
  return std::unexpected(
      fmt::format("首次连接主控 {},证书指纹 sha256 = {}{}\n请向管理员核对后用 --fingerprint {} 重试(或交互确认)", url,
                  *seen, note, *seen));
}

struct SrpOutcome {
  std::string sid;
  std::string key_hex;  // registration key
};

// login/start, the proof, login/verify and the check of the controller's
// own proof.
std::expected<SrpOutcome, std::string> srp_login(const ApiClient& client, const LoginRequest& rq) {
  // The order is fixed: the multiplier and ephemeral pair first, then login/start with A, then the
  // proof from salt and B, then login/verify, and last the check of the controller's proof against
  // A, the client proof and S.
  Bn k = srp_multiplier();
  SrpEphemeral eph = srp_client_ephemeral();
  auto start = login_start(client, rq.user, srp_public_hex(eph.A.get()));
  if (!start) return std::unexpected(api_error_text(start.error()));
  const Json* sid = string_member(*start, "sid");
  if (!sid) return std::unexpected(std::string("主控没回 sid"));
  const Json* salt = string_member(*start, "salt");
  if (!salt) return std::unexpected(std::string("主控没回 salt"));
  const Json* b_pub = string_member(*start, "b_pub");
  if (!b_pub) return std::unexpected(std::string("主控没回 B"));
  auto proof = srp_client_proof(k.get(), rq.user, rq.password, salt->get<std::string>(), b_pub->get<std::string>(),
                                eph.a.get(), eph.A.get());
  if (!proof) return std::unexpected(proof.error());
  std::optional<std::string_view> totp;
  if (rq.totp) totp = *rq.totp;
  auto verify = login_verify(client, sid->get<std::string>(), proof->proof_hex, totp);
  // login_error_text is used here so that a need_2fa refusal comes back as the hint to add --totp.
  if (!verify) return std::unexpected(login_error_text(verify.error()));
  const Json* server_proof = string_member(*verify, "server_proof");
  if (!server_proof) return std::unexpected(std::string("主控没回 server_proof"));
  if (!srp_verify_server_proof(eph.A.get(), proof->proof_hex, proof->S.get(), server_proof->get<std::string>()))
    return std::unexpected(std::string("主控的 SRP 应答校验失败(M2 不对):不是真正的主控,或链路被篡改"));
  // The registration key is derived from the shared secret S, so it exists only after the
  // controller's proof has checked out.
  return SrpOutcome{sid->get<std::string>(), srp_session_key_hex(proof->S.get())};
}

// Fills the state from the registration reply.
std::expected<void, std::string> take_registration(State& state, const Json& reply, const LoginRequest& rq,
                                                   const std::string& token) {
  // Both ids are checked before any field is assigned, so a refused id leaves the state untouched.
  auto device_id = reply_id(reply, "device_id");
  if (!device_id) return std::unexpected(device_id.error());
  auto wire_node_id = reply_id(reply, "wire_node_id");
  if (!wire_node_id) return std::unexpected(wire_node_id.error());
  const Json* username = string_member(reply, "username");
  const Json* tunnel_ip = string_member(reply, "tunnel_ip");
  // Missing members fall back: username to the name typed at login, tunnel_ip to empty.
  state.username = username ? username->get<std::string>() : rq.user;
  state.device_id = *device_id;
  state.wire_node_id = *wire_node_id;
  state.device_token = token;
  state.tunnel_ip = tunnel_ip ? tunnel_ip->get<std::string>() : std::string();
  return {};
}

}  // namespace

std::string api_error_text(const ApiError& e) {
  // The message followed by the HTTP status and the error code, so one line carries everything the
  // controller returned.
  return fmt::format("{}(HTTP {} / {})", e.message, e.http_status, e.code);
}

std::string login_error_text(const ApiError& e) {
  if (e.code == "need_2fa") return "该账号开了两步验证:请加 --totp <6 位动态口令> 再登录";
  return api_error_text(e);
}

std::expected<std::string, std::string> server_url_normalize(std::string_view text) {
  std::string_view s = mesh0::trim(text);
  while (s.ends_with('/')) s.remove_suffix(1);
  constexpr std::string_view kLower = "https://", kUpper = "HTTPS://";
  if (!s.starts_with(kLower) && !s.starts_with(kUpper))
    return std::unexpected(std::string("主控地址必须是 https://… 开头"));
  std::string_view rest = s.substr(kLower.size());
  std::string_view authority = rest.substr(0, rest.find('/'));
  std::string_view host = authority;
  std::optional<std::uint32_t> port;
  if (auto sep = port_separator(authority)) {
    host = authority.substr(0, *sep);
    // The port is read only up to 65535. When decimal_parse returns nothing, no port is appended
    // to the result.
    port = mesh0::decimal_parse(authority.substr(*sep + 1), UINT16_MAX);
  }
  if (host.empty()) return std::unexpected(std::string("主控地址缺少主机名"));
  std::string url = "https://" + ascii_lower(host);
  if (port && *port != 443) url += fmt::format(":{}", *port);
  return url;
}

std::string device_name_from(const DeviceNameSources& src) {
  auto set = [](const std::optional<std::string>& v) { return v && !mesh0::trim(*v).empty(); };
  std::string name = "device";
  auto computer = src.env("COMPUTERNAME");
  auto hostname_env = src.env("HOSTNAME");
  std::string from_file;
  if (auto bytes = platform::file_read_all(src.hostname_file)) {
    std::string text(bytes->begin(), bytes->end());
    if (mesh0::utf8_valid(text)) from_file = std::string(mesh0::trim(text));
  }
  // COMPUTERNAME wins when it is not blank, used untrimmed. Next comes the hostname file, which
  // must be valid UTF-8, non-empty and is used trimmed. HOSTNAME comes after that, and "device" is
  // the last fallback.
  if (set(computer)) name = *computer;
  else if (!from_file.empty()) name = from_file;
  else if (set(hostname_env)) name = *hostname_env;
  // A trailing ".local" is cut, so "mac.local" becomes "mac" before the platform text is added in
  // parentheses.
  if (name.size() >= 6 && name.ends_with(".local")) name.resize(name.size() - 6);
  return fmt::format("{} ({})", name, kPlatformText);
}

std::string device_name_default() { return device_name_from({process_env, "/etc/hostname"}); }

std::expected<ApiClient, std::string> pinned_client(const State& state) {
  // Server, token and pin must all be stored; the client is then bound to the stored fingerprint.
  if (state.server.empty() || state.device_token.empty()) return std::unexpected(std::string(kNotLoggedIn));
  if (state.cert_fp.empty()) return std::unexpected(std::string("状态文件里没有主控证书指纹,请重新 qfc login"));
  return api_client_new(state.server, state.cert_fp);
}

std::expected<State, std::string> client_login(const LoginRequest& rq) {
  StateDirOperation operation;  // the load, the key and the save in one directory
  auto loaded = state_load();
  if (!loaded) return std::unexpected(loaded.error());
  State state = std::move(*loaded);
  auto url = server_url_normalize(rq.server);
  if (!url) return std::unexpected(url.error());
  auto pin = choose_pin(rq, state, *url);
  if (!pin) return std::unexpected(pin.error());
  auto client = api_client_new(*url, *pin);
  if (!client) return std::unexpected(client.error());
  auto srp = srp_login(*client, rq);
  if (!srp) return std::unexpected(srp.error());
  // The key is loaded or created after the SRP exchange succeeded, because registration needs its
  // public half.
  auto key = mesh_key_load_or_create();
  if (!key) return std::unexpected(key.error());
  auto reply = register_device(*client, srp->sid, srp->key_hex, rq.device_name, kPlatformText, key->public_key);
  // Both secrets are wiped right after the register call, whether it succeeded or not, so no
  // return below can leave them in memory.
  mesh0::secure_wipe(key->private_key.data(), key->private_key.size());
  mesh0::secure_wipe(srp->key_hex.data(), srp->key_hex.size());
  if (!reply) return std::unexpected(api_error_text(reply.error()));
  const Json* token = string_member(*reply, "device_token");
  if (!token) return std::unexpected(std::string("主控没回设备 token"));
  // An empty token is none: every later device call would say "not logged in".
  if (token->get_ref<const std::string&>().empty())
    return std::unexpected(unregister_orphan(*client, *reply, "主控没回设备 token"));
  // The server and pin are written into the state only after a non-empty token has arrived.
  state.server = *url;
  state.cert_fp = *pin;
  if (auto taken = take_registration(state, *reply, rq, token->get<std::string>()); !taken)
    return std::unexpected(unregister_orphan(*client, *reply, taken.error()));
  state.public_key = key->public_key;
  state.device_name = rq.device_name;
  // A save failure also unregisters, because a device whose token was not stored could never be
  // used or logged out by this client.
  if (auto saved = state_save(state); !saved) return std::unexpected(unregister_orphan(*client, *reply, saved.error()));
  // A new device starts with no revocation strikes from the old one.
  device_revoked_strikes_reset();
  return state;
}

}  // namespace qf::client
