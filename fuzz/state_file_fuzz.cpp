// The bytes of state.json through its reader. A record that reads writes
// (state_to_text) to a text that reads to the same record.
#include <cstdint>
#include <string_view>

#include "client/files/state.hpp"
#include "fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto state = qf::client::state_from_slice(text);
  if (!state) {
    QF_FUZZ_CHECK(!state.error().empty());
    return 0;
  }
  auto again = qf::client::state_from_slice(qf::client::state_to_text(*state));
  QF_FUZZ_CHECK(again.has_value());
  QF_FUZZ_CHECK(*again == *state);
  return 0;
}
