#pragma once
// One rule set for reading records out of parsed JSON: a record is described
// by a table of fields (name, presence, converter) and read from an object
// (members by name, sorted keys) or an array (elements in field order).
// Messages are the shared record-reader texts (mesh0/config/field_reader.hpp):
// "invalid type: {found}, expected {what}", "invalid value: ...",
// "missing field `{name}`", "invalid length {n}, expected {what}".

#include "client/core/json_text.hpp"

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace qf::client {

using ReadResult = std::expected<void, std::string>;

// How a found JSON value is named in messages: "null", "boolean `true`",
// "integer `-3`", "floating point `24.0`", "string \"x\"", "sequence", "map".
std::string json_found_text(const Json& value);

std::string invalid_type(const Json& found, std::string_view expected);
std::string invalid_value(const Json& found, std::string_view expected);
std::string missing_field(std::string_view name);
std::string invalid_length(std::size_t count, std::string_view expected);

// Scalar conversions; each fails with the message form above.
std::expected<std::int32_t, std::string> json_to_i32(const Json& v);
std::expected<std::int64_t, std::string> json_to_i64(const Json& v);
std::expected<std::uint8_t, std::string> json_to_u8(const Json& v);
std::expected<std::uint32_t, std::string> json_to_u32(const Json& v);
std::expected<std::uint64_t, std::string> json_to_u64(const Json& v);
std::expected<std::string, std::string> json_to_text(const Json& v);
std::expected<bool, std::string> json_to_bool(const Json& v);

enum class Presence : std::uint8_t { Required, Optional };

template <class R>
struct FieldSpec {
  std::string_view name;
  Presence presence;
  ReadResult (*read)(R& record, const Json& value);
};

// A record type names itself ("MapEntry") and lists its fields:
//   static constexpr std::string_view kRecordName = "MapEntry";
//   static std::span<const FieldSpec<R>> fields();
template <class R>
concept DescribedRecord = requires {
  { R::kRecordName } -> std::convertible_to<std::string_view>;
  { R::fields() } -> std::convertible_to<std::span<const FieldSpec<R>>>;
};

template <class T>
std::expected<T, std::string> json_convert(const Json& v);

template <DescribedRecord R>
std::expected<R, std::string> read_record(const Json& value);

namespace detail {

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {
  using Element = T;
};

template <class T>
std::expected<std::vector<T>, std::string> convert_list(const Json& v) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<T> out;
  out.reserve(v.size());
  for (const auto& element : v) {
    auto item = json_convert<T>(element);
    if (!item) return std::unexpected(std::move(item.error()));
    out.push_back(std::move(*item));
  }
  return out;
}

template <class R>
std::string record_expectation() {
  return std::string("struct ") + std::string(R::kRecordName);
}

template <class R>
std::expected<R, std::string> read_object(const Json& value) {
  auto fields = R::fields();
  std::vector<bool> seen(fields.size(), false);
  R record{};
  for (const auto& [key, member] : value.items()) {  // ascending key order
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].name != key) continue;
      if (auto r = fields[i].read(record, member); !r) return std::unexpected(std::move(r.error()));
      seen[i] = true;
      break;
    }
  }
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (!seen[i] && fields[i].presence == Presence::Required) return std::unexpected(missing_field(fields[i].name));
  return record;
}

template <class R>
std::expected<R, std::string> read_array(const Json& value) {
  auto fields = R::fields();
  R record{};
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i < value.size()) {
      if (auto r = fields[i].read(record, value[i]); !r) return std::unexpected(std::move(r.error()));
    } else if (fields[i].presence == Presence::Required) {
      return std::unexpected(
          invalid_length(i, record_expectation<R>() + " with " + std::to_string(fields.size()) + " elements"));
    }
  }
  if (value.size() > fields.size()) return std::unexpected(invalid_length(value.size(), "fewer elements in array"));
  return record;
}

}  // namespace detail

template <DescribedRecord R>
std::expected<R, std::string> read_record(const Json& value) {
  if (value.is_object()) return detail::read_object<R>(value);
  if (value.is_array()) return detail::read_array<R>(value);
  return std::unexpected(invalid_type(value, detail::record_expectation<R>()));
}

template <class T>
std::expected<T, std::string> json_convert(const Json& v) {
  if constexpr (std::is_same_v<T, std::int32_t>) return json_to_i32(v);
  else if constexpr (std::is_same_v<T, std::int64_t>) return json_to_i64(v);
  else if constexpr (std::is_same_v<T, std::uint8_t>) return json_to_u8(v);
  else if constexpr (std::is_same_v<T, std::uint32_t>) return json_to_u32(v);
  else if constexpr (std::is_same_v<T, std::uint64_t>) return json_to_u64(v);
  else if constexpr (std::is_same_v<T, std::string>) return json_to_text(v);
  else if constexpr (std::is_same_v<T, bool>) return json_to_bool(v);
  else if constexpr (std::is_same_v<T, Json>) return v;
  else if constexpr (detail::IsVector<T>::value) return detail::convert_list<typename detail::IsVector<T>::Element>(v);
  else return read_record<T>(v);
}

// A field descriptor for the data member `M`:
//   field<&MapEntry::note>("note", Presence::Optional)
template <auto M>
struct MemberTraits;
template <class R, class T, T R::*M>
struct MemberTraits<M> {
  using Record = R;
  using Type = T;
};

template <auto M>
constexpr FieldSpec<typename MemberTraits<M>::Record> field(std::string_view name, Presence presence) {
  using R = typename MemberTraits<M>::Record;
  using T = typename MemberTraits<M>::Type;
  return {name, presence, [](R& record, const Json& value) -> ReadResult {
            auto converted = json_convert<T>(value);
            if (!converted) return std::unexpected(std::move(converted.error()));
            record.*M = std::move(*converted);
            return {};
          }};
}

}  // namespace qf::client
