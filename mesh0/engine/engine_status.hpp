#pragma once
// The status file mesh0.json: a JSON object with sorted keys, published every
// 5 seconds by the run loop through a fresh temporary file and a rename.

#include "mesh0/engine/engine.hpp"

#include <nlohmann/json.hpp>

namespace qf::mesh0 {

// What one peers entry is built from.
struct StatusPeerRecord {
  const PeerState* peer = nullptr;
  std::optional<SockAddr> endpoint;    // the endpoint table's current address
  std::uint64_t endpoint_last_rx = 0;  // 0 without a record
  std::optional<std::int64_t> relay_proven;
  std::optional<std::int64_t> relay_effective;
  std::uint64_t now_ms = 0;
};

nlohmann::json status_peer_entry(const StatusPeerRecord& r);
nlohmann::json status_snapshot(const Engine& e, Instant now);

// Compact text: no spaces, keys in ascending byte order.
std::string status_serialise(const nlohmann::json& j);

// The status folder `dir`, opened the first time and kept: the status file
// and the learn reports are written through that handle only. A link
// standing at `dir` then is refused with one warning, and nothing is written
// by this `status` (null); a folder not there yet is tried again next time.
const platform::Folder* status_folder_ready(StatusFolder& status, const std::filesystem::path& dir);

// Writes mesh0.json (through mesh0.json.tmp) into the status folder `dir`
// (status_folder_ready); failures are dropped.
void status_file_write(StatusFolder& status, const std::filesystem::path& dir, const std::string& text);

}  // namespace qf::mesh0
