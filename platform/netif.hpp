#pragma once
// Network interfaces by their system identifiers.

#include <cstdint>
#include <optional>
#include <string>

namespace qf::platform {

// The interface alias (name) of the interface with this locally unique id
// (the interface index on Linux), or nothing when there is none.
std::optional<std::string> interface_alias_from_luid(std::uint64_t luid);

// The interface index of the interface with this locally unique id, or
// nothing when there is none.
std::optional<std::uint32_t> interface_index_from_luid(std::uint64_t luid);

}  // namespace qf::platform
