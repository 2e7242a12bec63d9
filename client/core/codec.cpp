/*
 * Converts between bytes and text for the protocol: hex both ways, strict Base64 decoding with
 * mesh0's faults renamed, and a UTF-8 check. Each decoder returns either the bytes or a fault text
 * ready to show; the envelope code only prefixes it with a field name.
 */
#include "client/core/codec.hpp"

#include "mesh0/base/text.hpp"

#include <fmt/format.h>

namespace qf::client {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Accepts either case; -1 marks any other character, which lets hex_decode find the faulty
// position.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A byte shown as a quoted character the way a debug print of it reads:
// printable ASCII as itself, quotes and backslashes escaped, the rest escaped.
std::string quoted_char(unsigned char c) {
  // Escapes come first, because a quote or backslash would otherwise be caught by the printable
  // branch below.
  switch (c) {
    case '\'': return "'\\''";
    case '\\': return "'\\\\'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    case '\0': return "'\\0'";
    default: break;
  }
  if (c >= 0x20 && c < 0x7F) return fmt::format("'{}'", static_cast<char>(c));
  // Two-byte UTF-8 of a code point from 0xA0 to 0xFF: 0xE9 becomes 0xC3 0xA9. Byte 0xAD falls
  // through to the escape below.
  if (c >= 0xA0 && c != 0xAD) {  // Latin-1 printable, written as UTF-8
    char utf8[2] = {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
    return fmt::format("'{}'", std::string_view(utf8, 2));
  }
  return fmt::format("'\\u{{{:x}}}'", c);
}

}  // namespace

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 0x0F]);
  }
  return out;
}

std::expected<Bytes, std::string> hex_decode(std::string_view text) {
  // Length is checked first, so "g" reports odd digits rather than a bad character.
  if (text.size() % 2 != 0) return std::unexpected(std::string("Odd number of digits"));
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = hex_value(text[i]), lo = hex_value(text[i + 1]);
    // The index of the first invalid digit of the pair, high before low, or text.size() when both
    // are valid: "0g" fails at position 1.
    std::size_t bad = hi < 0 ? i : (lo < 0 ? i + 1 : text.size());
    if (bad < text.size())
      return std::unexpected(
          fmt::format("Invalid character {} at position {}", quoted_char(static_cast<unsigned char>(text[bad])), bad));
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

std::expected<Bytes, std::string> base64_decode(std::string_view text) {
  auto r = mesh0::base64_decode(text);
  if (r) return std::move(*r);
  using Kind = mesh0::Base64Error::Kind;
  const auto& e = r.error();
  switch (e.kind) {
    case Kind::Symbol: return std::unexpected(fmt::format("Invalid symbol {}, offset {}.", e.byte, e.offset));
    case Kind::Length: return std::unexpected(fmt::format("Invalid input length: {}", e.offset));
    case Kind::LastSymbol: return std::unexpected(fmt::format("Invalid last symbol {}, offset {}.", e.byte, e.offset));
    // Padding faults leave the switch and take the shared message below.
    case Kind::Padding: break;
  }
  return std::unexpected(std::string("Invalid padding"));
}

std::string utf8_fault(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto step = mesh0::utf8_step(text, i);
    // Stops at the first faulty sequence, with i as its byte offset; empty text yields an empty
    // result.
    if (step.incomplete) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
    if (!step.valid) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", step.len, i);
    i += step.len;
  }
  return {};
}

}  // namespace qf::client
