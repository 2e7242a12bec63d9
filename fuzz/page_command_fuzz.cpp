// Page calls: a bridge message as the page sends it, then the argument
// reading of the command it names. A message that reads has a command name;
// an accepted call reads the same way again; a refusal names its command;
// arguments nested deeper than the bound are never accepted. Inputs may be
// long and deeply nested: a seed 40,000 levels deep (80 KB, which also lifts
// libFuzzer's length limit to that) overflowed this build's stack when the
// bridge still copied the arguments, so nothing on the way may recurse once
// per level.
#include <algorithm>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "client/desktop/core/dispatch.hpp"
#include "client/desktop/core/page_bridge.hpp"
#include "fuzz/fuzz_check.hpp"

using namespace qf::desktop;

namespace {

// The levels of arrays and objects in `v`, walked without recursion.
std::size_t levels(const Json& v) {
  std::size_t deepest = 0;
  std::vector<std::pair<const Json*, std::size_t>> todo{{&v, 0}};
  while (!todo.empty()) {
    auto [at, depth] = todo.back();
    todo.pop_back();
    if (!at->is_structured()) continue;
    deepest = std::max(deepest, depth + 1);
    for (const auto& child : *at) todo.emplace_back(&child, depth + 1);
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto message = bridge_message_parse(text);
  if (!message) return 0;
  auto read = command_args_read(message->first, message->second);
  auto again = command_args_read(message->first, message->second);
  QF_FUZZ_CHECK(read.has_value() == again.has_value());
  if (!read) QF_FUZZ_CHECK(read.error().find(message->first) != std::string::npos);
  if (read) QF_FUZZ_CHECK(levels(message->second) <= kMaxArgsNesting);
  (void)bridge_reply_text(read.has_value(), read ? Json(nullptr) : Json(read.error()));
  return 0;
}
