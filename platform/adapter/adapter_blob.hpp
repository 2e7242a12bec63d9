#pragma once
// The adapter library and its licence text, carried inside the program.

#include <cstdint>
#include <span>

namespace qf::platform {

std::span<const std::uint8_t> adapter_library_bytes();
std::span<const std::uint8_t> adapter_licence_bytes();

}  // namespace qf::platform
