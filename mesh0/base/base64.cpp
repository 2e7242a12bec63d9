/*
 * Base64 with the + and / alphabet and = padding. Encoding turns each 3 bytes into 4 symbols and
 * pads the last group. Decoding maps every group but the last through a 256-entry table, then
 * checks the last group alone for padding place, length and unused low bits. A failure names its
 * kind and offset and zeroes the partly decoded output.
 */
#include "mesh0/base/base64.hpp"

#include <algorithm>
#include <array>

namespace qf::mesh0 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xFF;
constexpr char kPad = '=';

using Bytes = std::vector<std::uint8_t>;
using Kind = Base64Error::Kind;

constexpr std::array<std::uint8_t, 256> make_table() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  return t;
}
constexpr auto kTable = make_table();

std::unexpected<Base64Error> fault(Kind kind, std::size_t offset, unsigned char byte = 0) {
  return std::unexpected(Base64Error{kind, offset, byte});
}

// Four 6-bit values fill 24 bits, and the top n_bytes bytes are emitted: "TWFu" gives 19, 22, 5,
// 46, so v = 0x4D616E, which is 'M', 'a', 'n'.
void append_quad(Bytes& out, const std::uint8_t m[4], std::size_t n_bytes) {
  std::uint32_t v =
      (std::uint32_t{m[0]} << 18) | (std::uint32_t{m[1]} << 12) | (std::uint32_t{m[2]} << 6) | std::uint32_t{m[3]};
  for (std::size_t i = 0; i < n_bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (16 - 8 * i)));
}

// Decodes the last group (1 to 4 symbols, padding allowed) starting at `base`.
std::expected<void, Base64Error> decode_suffix(std::string_view in, std::size_t base, Bytes& out) {
  std::uint8_t morsels[4] = {0, 0, 0, 0};
  std::size_t n_morsels = 0, n_pad = 0, first_pad = 0;
  unsigned char last_symbol = 0;
  for (std::size_t i = 0; base + i < in.size(); ++i) {
    auto b = static_cast<unsigned char>(in[base + i]);
    if (b == kPad) {
      if (i < 2) return fault(Kind::Symbol, base + i, b);
      if (n_pad == 0) first_pad = i;
      ++n_pad;
      continue;
    }
    if (n_pad > 0) return fault(Kind::Symbol, base + first_pad, kPad);
    last_symbol = b;
    if (kTable[b] == kInvalid) return fault(Kind::Symbol, base + i, b);
    morsels[n_morsels++] = kTable[b];
  }
  // One symbol holds only 6 bits, less than a byte, so a last group of one symbol is a length
  // fault.
  if (!in.empty() && n_morsels < 2) return fault(Kind::Length, base + n_morsels);
  // Padding is required: "QQ" fails here, while "QQ==" passes.
  if ((n_pad + n_morsels) % 4 != 0) return fault(Kind::Padding, base + n_morsels);
  std::size_t n_bytes = n_morsels * 6 / 8;
  std::uint32_t v = (std::uint32_t{morsels[0]} << 26) | (std::uint32_t{morsels[1]} << 20) |
                    (std::uint32_t{morsels[2]} << 14) | (std::uint32_t{morsels[3]} << 8);
  // Bits below the decoded bytes must be zero; the n_bytes 0 case avoids a 32-bit shift. In
  // "QR==", R puts 0x00100000 into v, so the fault names 'R'.
  std::uint32_t unused = n_bytes == 0 ? ~0u : (~0u >> (n_bytes * 8));
  if (n_morsels > 0 && (v & unused) != 0) return fault(Kind::LastSymbol, base + n_morsels - 1, last_symbol);
  append_quad(out, morsels, n_bytes);
  return {};
}

std::expected<void, Base64Error> decode_into(std::string_view in, Bytes& out) {
  std::size_t rem = in.size() % 4;
  if (rem == 1) {
    auto last = static_cast<unsigned char>(in.back());
    if (last != kPad && kTable[last] == kInvalid) return fault(Kind::Symbol, in.size() - 1, last);
  }
  std::size_t body = in.size() - rem;
  // The last full group also goes to decode_suffix so its padding is checked: 8 symbols leave a
  // body of 4, and 6 symbols leave a body of 4 and a suffix of 2.
  if (rem == 0 && body >= 4) body -= 4;
  for (std::size_t q = 0; q < body; q += 4) {
    std::uint8_t m[4];
    for (std::size_t k = 0; k < 4; ++k) {
      auto b = static_cast<unsigned char>(in[q + k]);
      if (kTable[b] == kInvalid) return fault(Kind::Symbol, q + k, b);
      m[k] = kTable[b];
    }
    append_quad(out, m, 3);
  }
  return decode_suffix(in, body, out);
}

void wipe(Bytes& b) {
  // Volatile writes keep the zeroing from being dropped as dead stores.
  volatile std::uint8_t* p = b.data();
  for (std::size_t i = 0; i < b.size(); ++i) p[i] = 0;
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    if (n > 1) v |= std::uint32_t{bytes[i + 1]} << 8;
    if (n > 2) v |= bytes[i + 2];
    // n bytes give n + 1 symbols and the rest are '='. The bits past the input are zero, as
    // decode_suffix requires.
    for (std::size_t k = 0; k < 4; ++k) out.push_back(k <= n ? kAlphabet[(v >> (18 - 6 * k)) & 0x3F] : kPad);
  }
  return out;
}

std::expected<Bytes, Base64Error> base64_decode(std::string_view text) {
  Bytes out;
  out.reserve((text.size() + 3) / 4 * 3);  // never reallocated, so the wipe reaches every byte
  if (auto r = decode_into(text, out); !r) {
    wipe(out);
    return std::unexpected(r.error());
  }
  return out;
}

}  // namespace qf::mesh0
