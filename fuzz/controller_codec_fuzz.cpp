// Strict Base64 and hexadecimal from the controller: decoding never crashes;
// what decodes re-encodes to the same text (Base64 is canonical; hex up to
// letter case), and encoded bytes always decode back.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>

#include "client/core/codec.hpp"
#include "mesh0/base/text.hpp"
#include "fuzz/fuzz_check.hpp"

using namespace qf::client;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::span<const std::uint8_t> bytes(data, size);

  if (auto b = base64_decode(text)) {
    QF_FUZZ_CHECK(base64_encode(*b) == text);
  } else {
    QF_FUZZ_CHECK(!b.error().empty());
  }
  if (auto h = hex_decode(text)) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) { return std::tolower(c); });
    QF_FUZZ_CHECK(hex_encode(*h) == lower);
  } else {
    QF_FUZZ_CHECK(!h.error().empty());
  }

  auto b64 = base64_decode(base64_encode(bytes));
  QF_FUZZ_CHECK(b64 && std::equal(b64->begin(), b64->end(), bytes.begin(), bytes.end()));
  auto hex = hex_decode(hex_encode(bytes));
  QF_FUZZ_CHECK(hex && std::equal(hex->begin(), hex->end(), bytes.begin(), bytes.end()));

  const std::string fault = utf8_fault(text);
  const std::string lossy = qf::mesh0::utf8_lossy(text);
  QF_FUZZ_CHECK(utf8_fault(lossy).empty());
  if (fault.empty()) QF_FUZZ_CHECK(lossy == text);
  (void)qf::mesh0::trim(text);
  return 0;
}
