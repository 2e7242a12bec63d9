#pragma once
// Maps a parsed TOML document onto described records (record_fields.hpp).
//
// Table form: the keys of a table are visited in file order (recovered from
// their source positions, toml++ keeps tables sorted); unknown keys are
// skipped with their values; after the last key absent fields take their
// defaults and the first absent required field fails. Array form: element i
// is field i; a required field beyond the array's end fails with "invalid
// length". Every failure carries the position of the value concerned.

#include "mesh0/config/field_reader.hpp"
#include "mesh0/config/record_fields.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <array>
#include <cfloat>
#include <cmath>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qf::mesh0::toml_reader {

struct ReadError {
  std::string text;
  toml::source_position where{};  // line 0: no position
};

using ReadResult = std::expected<void, ReadError>;

// "integer `5`", "string \"x\"", "sequence", "map", ... for the node.
std::string describe(const toml::node& n);

// The table's entries in the order their keys first appear in the file.
std::vector<std::pair<const toml::key*, const toml::node*>> entries_in_file_order(const toml::table& t);

template <class T>
inline constexpr bool is_list = false;
template <class T>
inline constexpr bool is_list<std::vector<T>> = true;

template <class T>
std::string expected_text() {
  if constexpr (fields::Described<T>) return "struct " + std::string(fields::RecordDef<T>::name);
  else if constexpr (is_list<T>) return "a sequence";
  else return std::string(fields::expected_name<T>());
}

inline std::unexpected<ReadError> fail(const toml::node& n, std::string text) {
  return std::unexpected(ReadError{std::move(text), n.source().begin});
}

template <class T>
std::unexpected<ReadError> type_error(const toml::node& n) {
  return fail(n, fields::invalid_type(describe(n), expected_text<T>()));
}

// Nearest single-precision value; beyond its range, an infinity.
inline float to_f32(double d) {
  if (std::isfinite(d) && std::fabs(d) > FLT_MAX) return d < 0 ? -INFINITY : INFINITY;
  return static_cast<float>(d);
}

template <class T>
ReadResult read_value(const toml::node& n, T& out);

template <class T>
ReadResult read_list(const toml::node& n, std::vector<T>& out) {
  const toml::array* a = n.as_array();
  if (!a) return type_error<std::vector<T>>(n);
  std::vector<T> items;
  items.reserve(a->size());
  for (const toml::node& el : *a) {
    T item{};
    if (auto r = read_value(el, item); !r) return r;
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return {};
}

// After the explicit values: defaults for absent fields, in field order; the
// first absent required field fails with missing(index, key).
template <fields::Described R, std::size_t N, class Missing>
ReadResult fill_absent(R& rec, const std::array<bool, N>& present, Missing missing) {
  for (std::size_t i = 0; i < N; ++i) {
    if (present[i]) continue;
    auto r = fields::visit_field<R>(i, [&](const auto& def) -> ReadResult {
      if (def.need == fields::Need::Required) return std::unexpected(missing(i, def.key));
      if (def.need == fields::Need::Computed) rec.*(def.member) = def.compute();
      return {};
    });
    if (!r) return r;
  }
  return {};
}

// `missing_at`: where a missing field is reported (the table itself unless
// given; the document root passes no position).
template <fields::Described R>
ReadResult read_table_form(const toml::table& t, R& out, std::optional<toml::source_position> missing_at = {}) {
  constexpr std::size_t N = fields::field_count<R>;
  R rec{};
  std::array<bool, N> present{};
  for (auto [key, value] : entries_in_file_order(t)) {
    int idx = fields::field_index<R>(key->str());
    if (idx < 0) continue;
    if (present[static_cast<std::size_t>(idx)]) return fail(*value, fields::duplicate_field(key->str()));
    auto r = fields::visit_field<R>(static_cast<std::size_t>(idx),
                                    [&](const auto& def) { return read_value(*value, rec.*(def.member)); });
    if (!r) return r;
    present[static_cast<std::size_t>(idx)] = true;
  }
  auto filled = fill_absent(rec, present, [&](std::size_t, std::string_view key) {
    return ReadError{fields::missing_field(key), missing_at.value_or(t.source().begin)};
  });
  if (!filled) return filled;
  out = std::move(rec);
  return {};
}

template <fields::Described R>
ReadResult read_array_form(const toml::array& a, R& out) {
  constexpr std::size_t N = fields::field_count<R>;
  R rec{};
  std::array<bool, N> present{};
  for (std::size_t i = 0; i < N && i < a.size(); ++i) {
    auto r = fields::visit_field<R>(i, [&](const auto& def) { return read_value(*a.get(i), rec.*(def.member)); });
    if (!r) return r;
    present[i] = true;
  }
  auto filled = fill_absent(rec, present, [&](std::size_t index, std::string_view) {
    auto expected = fmt::format("struct {} with {} elements", fields::RecordDef<R>::name, N);
    return ReadError{fields::invalid_length(index, expected), a.source().begin};
  });
  if (!filled) return filled;
  out = std::move(rec);
  return {};
}

template <class T>
ReadResult read_value(const toml::node& n, T& out) {
  if constexpr (std::is_same_v<T, bool>) {
    const auto* v = n.as_boolean();
    if (!v) return type_error<T>(n);
    out = v->get();
  } else if constexpr (fields::FieldInteger<T>) {
    const auto* v = n.as_integer();
    if (!v) return type_error<T>(n);
    auto r = fields::integer_to<T>(v->get());
    if (!r) return fail(n, std::move(r.error()));
    out = *r;
  } else if constexpr (std::is_same_v<T, float>) {
    if (const auto* f = n.as_floating_point()) out = to_f32(f->get());
    else if (const auto* i = n.as_integer()) out = static_cast<float>(i->get());
    else return type_error<T>(n);
  } else if constexpr (std::is_same_v<T, std::string>) {
    const auto* v = n.as_string();
    if (!v) return type_error<T>(n);
    out = v->get();
  } else if constexpr (is_list<T>) {
    return read_list(n, out);
  } else if constexpr (fields::Described<T>) {
    if (const auto* t = n.as_table()) return read_table_form(*t, out);
    if (const auto* a = n.as_array()) return read_array_form(*a, out);
    return type_error<T>(n);
  } else {
    static_assert(sizeof(T) == 0, "no TOML reading for this field type");
  }
  return {};
}

}  // namespace qf::mesh0::toml_reader
