#pragma once
// Byte-string codecs of the controller protocol: hexadecimal and strict
// standard Base64, each with the fault descriptions its callers show.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mesh0/base/base64.hpp"

namespace qf::client {

using Bytes = std::vector<std::uint8_t>;

// Two lowercase hexadecimal digits per byte.
std::string hex_encode(std::span<const std::uint8_t> bytes);

// Reads hexadecimal digits of either case. Errors: "Odd number of digits"
// (checked before any character), "Invalid character 'c' at position i".
std::expected<Bytes, std::string> hex_decode(std::string_view text);

// Standard alphabet with "=" padding.
using mesh0::base64_encode;

// Strict standard Base64: canonical padding, no white space, unused bits of
// the last symbol zero. Errors: "Invalid symbol {byte}, offset {i}.",
// "Invalid input length: {n}", "Invalid last symbol {byte}, offset {i}.",
// "Invalid padding".
std::expected<Bytes, std::string> base64_decode(std::string_view text);

// Describes the first invalid UTF-8 sequence, or returns empty when `text`
// is valid UTF-8.
std::string utf8_fault(std::string_view text);

}  // namespace qf::client
