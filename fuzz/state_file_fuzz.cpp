// The bytes of state.json through its reader. A record that reads writes
// (state_to_text) to a text that reads to the same record; the writer that
// stops keeping the text at a limit counts the same size and keeps the same
// text while it fits.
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
  const std::string written = qf::client::state_to_text(*state);
  auto again = qf::client::state_from_slice(written);
  QF_FUZZ_CHECK(again.has_value());
  QF_FUZZ_CHECK(*again == *state);
  // A limit from the input's own size: below, at and above the text's.
  for (std::uint64_t limit : {std::uint64_t{size}, std::uint64_t{written.size()},
                              std::uint64_t{written.size() > 0 ? written.size() - 1 : 0}}) {
    const auto within = qf::client::state_text_within(*state, limit);
    QF_FUZZ_CHECK(within.size == written.size());
    QF_FUZZ_CHECK(within.size <= limit ? within.text == written : within.text.empty());
  }
  return 0;
}
