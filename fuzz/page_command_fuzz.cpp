// Page calls: a bridge message as the page sends it, then the argument
// reading of the command it names. A message that reads has a command name;
// an accepted call reads the same way again; a refusal names its command.
#include <cstdint>
#include <string_view>

#include "client/desktop/core/dispatch.hpp"
#include "client/desktop/core/page_bridge.hpp"
#include "fuzz/fuzz_check.hpp"

using namespace qf::desktop;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto message = bridge_message_parse(text);
  if (!message) return 0;
  auto read = command_args_read(message->first, message->second);
  auto again = command_args_read(message->first, message->second);
  QF_FUZZ_CHECK(read.has_value() == again.has_value());
  if (!read) QF_FUZZ_CHECK(read.error().find(message->first) != std::string::npos);
  (void)bridge_reply_text(read.has_value(), read ? Json(nullptr) : Json(read.error()));
  return 0;
}
