#pragma once
// The controller's HTTPS JSON client with certificate pinning.
//
// Trust comes from the SHA-256 fingerprint of the controller's end-entity
// certificate, not from certificate authorities. The check runs inside the
// TLS handshake, so a wrong certificate stops the connection before any
// request leaves. Every request gets a fresh connection and a full handshake
// (no session resumption: a resumed session shows no certificate).

#include "client/core/json_text.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qf::client {

inline constexpr std::string_view kApiPathPrefix = "/api/mesh-client/v1/";
inline constexpr std::string_view kProbePath = "/api/license/info";
inline constexpr std::string_view kUserAgent = "qfc/0.1.0";
inline constexpr std::string_view kDeviceHeader = "x-qf-device";
inline constexpr std::chrono::milliseconds kRequestTimeout{20000};
// The most of a reply body a call keeps; a longer body stops the transfer.
inline constexpr std::size_t kReplyBodyLimit = std::size_t(16) << 20;
inline constexpr std::string_view kReplyTooLargeText = "主控回复超过 16 MiB 上限(16777216 字节),已停止读取并丢弃";

// The failure of one controller call.
struct ApiError {
  std::string code;  // the controller's code; "network" without a reply; "crypto" for envelopes
  std::string message;
  std::uint16_t http_status = 0;  // 0 when no reply arrived

  bool operator==(const ApiError&) const = default;
};

// "{message}(HTTP {status} / {code})"
std::string api_error_shown(const ApiError& error);

using Fingerprint = std::array<std::uint8_t, 32>;

// The certificate verifier of one client: records every end-entity
// certificate it is shown and, when pinned, accepts only the pinned one.
struct Tofu {
  std::optional<Fingerprint> pin;

  mutable std::mutex mu;
  std::optional<Fingerprint> seen;  // last certificate presented
  std::string refusal;              // why the last handshake was refused
};

// "Tofu { pin: Some(<hex>)|None, seen: Some(<hex>)|None }"
std::string tofu_debug_text(const Tofu& tofu);

// The certificate check proper: records `presented` in `seen`, then compares
// it with the pin. Error: the ready-to-show refusal naming both fingerprints.
std::expected<void, std::string> tofu_verify_cert(Tofu& tofu, const Fingerprint& presented);

// SHA-256 over the DER bytes of a certificate.
Fingerprint cert_fingerprint(std::span<const std::uint8_t> der);

struct ApiClient {
  std::string base_url;  // trimmed, never ends in "/"
  std::shared_ptr<Tofu> tofu;
  std::chrono::milliseconds timeout = kRequestTimeout;
};

// Checks and trims the server URL; parses the pin (hex, empty for none).
std::expected<ApiClient, std::string> api_client_new(std::string_view server_url, std::string_view pin_hex);

// One POST of `body` (written compactly with sorted keys) to
// base_url + "/api/mesh-client/v1/" + path. A pinned client is required.
// A reply body longer than kReplyBodyLimit is not read to its end. The
// device id is a stored 32-bit one; only the unregistering of a device whose
// registration failed names one outside that range.
std::expected<Json, ApiError> api_post(const ApiClient& client, std::string_view path,
                                       std::optional<std::int64_t> device_id, const Json& body);

// Completes one TLS handshake with an unpinned client and returns the
// controller certificate's fingerprint as 64 lowercase hex digits. The
// server is not trusted yet: its reply is discarded unread.
std::expected<std::string, std::string> probe_cert_fingerprint(std::string_view server_url);

// The fingerprint recorded by the last handshake, as 64 lowercase hex digits.
std::optional<std::string> take_seen_fingerprint(const ApiClient& client);

// A transport failure: its own description, then its chain of causes.
struct TransportFailure {
  std::string description;
  std::vector<std::string> causes;
};

// The description and every distinct, non-empty cause, joined by ":".
std::string error_chain_text(const TransportFailure& failure);

// A raw HTTP reply: the status and the body text.
struct HttpReply {
  std::uint16_t status = 0;
  std::string body;
  bool body_over_limit = false;  // the body was longer than the limit: reading stopped, `body` is empty
};

// The transport under api_post and the probe (exposed for tests). At most
// `body_limit` bytes of the body are kept; at the first byte beyond them the
// transfer stops (a limit of 0 reads no body at all). A transfer that fails
// before the headers of a final reply have all arrived (after a lone status
// line, or only "100 Continue" replies) is a TransportFailure; one that fails
// while reading the body is a reply with an empty body.
std::expected<HttpReply, TransportFailure> https_request(const ApiClient& client, std::string_view method,
                                                         const std::string& url,
                                                         const std::vector<std::string>& headers,
                                                         const std::string& body,
                                                         std::size_t body_limit = kReplyBodyLimit);

// Turns a reply into the call's result (status, body -> JSON or ApiError). A
// body over the limit fails with kReplyTooLargeText, no code and the status.
std::expected<Json, ApiError> api_reply_result(const HttpReply& reply);

}  // namespace qf::client
