#pragma once
// client.toml: the node configuration the tunnel starts the mesh engine
// with, rendered from the controller's connect reply and rewritten whole at
// every connect.

#include "client/core/records.hpp"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace qf::client {

inline constexpr std::string_view kClientTomlFileName = "client.toml";
inline constexpr std::string_view kClientTomlHeader = "# 由 qfc connect 生成;每次连接会整体覆盖。";

// A TOML basic string: backslash and double quote escaped, and the control
// characters TOML does not allow raw (all but tab) as escapes.
std::string toml_quote(std::string_view text);

// The configuration text for `params`, naming `key_path` as the private key
// file. Every text from the reply goes through toml_quote.
std::string client_toml_render(const ConnectParams& params, std::string_view key_path);

// Writes state_dir() / "client.toml" whole; returns its path.
std::expected<std::filesystem::path, std::string> client_toml_write(std::string_view text);

}  // namespace qf::client
