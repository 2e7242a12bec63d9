#pragma once
// The id of the running process.

#include <cstdint>

namespace qf::platform {

std::uint32_t process_id();

}  // namespace qf::platform
