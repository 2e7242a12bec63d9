#pragma once
// Standard Base64 (RFC 4648 alphabet, "=" padding), strict: canonical
// padding, no white space, the unused bits of the last symbol zero. Callers
// word the faults themselves from the error's kind and position.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qf::mesh0 {

std::string base64_encode(std::span<const std::uint8_t> bytes);

struct Base64Error {
  enum class Kind : std::uint8_t {
    Symbol,      // `byte` at `offset` is not a symbol there ("=" included)
    Length,      // the text ends one symbol into a group; `offset` counts the symbols
    LastSymbol,  // `byte` at `offset`, the last symbol, leaves unused bits set
    Padding,     // the padding does not complete the last group
  };
  Kind kind = Kind::Symbol;
  std::size_t offset = 0;
  std::uint8_t byte = 0;
};

// Decodes strictly. The first fault in reading order is reported; nothing of
// a failed decode stays in memory (partial output is wiped).
std::expected<std::vector<std::uint8_t>, Base64Error> base64_decode(std::string_view text);

}  // namespace qf::mesh0
