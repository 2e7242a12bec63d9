#pragma once
// Byte-string codecs of the controller protocol: hexadecimal and strict
// standard Base64, each with the fault descriptions its callers show.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qf::client {

using Bytes = std::vector<std::uint8_t>;

// Two lowercase hexadecimal digits per byte.
std::string hex_encode(std::span<const std::uint8_t> bytes);

// Reads hexadecimal digits of either case. Errors: "Odd number of digits"
// (checked before any character), "Invalid character 'c' at position i".
std::expected<Bytes, std::string> hex_decode(std::string_view text);

// Standard alphabet with "=" padding.
std::string base64_encode(std::span<const std::uint8_t> bytes);

// Strict standard Base64: canonical padding, no white space, unused bits of
// the last symbol zero. Errors: "Invalid symbol {byte}, offset {i}.",
// "Invalid input length: {n}", "Invalid last symbol {byte}, offset {i}.",
// "Invalid padding".
std::expected<Bytes, std::string> base64_decode(std::string_view text);

// Describes the first invalid UTF-8 sequence, or returns empty when `text`
// is valid UTF-8.
std::string utf8_fault(std::string_view text);

}  // namespace qf::client

namespace qf::client {

// `text` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);

// `text` without white space (in the Unicode sense) at either end.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace qf::client
