#include "client/core/record_reader.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <utility>
#include <limits>

namespace qf::client {
namespace {

// Shortest round-trip digits written out in plain decimal notation (never an
// exponent), with ".0" added when the number has no fractional part.
std::string float_text(double d) {
  if (!std::isfinite(d)) return d != d ? "NaN" : (d < 0 ? "-inf" : "inf");
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  bool negative = sci[0] == '-';
  if (negative) sci.erase(0, 1);
  auto e_pos = sci.find('e');
  int exponent = std::stoi(sci.substr(e_pos + 1));
  std::string digits;
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits.push_back(c);
  int point = exponent + 1;  // digits before the decimal point
  std::string out;
  if (point <= 0) {
    out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
  } else {
    out = digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  return negative ? "-" + out : out;
}

// A text in double quotes with quotes, backslashes and control characters
// escaped by a backslash.
std::string quoted_text(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{{{:x}}}", c);
        else out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

template <class T>
std::expected<T, std::string> to_integer(const Json& v, std::string_view type_name) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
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

std::string json_found_text(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", float_text(v.get<double>()));
    case Json::value_t::string: return "string " + quoted_text(v.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "unknown value";
  }
}

std::string invalid_type(const Json& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", json_found_text(found), expected);
}

std::string invalid_value(const Json& found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", json_found_text(found), expected);
}

std::expected<std::int32_t, std::string> json_to_i32(const Json& v) { return to_integer<std::int32_t>(v, "i32"); }
std::expected<std::int64_t, std::string> json_to_i64(const Json& v) { return to_integer<std::int64_t>(v, "i64"); }
std::expected<std::uint8_t, std::string> json_to_u8(const Json& v) { return to_integer<std::uint8_t>(v, "u8"); }
std::expected<std::uint32_t, std::string> json_to_u32(const Json& v) { return to_integer<std::uint32_t>(v, "u32"); }
std::expected<std::uint64_t, std::string> json_to_u64(const Json& v) { return to_integer<std::uint64_t>(v, "u64"); }

std::expected<std::string, std::string> json_to_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return std::unexpected(invalid_type(v, "a string"));
}

std::expected<bool, std::string> json_to_bool(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  return std::unexpected(invalid_type(v, "a boolean"));
}

}  // namespace qf::client
