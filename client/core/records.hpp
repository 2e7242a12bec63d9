#pragma once
// Records the controller sends, their readers, and the answers that wrap them.
// Every reader takes a parsed JSON value and returns the record or the text
// of the first failure (see record_reader.hpp for the rule set).

#include "client/core/record_reader.hpp"

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace qf::client {

struct MapEntry {
  std::int32_t id = 0;
  std::string mesh_addr;
  std::string lan_addr;
  std::int32_t prefix_len = 32;
  std::uint32_t addr_count = 0;
  std::string note;
  std::string expires_at;
  std::int64_t remaining_secs = 0;

  static constexpr std::string_view kRecordName = "MapEntry";
  static std::span<const FieldSpec<MapEntry>> fields();
  bool operator==(const MapEntry&) const = default;
};

struct GatewayParams {
  std::int32_t member_id = 0;
  std::int32_t node_id = 0;
  std::string node_name;
  std::int32_t wire_node_id = 0;
  std::string public_key;
  std::string endpoint;
  std::string endpoint_v6;
  std::string vtep_ip;

  static constexpr std::string_view kRecordName = "GatewayParams";
  static std::span<const FieldSpec<GatewayParams>> fields();
  bool operator==(const GatewayParams&) const = default;
};

struct ConnectParams {
  std::int32_t device_id = 0;
  std::int32_t wire_node_id = 0;
  std::string tunnel_ip;
  std::uint8_t vtep_prefix_len = 0;
  std::int32_t mtu = 0;
  std::string obfs;
  std::string quic;
  std::int32_t keepalive = 0;
  GatewayParams gateway;
  std::vector<std::string> routes;
  std::vector<std::string> dns;
  bool full_tunnel = false;
  std::uint64_t gateway_ready_hint_secs = 0;
  std::vector<MapEntry> maps;
  std::string dial_family;
  bool compress = false;
  bool batch_io = false;
  Json ext;  // kept as received, null when absent

  static constexpr std::string_view kRecordName = "ConnectParams";
  static std::span<const FieldSpec<ConnectParams>> fields();
};

struct ExitInfo {
  std::int32_t member_id = 0;
  std::int32_t node_id = 0;
  std::string node_name;
  std::string network_name;
  std::int32_t vni = 0;
  std::string subnet;
  std::string endpoint;
  std::string endpoint_v6;
  bool is_egress = false;
  bool online = false;

  static constexpr std::string_view kRecordName = "ExitInfo";
  static std::span<const FieldSpec<ExitInfo>> fields();
  bool operator==(const ExitInfo&) const = default;
};

// The envelope: three standard padded Base64 texts.
struct EncryptedMessage {
  std::string nonce;
  std::string ciphertext;
  std::string tag;

  static constexpr std::string_view kRecordName = "EncryptedMessage";
  static std::span<const FieldSpec<EncryptedMessage>> fields();
  bool operator==(const EncryptedMessage&) const = default;
};

std::expected<ConnectParams, std::string> connect_params_from_json(const Json& value);
std::expected<GatewayParams, std::string> gateway_params_from_json(const Json& value);
std::expected<ExitInfo, std::string> exit_info_from_json(const Json& value);
std::expected<std::vector<ExitInfo>, std::string> exit_infos_from_json(const Json& array);
std::expected<MapEntry, std::string> map_entry_from_json(const Json& value);
std::expected<std::vector<MapEntry>, std::string> map_entries_from_json(const Json& array);
std::expected<EncryptedMessage, std::string> encrypted_message_from_json(const Json& value);

// {"ciphertext": …, "nonce": …, "tag": …}
Json encrypted_message_to_json(const EncryptedMessage& message);

// JSON objects with the records' own keys and value types.
Json exit_info_to_json(const ExitInfo& exit);
Json map_entry_to_json(const MapEntry& entry);

// The "exits" answer.
struct ExitList {
  std::vector<ExitInfo> exits;
  std::int32_t current_member_id = 0;  // 0: no current connection
};

// The "maps/list" answer.
struct MapList {
  bool allowed = true;
  std::vector<MapEntry> maps;
};

// Errors are the record readers' texts; callers put their own prefix first.
std::expected<ExitList, std::string> exit_list_from_answer(const Json& answer);
std::expected<MapList, std::string> map_list_from_answer(const Json& answer);
// The member "map" of a "maps/add" answer (absent reads as null and fails).
std::expected<MapEntry, std::string> map_add_answer_entry(const Json& answer);

}  // namespace qf::client
