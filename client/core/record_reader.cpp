/*
 * Implements the scalar converters and message helpers that the record-reader templates call. Each
 * converter checks the JSON value's kind and returns the value in the requested C++ type. On
 * failure it returns an error text built by the shared field-reader formatting from a description
 * of what was found and the expected type name. Integers are range-checked, and values are never
 * converted between kinds, so a float or a string never becomes an integer.
 */
#include "client/core/record_reader.hpp"

#include "mesh0/config/field_reader.hpp"

#include <limits>
#include <utility>

namespace qf::client {
namespace {

// The unsigned kind is tested first because the library also reports unsigned numbers as integers.
// For uint8_t, 300 exceeds 255 and -1 fails in_range, both as invalid value; 7.0 is a float and
// fails as invalid type.
template <class T>
std::expected<T, std::string> to_integer(const Json& v) {
  constexpr std::string_view type_name = qf::mesh0::fields::expected_name<T>();
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    // Widening T's maximum to 64 bits is exact for every converter type, so the comparison never
    // truncates.
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(u);
    return std::unexpected(invalid_value(v, type_name));
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (std::in_range<T>(i)) return static_cast<T>(i);
    return std::unexpected(invalid_value(v, type_name));
  }
  return std::unexpected(invalid_type(v, type_name));
}

}  // namespace

namespace fields = qf::mesh0::fields;

std::string json_found_text(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fields::found_bool(v.get<bool>());
    case Json::value_t::number_integer: return fields::found_integer(v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fields::found_unsigned(v.get<std::uint64_t>());
    case Json::value_t::number_float: return fields::found_float(v.get<double>());
    case Json::value_t::string: return fields::found_string(v.get_ref<const std::string&>());
    case Json::value_t::array: return fields::found_sequence();
    case Json::value_t::object: return fields::found_map();
    // Reached for the library's remaining kinds, such as binary or discarded values.
    default: return "unknown value";
  }
}

std::string invalid_type(const Json& found, std::string_view expected) {
  return fields::invalid_type(json_found_text(found), expected);
}

std::string invalid_value(const Json& found, std::string_view expected) {
  return fields::invalid_value(json_found_text(found), expected);
}

std::string missing_field(std::string_view name) { return fields::missing_field(name); }

std::string invalid_length(std::size_t count, std::string_view expected) {
  return fields::invalid_length(count, expected);
}

// Each instantiation takes its type name from the shared field reader, so messages name the
// requested width.
std::expected<std::int32_t, std::string> json_to_i32(const Json& v) { return to_integer<std::int32_t>(v); }
std::expected<std::int64_t, std::string> json_to_i64(const Json& v) { return to_integer<std::int64_t>(v); }
std::expected<std::uint8_t, std::string> json_to_u8(const Json& v) { return to_integer<std::uint8_t>(v); }
std::expected<std::uint32_t, std::string> json_to_u32(const Json& v) { return to_integer<std::uint32_t>(v); }
std::expected<std::uint64_t, std::string> json_to_u64(const Json& v) { return to_integer<std::uint64_t>(v); }

std::expected<std::string, std::string> json_to_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return std::unexpected(invalid_type(v, fields::expected_name<std::string>()));
}

std::expected<bool, std::string> json_to_bool(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  return std::unexpected(invalid_type(v, fields::expected_name<bool>()));
}

}  // namespace qf::client
