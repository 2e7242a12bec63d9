#pragma once
// The operations on the controller's list of temporary mappings (list, add,
// delete) and the target check of a LAN address against the routes of the
// last connection kept in state.json.
//
// Each controller operation works on the State its caller loaded and changes
// nothing in it.

#include "client/core/records.hpp"
#include "client/files/state.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace qf::client {

// A LAN target as typed: an IPv4 network address with an optional "/" and
// prefix length (32 without one). Addresses in host order.
struct MapTarget {
  std::uint32_t network = 0;
  std::uint8_t prefix_len = 32;
  std::uint32_t first() const { return network; }
  std::uint32_t last() const;
  bool operator==(const MapTarget&) const = default;
};

// The input rules of a target, in order; the first broken rule's text.
std::expected<MapTarget, std::string> map_target_parse(std::string_view text);

std::expected<MapList, std::string> client_maps_list(const State& state);

// Checks the target (input rules, then its first and last address against
// the last connection's routes) before any contact with the controller, then
// asks for the mapping. `ttl_secs` and `note` are passed on unchanged.
std::expected<MapEntry, std::string> client_map_add(const State& state, std::string_view target,
                                                    std::string_view mesh_addr, std::int64_t ttl_secs,
                                                    std::string_view note);

std::expected<void, std::string> client_map_del(const State& state, std::int32_t map_id);

// "主控返回的映射解析失败:{reader's message}"
std::string map_reply_error_text(std::string_view reader_error);

// The answers of the list and add calls read into their records (texts as
// the operations return them).
std::expected<MapList, std::string> map_list_read(const Json& answer);
std::expected<MapEntry, std::string> map_add_read(const Json& answer);

// The target check of one LAN address (host order) against the routes of the
// last connection; state.json is loaded afresh at every call.
std::expected<void, std::string> map_target_check_saved(std::uint32_t address);

}  // namespace qf::client
