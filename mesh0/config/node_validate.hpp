#pragma once
// Validation of a node configuration: the rules run in a fixed order and the
// first one that fails gives the whole answer, one sentence naming the field
// and its value.

#include "mesh0/config/node_config.hpp"

#include <expected>
#include <string>

namespace qf::mesh0 {

using Validation = std::expected<void, std::string>;

// The file, [underlay] and each peer; then the client-role rules, or for
// every other role the BGP and network rules (node_role_validate).
Validation node_config_validate(const NodeConfig& cfg);

// The BGP and network rules of a mesh node (not the client role).
Validation node_role_validate(const NodeConfig& cfg);

}  // namespace qf::mesh0
