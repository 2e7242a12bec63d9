#pragma once
// JSON as the controller protocol writes it: compact, the members of every
// object in ascending byte order of their keys (the JSON library's objects
// keep their keys sorted), arrays in their own order.

#include <nlohmann/json.hpp>

#include <string>

namespace qf::client {

using Json = nlohmann::json;

// Compact text of `value`. Invalid UTF-8 inside texts is replaced by U+FFFD
// rather than failing, so a body can always be written.
inline std::string json_compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace qf::client
