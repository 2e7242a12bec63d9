/*
 * Provides the helpers the TOML record reader needs: a short description of a node for type
 * errors, and a table's entries put back into file order.
 */
#include "mesh0/config/toml_record_reader.hpp"

#include <algorithm>

namespace qf::mesh0::toml_reader {

std::string describe(const toml::node& n) {
  switch (n.type()) {
    // Integer, float, boolean and string nodes carry their value into the message.
    case toml::node_type::integer: return fields::found_integer(n.as_integer()->get());
    case toml::node_type::floating_point: return fields::found_float(n.as_floating_point()->get());
    case toml::node_type::boolean: return fields::found_bool(n.as_boolean()->get());
    case toml::node_type::string: return fields::found_string(n.as_string()->get());
    case toml::node_type::array: return fields::found_sequence();
    default: return fields::found_map();  // tables, and date-times, which are structured values
  }
}

// The table is iterated as stored and then stable-sorted by each key's source line and column.
// Keys with equal positions keep their table order. The returned pointers point into t and are
// valid only while t lives.
std::vector<std::pair<const toml::key*, const toml::node*>> entries_in_file_order(const toml::table& t) {
  std::vector<std::pair<const toml::key*, const toml::node*>> out;
  out.reserve(t.size());
  for (const auto& [key, value] : t) out.emplace_back(&key, &value);
  std::ranges::stable_sort(out, [](const auto& a, const auto& b) {
    const auto& pa = a.first->source().begin;
    const auto& pb = b.first->source().begin;
    return std::pair{pa.line, pa.column} < std::pair{pb.line, pb.column};
  });
  return out;
}

}  // namespace qf::mesh0::toml_reader
