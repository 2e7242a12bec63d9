#pragma once
// The operations of a logged-in device: the exits list, connect, disconnect
// and logout, the text of a failed device call with the rule for a revoked
// device, and the routes of the last connection.
//
// Each operation works on the State its caller loaded and saves that copy.

#include "client/core/api_client.hpp"
#include "client/core/records.hpp"
#include "client/files/state.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qf::client {

struct ConnectOutcome {
  ConnectParams params;               // as read, "ext" moved out of the state's last_params
  std::filesystem::path config_path;  // client.toml just written
};

struct LastRoutes {
  std::vector<std::string> routes;                               // company subnets, CIDR
  std::optional<std::pair<std::uint32_t, std::uint8_t>> tunnel;  // address (host order), prefix length
  bool operator==(const LastRoutes&) const = default;
};

// Consecutive device calls refused as "device_revoked", process-wide: the
// second in a row clears the stored login.
std::uint32_t device_revoked_strikes();
// Back to 0: a successful login (a new device carries no old strike); tests.
void device_revoked_strikes_reset();

std::expected<ExitList, std::string> client_exits(const State& state);
// Saves the reply in state.json and writes client.toml. On success the
// reply's "ext" has moved to the outcome's parameters: the caller's
// last_params then holds it as null, the saved file whole.
std::expected<ConnectOutcome, std::string> client_connect(State& state, std::int32_t member_id);
std::expected<void, std::string> client_disconnect(State& state);
std::expected<void, std::string> client_logout(State& state);

// The text of a failed device call made as `caller`; counts revocations and
// clears the stored login at the second one in a row, both only while the
// stored device (id and token) is still the caller's.
std::string device_error_text(const ApiError& error, const State& caller);

// The end of every device call made as `caller`: a failure becomes its
// device_error_text, a success resets the revocation count.
std::expected<Json, std::string> device_outcome(std::expected<Json, ApiError> reply, const State& caller);

// One device call in the common frame: pinned client, the call keyed by the
// device token, then device_outcome.
std::expected<Json, std::string> device_request(const State& state, std::string_view path, const Json& body);

// The routes and tunnel address of the stored connect reply.
LastRoutes last_routes(const State& state);

}  // namespace qf::client
