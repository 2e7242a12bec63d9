// The device-call envelope: a reply (JSON) opened with a fixed key never
// opens unless it was sealed with that key; sealed text opens to itself, and
// any flipped bit stops it from opening.
#include <cstdint>
#include <string>
#include <string_view>

#include "client/core/codec.hpp"
#include "client/core/envelope.hpp"
#include "client/core/records.hpp"
#include "fuzz/fuzz_check.hpp"

using namespace qf::client;

namespace {

constexpr std::string_view kKey = "6b657920737472696e67";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // The input as a reply.
  const Json j = Json::parse(text, nullptr, false);
  if (!j.is_discarded()) {
    if (auto m = encrypted_message_from_json(j)) {
      auto opened = envelope_open(*m, kKey);
      QF_FUZZ_CHECK(!opened || !utf8_fault(*opened).size());
    }
  }

  // The input as a plaintext.
  auto sealed = envelope_seal(text, kKey);
  QF_FUZZ_CHECK(sealed.has_value());
  auto opened = envelope_open(*sealed, kKey);
  QF_FUZZ_CHECK(opened.has_value() == utf8_fault(text).empty());
  if (opened) QF_FUZZ_CHECK(*opened == text);

  if (size == 0) return 0;
  auto ct = base64_decode(sealed->ciphertext);
  QF_FUZZ_CHECK(ct.has_value());
  (*ct)[data[0] % ct->size()] ^= static_cast<std::uint8_t>(1u << (data[size - 1] % 8));
  EncryptedMessage forged = *sealed;
  forged.ciphertext = base64_encode(*ct);
  QF_FUZZ_CHECK(!envelope_open(forged, kKey));
  QF_FUZZ_CHECK(!envelope_open(*sealed, "another key"));
  return 0;
}
