// JSON text from outside through the two bounded readers. Against the JSON
// library's own reader: what the bounded reader takes, the library reads to
// the same value, and what the library reads within the nesting bound, the
// bounded reader takes too. What the strict reader takes, the bounded one
// reads the same. A value read writes back to text that reads strictly to
// the same value. Nothing deeper than the bound is ever returned. The first
// byte sets a second, small bound that the same checks use.
#include <algorithm>
#include <cstdint>
#include <string_view>

#include "client/core/json_strict.hpp"
#include "fuzz/fuzz_check.hpp"

using qf::client::Json;

namespace {

// Objects and arrays inside one another, the outermost one counted; never
// more than `limit` + 1 (a deep value is not walked to its bottom).
std::size_t depth(const Json& v, std::size_t limit) {
  if (!v.is_structured()) return 0;
  if (limit == 0) return 1;
  std::size_t inner = 0;
  for (const auto& e : v) inner = std::max(inner, depth(e, limit - 1));
  return inner + 1;
}

// How deep objects and arrays nest in a valid JSON text, counted in the
// text itself: a value that a later duplicate key replaces still counts
// there, though the library keeps only the last one.
std::size_t text_depth(std::string_view text) {
  std::size_t d = 0, most = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      most = std::max(most, ++d);
    } else if ((c == '}' || c == ']') && d > 0) {
      --d;
    }
  }
  return most;
}

void check(std::string_view text, std::size_t bound) {
  auto bounded = qf::client::json_parse_bounded(text, bound);
  auto strict = qf::client::json_parse_strict(text, bound);
  if (!bounded) QF_FUZZ_CHECK(!bounded.error().empty());
  if (!strict) QF_FUZZ_CHECK(!strict.error().empty());

  const Json library = Json::parse(text, nullptr, false);
  if (bounded) {
    QF_FUZZ_CHECK(depth(*bounded, bound) <= bound);
    QF_FUZZ_CHECK(!library.is_discarded() && library == *bounded);
  } else if (!library.is_discarded()) {
    QF_FUZZ_CHECK(text_depth(text) > bound);
  }
  if (strict) {
    QF_FUZZ_CHECK(bounded && *bounded == *strict);
    auto again = qf::client::json_parse_strict(strict->dump(), bound);
    QF_FUZZ_CHECK(again && *again == *strict);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  check(text, qf::client::kJsonMaxDepth);
  check(text, data[0] % 8);
  return 0;
}
