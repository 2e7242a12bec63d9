/*
 * Describes each controller record by a field table, reads it through the shared record rules, and
 * writes some records back as JSON objects. The tables are static, so the spans handed to the
 * reader stay valid for the whole program. Their order fixes the position each field takes when a
 * record arrives as an array. The answer readers pull lists and scalars out of a reply object.
 * Missing members are treated as empty or default, and a reader fails only when a present list or
 * a required entry does not read.
 */
#include "client/core/records.hpp"

#include <array>

namespace qf::client {
namespace {

constexpr auto kRequired = Presence::Required;
constexpr auto kOptional = Presence::Optional;

// A member looked up by name; null when `answer` is not an object or lacks it.
const Json& member_or_null(const Json& answer, const char* name) {
  // Static so the returned reference outlives the call, which gives callers a real null to test or
  // convert.
  static const Json kNull;
  if (!answer.is_object()) return kNull;
  auto it = answer.find(name);
  return it == answer.end() ? kNull : *it;
}

// A member that is present with the value null still counts as present.
bool has_member(const Json& answer, const char* name) { return answer.is_object() && answer.contains(name); }

}  // namespace

// Optional fields that are absent keep the member defaults, so a missing prefix_len reads as 32.
// In array form, elements follow this order, with id first and remaining_secs eighth.
std::span<const FieldSpec<MapEntry>> MapEntry::fields() {
  static constexpr std::array<FieldSpec<MapEntry>, 8> kFields = {{
      field<&MapEntry::id>("id", kRequired),
      field<&MapEntry::mesh_addr>("mesh_addr", kRequired),
      field<&MapEntry::lan_addr>("lan_addr", kRequired),
      field<&MapEntry::prefix_len>("prefix_len", kOptional),
      field<&MapEntry::addr_count>("addr_count", kOptional),
      field<&MapEntry::note>("note", kOptional),
      field<&MapEntry::expires_at>("expires_at", kOptional),
      field<&MapEntry::remaining_secs>("remaining_secs", kOptional),
  }};
  return kFields;
}

std::span<const FieldSpec<GatewayParams>> GatewayParams::fields() {
  // Only endpoint_v6 is optional; every other member must be present.
  static constexpr std::array<FieldSpec<GatewayParams>, 8> kFields = {{
      field<&GatewayParams::member_id>("member_id", kRequired),
      field<&GatewayParams::node_id>("node_id", kRequired),
      field<&GatewayParams::node_name>("node_name", kRequired),
      field<&GatewayParams::wire_node_id>("wire_node_id", kRequired),
      field<&GatewayParams::public_key>("public_key", kRequired),
      field<&GatewayParams::endpoint>("endpoint", kRequired),
      field<&GatewayParams::endpoint_v6>("endpoint_v6", kOptional),
      field<&GatewayParams::vtep_ip>("vtep_ip", kRequired),
  }};
  return kFields;
}

std::span<const FieldSpec<ConnectParams>> ConnectParams::fields() {
  // Table order defines the 18-element array form. The nested gateway and maps are read by their
  // own tables through json_convert, and ext is stored exactly as received with no checks.
  static constexpr std::array<FieldSpec<ConnectParams>, 18> kFields = {{
      field<&ConnectParams::device_id>("device_id", kRequired),
      field<&ConnectParams::wire_node_id>("wire_node_id", kRequired),
      field<&ConnectParams::tunnel_ip>("tunnel_ip", kRequired),
      field<&ConnectParams::vtep_prefix_len>("vtep_prefix_len", kRequired),
      field<&ConnectParams::mtu>("mtu", kRequired),
      field<&ConnectParams::obfs>("obfs", kOptional),
      field<&ConnectParams::quic>("quic", kOptional),
      field<&ConnectParams::keepalive>("keepalive", kRequired),
      field<&ConnectParams::gateway>("gateway", kRequired),
      field<&ConnectParams::routes>("routes", kOptional),
      field<&ConnectParams::dns>("dns", kOptional),
      field<&ConnectParams::full_tunnel>("full_tunnel", kOptional),
      field<&ConnectParams::gateway_ready_hint_secs>("gateway_ready_hint_secs", kOptional),
      field<&ConnectParams::maps>("maps", kOptional),
      field<&ConnectParams::dial_family>("dial_family", kOptional),
      field<&ConnectParams::compress>("compress", kOptional),
      field<&ConnectParams::batch_io>("batch_io", kOptional),
      field<&ConnectParams::ext>("ext", kOptional),
  }};
  return kFields;
}

std::span<const FieldSpec<ExitInfo>> ExitInfo::fields() {
  static constexpr std::array<FieldSpec<ExitInfo>, 10> kFields = {{
      field<&ExitInfo::member_id>("member_id", kRequired),
      field<&ExitInfo::node_id>("node_id", kRequired),
      field<&ExitInfo::node_name>("node_name", kRequired),
      field<&ExitInfo::network_name>("network_name", kRequired),
      field<&ExitInfo::vni>("vni", kRequired),
      field<&ExitInfo::subnet>("subnet", kRequired),
      field<&ExitInfo::endpoint>("endpoint", kRequired),
      field<&ExitInfo::endpoint_v6>("endpoint_v6", kOptional),
      field<&ExitInfo::is_egress>("is_egress", kOptional),
      field<&ExitInfo::online>("online", kOptional),
  }};
  return kFields;
}

std::span<const FieldSpec<EncryptedMessage>> EncryptedMessage::fields() {
  // All three members are required, and the reader checks only that each is a string, not its
  // Base64 form.
  static constexpr std::array<FieldSpec<EncryptedMessage>, 3> kFields = {{
      field<&EncryptedMessage::nonce>("nonce", kRequired),
      field<&EncryptedMessage::ciphertext>("ciphertext", kRequired),
      field<&EncryptedMessage::tag>("tag", kRequired),
  }};
  return kFields;
}

std::expected<ConnectParams, std::string> connect_params_from_json(const Json& v) {
  return read_record<ConnectParams>(v);
}
std::expected<GatewayParams, std::string> gateway_params_from_json(const Json& v) {
  return read_record<GatewayParams>(v);
}
std::expected<ExitInfo, std::string> exit_info_from_json(const Json& v) { return read_record<ExitInfo>(v); }
std::expected<MapEntry, std::string> map_entry_from_json(const Json& v) { return read_record<MapEntry>(v); }
std::expected<EncryptedMessage, std::string> encrypted_message_from_json(const Json& v) {
  return read_record<EncryptedMessage>(v);
}

// Fails when the value is not an array or when any element fails, reporting only the first failing
// element's message.
std::expected<std::vector<ExitInfo>, std::string> exit_infos_from_json(const Json& array) {
  return json_convert<std::vector<ExitInfo>>(array);
}

std::expected<std::vector<MapEntry>, std::string> map_entries_from_json(const Json& array) {
  return json_convert<std::vector<MapEntry>>(array);
}

Json encrypted_message_to_json(const EncryptedMessage& m) {
  // Key order here does not affect output, because the library keeps object keys sorted.
  return Json{{"nonce", m.nonce}, {"ciphertext", m.ciphertext}, {"tag", m.tag}};
}

Json exit_info_to_json(const ExitInfo& e) {
  // Every field is written, optional ones included, so the object holds all the keys the reader
  // requires.
  return Json{{"member_id", e.member_id},
              {"node_id", e.node_id},
              {"node_name", e.node_name},
              {"network_name", e.network_name},
              {"vni", e.vni},
              {"subnet", e.subnet},
              {"endpoint", e.endpoint},
              {"endpoint_v6", e.endpoint_v6},
              {"is_egress", e.is_egress},
              {"online", e.online}};
}

Json map_entry_to_json(const MapEntry& m) {
  return Json{{"id", m.id},
              {"mesh_addr", m.mesh_addr},
              {"lan_addr", m.lan_addr},
              {"prefix_len", m.prefix_len},
              {"addr_count", m.addr_count},
              {"note", m.note},
              {"expires_at", m.expires_at},
              {"remaining_secs", m.remaining_secs}};
}

std::expected<ExitList, std::string> exit_list_from_answer(const Json& answer) {
  ExitList list;
  // Absent exits give an empty list; an exits member that is present but null or not an array
  // gives the reader's error.
  if (has_member(answer, "exits")) {
    auto exits = exit_infos_from_json(answer.at("exits"));
    if (!exits) return std::unexpected(std::move(exits.error()));
    list.exits = std::move(*exits);
  }
  const Json& current = member_or_null(answer, "current_member_id");
  // A member id outside 32 bits names no exit of ours: it reads as none
  // rather than wrapping onto another exit's id.
  if (current.is_number_integer() && !current.is_number_unsigned()) {
    const std::int64_t v = current.get<std::int64_t>();
    if (v >= INT32_MIN && v <= INT32_MAX) list.current_member_id = static_cast<std::int32_t>(v);
  } else if (current.is_number_unsigned() && current.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT32_MAX)) {
    list.current_member_id = static_cast<std::int32_t>(current.get<std::uint64_t>());
  }
  return list;
}

std::expected<MapList, std::string> map_list_from_answer(const Json& answer) {
  MapList list;
  const Json& allowed = member_or_null(answer, "allowed");
  // Only an explicit false turns allowed off; a missing member, null or any non-boolean value
  // leaves it true.
  list.allowed = !(allowed.is_boolean() && !allowed.get<bool>());
  if (has_member(answer, "maps")) {
    auto maps = map_entries_from_json(answer.at("maps"));
    if (!maps) return std::unexpected(std::move(maps.error()));
    list.maps = std::move(*maps);
  }
  return list;
}

std::expected<MapEntry, std::string> map_add_answer_entry(const Json& answer) {
  // An absent map member or a non-object answer yields null, which read_record refuses as an
  // invalid type naming struct MapEntry.
  return map_entry_from_json(member_or_null(answer, "map"));
}

}  // namespace qf::client
