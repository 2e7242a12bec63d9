#pragma once
// Field descriptors: how a record is laid out for a document reader.
//
// A record type R is readable when RecordDef<R> names it and lists its
// fields in order:
//
//   template <> struct RecordDef<HostMap> {
//     static constexpr std::string_view name = "HostMap";
//     static constexpr auto fields = std::tuple{
//         required("vni", &HostMap::vni), required("mesh", &HostMap::mesh), ...};
//   };
//
// A field is optional (an absent key keeps the member's initial value, the
// record's default), required, or computed (an absent key gets the value of
// a function called when the document is read). The order is the order of
// the record's array form and of the missing-field checks.

#include <cstddef>
#include <string_view>
#include <tuple>
#include <utility>

namespace qf::mesh0::fields {

enum class Need { Default, Required, Computed };

template <class R, class T>
struct FieldDef {
  using Record = R;
  using Type = T;
  std::string_view key;
  T R::*member;
  Need need = Need::Default;
  T (*compute)() = nullptr;
};

template <class R, class T>
constexpr FieldDef<R, T> optional(std::string_view key, T R::*member) {
  return {key, member, Need::Default, nullptr};
}

template <class R, class T>
constexpr FieldDef<R, T> required(std::string_view key, T R::*member) {
  return {key, member, Need::Required, nullptr};
}

template <class R, class T>
constexpr FieldDef<R, T> computed(std::string_view key, T R::*member, T (*compute)()) {
  return {key, member, Need::Computed, compute};
}

template <class R>
struct RecordDef;

template <class R>
concept Described = requires {
  { RecordDef<R>::name } -> std::convertible_to<std::string_view>;
  RecordDef<R>::fields;
};

template <Described R>
constexpr std::size_t field_count = std::tuple_size_v<std::remove_cvref_t<decltype(RecordDef<R>::fields)>>;

// Calls fn(def) for the field numbered `index`; returns fn's result.
template <Described R, class Fn>
decltype(auto) visit_field(std::size_t index, Fn&& fn) {
  using Result = decltype(fn(std::get<0>(RecordDef<R>::fields)));
  return [&]<std::size_t... I>(std::index_sequence<I...>)->Result {
    Result out{};
    (void)((index == I ? (out = fn(std::get<I>(RecordDef<R>::fields)), true) : false) || ...);
    return out;
  }
  (std::make_index_sequence<field_count<R>>{});
}

// The number of the field whose key is exactly `key`, or -1.
template <Described R>
int field_index(std::string_view key) {
  int found = -1;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)((std::get<I>(RecordDef<R>::fields).key == key ? (found = static_cast<int>(I), true) : false) || ...);
  }
  (std::make_index_sequence<field_count<R>>{});
  return found;
}

template <Described R>
std::string_view field_key(std::size_t index) {
  return visit_field<R>(index, [](const auto& def) { return def.key; });
}

}  // namespace qf::mesh0::fields
