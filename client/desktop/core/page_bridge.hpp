#pragma once
// The page's side of the bridge: the script that defines window.qfc, the
// form of its messages and replies, and which addresses the web view may
// show. No toolkit here; the window layer carries the messages.

#include "client/core/json_text.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qf::desktop {

using client::Json;

// The origin the page is served from; the web view never leaves it.
inline constexpr std::string_view kPageScheme = "qfc";
inline constexpr std::string_view kPageOrigin = "qfc://app";

// Whether a web view may go to `uri`: only the embedded page's origin.
bool page_uri_allowed(std::string_view uri);

// The script injected at document start: window.qfc.invoke(command, args)
// (a promise that resolves with the reply or rejects with the error text)
// and window.qfc.listen(event, handler) over the "qfc" message handler.
std::string_view bridge_script();

// The bridge's reply text for one call outcome: {"ok":…,"value":…}.
std::string bridge_reply_text(bool ok, const Json& value);

// The command name and arguments of a bridge message
// ({"command": text, "args": value}), or nothing for a message that does
// not read.
std::optional<std::pair<std::string, Json>> bridge_message_parse(std::string_view text);

// True when `args` (the program path included) hold "--minimized".
bool has_minimized_arg(const std::vector<std::string>& args);

}  // namespace qf::desktop
