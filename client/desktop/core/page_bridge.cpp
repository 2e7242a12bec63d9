/*
 * Checks which addresses the web view may visit, supplies the script injected into the page, and
 * converts between bridge texts and a command call. The script posts each invoke as a JSON text
 * through the "qfc" message handler and resolves or rejects from the text that bridge_reply_text
 * builds. bridge_message_parse reads the incoming side for the command layer, and
 * has_minimized_arg scans the process arguments.
 */
#include "client/desktop/core/page_bridge.hpp"

namespace qf::desktop {

bool page_uri_allowed(std::string_view uri) {
  return uri.starts_with(kPageOrigin) && uri.size() > kPageOrigin.size() && uri[kPageOrigin.size()] == '/';
}

// The script returns at once when the handler is absent or window.qfc already exists, so a second
// injection adds nothing. __qfcEmit walks a copy of the listener list, so a handler that
// unsubscribes while being called does not skip the next one, and a throwing handler is logged
// without stopping the rest.
std::string_view bridge_script() {
  return R"JS((() => {
  const port = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.qfc;
  if (!port || window.qfc) return;
  const listeners = new Map();
  const qfc = {
    invoke(command, args) {
      const message = JSON.stringify({ command: String(command), args: args === undefined ? {} : args });
      return port.postMessage(message).then((text) => {
        const reply = JSON.parse(text);
        if (reply.ok) return reply.value;
        throw reply.value;
      });
    },
    listen(event, handler) {
      const name = String(event);
      if (!listeners.has(name)) listeners.set(name, []);
      listeners.get(name).push(handler);
      return () => {
        const list = listeners.get(name) || [];
        const at = list.indexOf(handler);
        if (at >= 0) list.splice(at, 1);
      };
    },
  };
  Object.defineProperty(window, "qfc", { value: Object.freeze(qfc), writable: false, configurable: false });
  Object.defineProperty(window, "__qfcEmit", {
    value: (event, payload) => {
      for (const handler of (listeners.get(event) || []).slice()) {
        try { handler(payload); } catch (e) { console.error(e); }
      }
    },
    writable: false,
    configurable: false,
  });
})();)JS";
}

// For example ok=true with value 3 gives {"ok":true,"value":3}, and the script throws the value
// when ok is false.
std::string bridge_reply_text(bool ok, const Json& value) {
  return client::json_compact(Json{{"ok", ok}, {"value", value}});
}

std::optional<std::pair<std::string, Json>> bridge_message_parse(std::string_view text) {
  // Parsing with exceptions off yields a discarded value for bad text instead of throwing.
  Json m = Json::parse(text, nullptr, false);
  if (m.is_discarded() || !m.is_object()) return std::nullopt;
  auto c = m.find("command");
  if (c == m.end() || !c->is_string()) return std::nullopt;
  // Moved, not copied: a copy recurses once per level of nesting, and the
  // command layer only refuses deep arguments after this.
  Json args = Json::object();
  // A missing "args" becomes an empty object; present args of any JSON kind pass through
  // unchecked.
  if (auto a = m.find("args"); a != m.end()) args = std::move(*a);
  return std::pair{c->get<std::string>(), std::move(args)};
}

bool has_minimized_arg(const std::vector<std::string>& args) {
  // Only an exact match counts, so "--minimized=1" does not, and the program path is compared too.
  for (const auto& a : args)
    if (a == "--minimized") return true;
  return false;
}

}  // namespace qf::desktop
