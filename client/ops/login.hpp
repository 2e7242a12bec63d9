#pragma once
// Logging in: the controller's address, the certificate pin, the SRP-6a
// password proof, the device key and the device registration, stored in
// state.json. Also the pinned client every later device call starts with and
// the texts of failed controller calls.

#include "client/core/api_client.hpp"
#include "client/files/state.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qf::client {

// The platform name sent at registration and closing the default device name.
inline constexpr std::string_view kPlatformText = "windows";

struct LoginRequest {
  std::string server;  // as typed
  std::string user;
  std::string password;  // never stored
  std::string device_name;
  std::optional<std::string> totp;
  std::optional<std::string> fingerprint;                  // given by an administrator or confirmed
  std::function<bool(const std::string& prompt)> confirm;  // asked once when no fingerprint is given
  bool trust_new_cert = false;                             // do not reuse the pin stored for this controller
};

// The saved State, or the first failure's text.
std::expected<State, std::string> client_login(const LoginRequest& request);

// "https://" + lower-cased host [+ ":" port unless 443].
std::expected<std::string, std::string> server_url_normalize(std::string_view text);

struct DeviceNameSources {
  std::function<std::optional<std::string>(std::string_view)> env;  // unset: nullopt
  std::filesystem::path hostname_file = "/etc/hostname";
};

// "<name> (windows)": COMPUTERNAME, /etc/hostname, HOSTNAME or "device",
// without a final ".local".
std::string device_name_from(const DeviceNameSources& sources);
std::string device_name_default();

// A client pinned to the stored fingerprint; fails when not logged in.
std::expected<ApiClient, std::string> pinned_client(const State& state);

// "{message}(HTTP {status} / {code})"
std::string api_error_text(const ApiError& error);

// The two-step text for "need_2fa", else api_error_text.
std::string login_error_text(const ApiError& error);

}  // namespace qf::client
