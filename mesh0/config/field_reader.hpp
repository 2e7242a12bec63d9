#pragma once
// The failure texts of record readers, shared by every document format.
//
// A record reader maps a parsed document (TOML here, JSON elsewhere) onto a
// record through field descriptors; when a value does not fit it reports one
// of these texts:
//   invalid type: string "5", expected u16
//   invalid value: integer `65536`, expected u16
//   missing field `vtep_ip`
//   duplicate field `mtu`
//   invalid length 4, expected struct Underlay with 17 elements
// This header knows nothing of any document format.

#include <cstdint>
#include <expected>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>

namespace qf::mesh0::fields {

// Descriptions of the value found ("integer `5`", "sequence", ...).
std::string found_integer(std::int64_t v);
std::string found_unsigned(std::uint64_t v);
std::string found_float(double v);
std::string found_bool(bool v);
std::string found_string(std::string_view v);
inline std::string found_sequence() { return "sequence"; }
inline std::string found_map() { return "map"; }

std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string invalid_length(std::size_t index, std::string_view expected);

// A float the way the messages show it: shortest round-trip digits, never in
// exponent form, whole values with ".0" ("1380.0", "0.1", "inf", "NaN").
std::string float_text(double v);

// What a field of type T takes, as the messages name it.
template <class T>
constexpr std::string_view expected_name() {
  if constexpr (std::is_same_v<T, bool>) return "a boolean";
  else if constexpr (std::is_same_v<T, std::string>) return "a string";
  else if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  else if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
  else if constexpr (std::is_same_v<T, float>) return "f32";
  else if constexpr (std::is_same_v<T, double>) return "f64";
  else static_assert(sizeof(T) == 0, "no message name for this type");
}

template <class T>
concept FieldInteger = std::is_integral_v<T> && !std::is_same_v<T, bool>;

// A document integer narrowed to the field's type, or "invalid value: ...".
template <FieldInteger T>
std::expected<T, std::string> integer_to(std::int64_t v) {
  using L = std::numeric_limits<T>;
  bool fits = std::is_signed_v<T> ? v >= static_cast<std::int64_t>(L::min()) &&
                                        (sizeof(T) >= 8 || v <= static_cast<std::int64_t>(L::max()))
                                  : v >= 0 && (sizeof(T) >= 8 || static_cast<std::uint64_t>(v) <= L::max());
  if (!fits) return std::unexpected(invalid_value(found_integer(v), expected_name<T>()));
  return static_cast<T>(v);
}

}  // namespace qf::mesh0::fields
