/*
 * Builds the failure texts that record readers report, including a float layout that never uses an
 * exponent.
 */
#include "mesh0/config/field_reader.hpp"

#include "mesh0/base/text.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>

namespace qf::mesh0::fields {

std::string found_integer(std::int64_t v) { return fmt::format("integer `{}`", v); }
std::string found_unsigned(std::uint64_t v) { return fmt::format("integer `{}`", v); }
std::string found_float(double v) { return fmt::format("floating point `{}`", float_text(v)); }
std::string found_bool(bool v) { return fmt::format("boolean `{}`", v); }
std::string found_string(std::string_view v) { return "string " + quote_text(v); }

std::string invalid_type(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}

std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }

std::string duplicate_field(std::string_view key) { return fmt::format("duplicate field `{}`", key); }

std::string invalid_length(std::size_t index, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", index, expected);
}

// NaN and infinities are named directly, because they have no digits to lay out.
std::string float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // Shortest digits that read back as `v`, then laid out without exponent.
  std::string shortest = fmt::format("{}", v);
  auto e = shortest.find_first_of("eE");
  if (e == std::string::npos) {
    // An output without exponent only gets ".0" when it has no point, so 1380 becomes "1380.0".
    if (shortest.find('.') == std::string::npos) shortest += ".0";
    return shortest;
  }
  int exp = std::atoi(shortest.c_str() + e + 1);
  std::string mant = shortest.substr(0, e);
  bool neg = !mant.empty() && mant[0] == '-';
  if (neg) mant.erase(0, 1);
  std::string digits;
  for (char c : mant) {
    if (c == '.') continue;
    digits += c;
  }
  auto dot = mant.find('.');
  // The point position is the number of mantissa digits before the dot plus the exponent. For
  // "1e+20", the position is 1 + 20 = 21, which gives "1" followed by twenty zeros and ".0".
  int point = static_cast<int>(dot == std::string::npos ? mant.size() : dot) + exp;
  std::string out;
  // For "1.5e-07", the digits are "15" and the point position is 1 - 7 = -6, which gives "0."
  // followed by six zeros and then "15": 0.00000015.
  if (point <= 0) {
    out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (point >= static_cast<int>(digits.size())) {
    out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
  } else {
    out = digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  return neg ? "-" + out : out;
}

}  // namespace qf::mesh0::fields
