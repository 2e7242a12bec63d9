#pragma once
// Hot reload of the node configuration: the file stamp check, the structural
// fields that cannot change in place, and the in-place update of one peer.
// The engine applies the resulting actions to its tables.

#include "mesh0/config/node_config.hpp"
#include "mesh0/base/engine_clock.hpp"
#include "mesh0/engine/engine_peer.hpp"
#include "mesh0/engine/engine_peer_parse.hpp"
#include "platform/file_stamp.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qf::mesh0 {

inline constexpr std::uint64_t kReloadCheckMs = 2000;

// Modification time and size of the configuration file.
using ReloadStamp = platform::FileStamp;

std::optional<ReloadStamp> reload_stamp_read(const std::filesystem::path& path);

enum class ReloadGate { Skip, Recorded, Reload };
// Skip when the file cannot be looked at or did not change; the first
// successful look only records the stamp.
ReloadGate reload_gate(std::optional<ReloadStamp>& stored, const std::optional<ReloadStamp>& now);

// The first differing structural field as "label: old → new", or none.
std::optional<std::string> config_structural_diff(const ConfigSnapshot& old_s, const ConfigSnapshot& new_s);
std::string reload_exit_message(const std::string& diff);

// One peer entry of the new file, checked.
struct ReloadPeer {
  std::int64_t node_id = 0;
  ParsedPeer parsed;
  std::vector<std::uint32_t> mapped;
  std::optional<std::int64_t> relay_via, relay_hint;
  bool relay_force = false;
  bool client = false;
};

// Every entry through the peer checks, in file order; the first error text.
std::expected<std::vector<ReloadPeer>, std::string> reload_peers_parse(const NodeConfig& cfg);

// What changed for one existing peer and what the engine still has to do.
struct PeerUpdate {
  bool changed = false;
  bool key_changed = false;                              // drop its sessions
  bool pair_changed = false;                             // learn the new first candidate
  std::optional<std::uint32_t> old_vtep;                 // move the route
  std::optional<std::vector<std::uint32_t>> old_mapped;  // move the mapped routes
  // Set when a new endpoint cleared the failure counters: the values before.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> failures_reset;  // direct, handshake
};

PeerUpdate reload_peer_update(PeerState& p, const ReloadPeer& n, std::uint32_t pmtu_start_value, Instant now);

// A fresh peer record for an added peer.
PeerState reload_peer_new(const ReloadPeer& n, std::uint32_t local_index, std::uint32_t pmtu_start_value);

// "[a, b, c]"
std::string reload_id_list(const std::vector<std::int64_t>& ids);

}  // namespace qf::mesh0
