#pragma once
// The login state record and its file state.json in the state directory.
// Every operation loads it, changes its copy and saves it whole; the last
// save wins.

#include "client/core/record_reader.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qf::client {

struct State {
  std::string server;   // normalised controller URL
  std::string cert_fp;  // pinned certificate fingerprint, 64 lower-case hex digits
  std::string username;
  std::int32_t device_id = 0;
  std::string device_token;  // empty: not registered
  std::int32_t wire_node_id = 0;
  std::string tunnel_ip;
  std::string public_key;
  std::string device_name;
  std::int32_t last_member_id = 0;  // exit of the last connect, 0 after a disconnect
  Json last_params;                 // the last connect reply as received; null when none

  static constexpr std::string_view kRecordName = "State";
  static std::span<const FieldSpec<State>> fields();
  bool operator==(const State&) const = default;
};

inline constexpr std::string_view kStateFileName = "state.json";
// The largest state.json that is read, and so written; far beyond any real one.
inline constexpr std::uint64_t kStateFileLimit = 16u << 20;

// state_dir() / "state.json"
std::filesystem::path state_path();

// The field a member name stands for (file order), nullopt for other names.
std::optional<std::size_t> state_field_index(std::string_view name);

// Reads the file's bytes: an object (or an array in field order) with
// `server` required; other members take their empty values.
std::expected<State, std::string> state_from_slice(std::string_view bytes);

// The file's text: pretty, members in field order, objects inside
// `last_params` with sorted members, no final line feed.
std::string state_to_text(const State& state);

// The file's text while it is at most `limit` bytes (empty beyond), and its
// whole size, counted without keeping what passes the limit.
struct StateText {
  std::string text;
  std::uint64_t size = 0;
};
StateText state_text_within(const State& state, std::uint64_t limit);

// A missing file (or directory) gives the empty State.
std::expected<State, std::string> state_load();

// A text beyond kStateFileLimit is not written (the old file stays).
std::expected<void, std::string> state_save(const State& state);

// Forgets the device: its ids, token, tunnel address and last connection.
// The controller, pin, user name, key and device name stay.
void state_clear_device(State& state);

}  // namespace qf::client
