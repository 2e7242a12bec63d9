/*
 * Decides whether an argument list is exactly one form and collects its placeholder values. pieces
 * splits each pattern argument into literal text and typed holes. match_pieces walks those pieces
 * along the real argument. For each hole it tries every length, shortest first, that typed
 * accepts, and backtracks when the rest fails to match. form_match requires the same number of
 * arguments as the form, matches each one whole, and gathers every hole's value, across all
 * arguments, into one list in order.
 */
#include "form.hpp"

#include "text.hpp"

namespace winsim {
namespace {

bool list32(std::string_view v) {
  // '<ip4>/32','<ip4>/32',...
  while (true) {
    if (v.size() < 2 || v.front() != '\'') return false;
    auto close = v.find('\'', 1);
    if (close == std::string_view::npos) return false;
    auto item = v.substr(1, close - 1);
    // Needs at least one byte before "/32", and that part must parse as IPv4.
    if (item.size() < 4 || item.substr(item.size() - 3) != "/32" || !ip4_parse(item.substr(0, item.size() - 3))) {
      return false;
    }
    v.remove_prefix(close + 1);
    if (v.empty()) return true;
    if (v.front() != ',') return false;
    v.remove_prefix(1);
  }
}

bool iplist(std::string_view v) {
  // '<ip>','<ip>',...
  while (true) {
    if (v.size() < 2 || v.front() != '\'') return false;
    auto close = v.find('\'', 1);
    // There is no whitespace skipping, so "'a', 'b'" fails at the space after the comma.
    if (close == std::string_view::npos || !ip_parse(v.substr(1, close - 1))) return false;
    v.remove_prefix(close + 1);
    if (v.empty()) return true;
    if (v.front() != ',') return false;
    v.remove_prefix(1);
  }
}

// A host name as the client writes it into a script: 1 to 253 bytes of ASCII
// letters, digits, '-', '.' and '_'.
bool host_name(std::string_view v) {
  // Empty text passes here; typed rejects empty values before this is reached.
  if (v.size() > 253) return false;
  for (char ch : v) {
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' ||
              ch == '.' || ch == '_';
    if (!ok) return false;
  }
  return true;
}

bool typed(std::string_view kind, std::string_view v) {
  // Every type rejects empty text, so a hole always takes at least one byte.
  if (v.empty()) return false;
  if (kind == "ip4") return ip4_parse(v).has_value();
  if (kind == "ip6") return ip6_parse(v).has_value();
  if (kind == "ip") return ip_parse(v).has_value();
  if (kind == "u32") return u32_parse(v).has_value();
  if (kind == "mask") return mask_prefix(v).has_value();
  // cidr4 and cidr6 accept the same syntax and are told apart by the parsed address's family.
  if (kind == "cidr4") return cidr_parse(v).has_value() && !cidr_parse(v)->addr.v6;
  if (kind == "cidr6") return cidr_parse(v).has_value() && cidr_parse(v)->addr.v6;
  if (kind == "ifname") return ifname_ok(v);
  if (kind == "list32") return list32(v);
  if (kind == "iplist") return iplist(v);
  if (kind == "name") return host_name(v);
  if (kind == "text") return true;
  // Unknown kinds never match, though pieces only makes holes for the known ones.
  return false;
}

struct Piece {
  bool hole;
  std::string_view text;  // literal text, or the placeholder's type
};

// "mtu={u32}" gives literal "mtu=" then hole "u32". "name=\"{ifname}\"" gives "name=\"", hole
// "ifname", "\"".
std::vector<Piece> pieces(std::string_view pattern) {
  std::vector<Piece> out;
  while (!pattern.empty()) {
    auto open = pattern.find('{');
    auto close = open == std::string_view::npos ? open : pattern.find('}', open);
    // A brace that does not open a known placeholder is literal text.
    while (open != std::string_view::npos && close != std::string_view::npos) {
      auto kind = pattern.substr(open + 1, close - open - 1);
      if (kind == "ip4" || kind == "ip6" || kind == "ip" || kind == "u32" || kind == "mask" || kind == "cidr4" ||
          kind == "cidr6" || kind == "ifname" || kind == "list32" || kind == "iplist" || kind == "name" ||
          kind == "text") {
        break;
      }
      open = pattern.find('{', open + 1);
      close = open == std::string_view::npos ? open : pattern.find('}', open);
    }
    // No placeholder remains, so the whole rest becomes one literal piece.
    if (open == std::string_view::npos || close == std::string_view::npos) {
      out.push_back({false, pattern});
      break;
    }
    // An empty literal is not pushed when the hole starts the text.
    if (open > 0) out.push_back({false, pattern.substr(0, open)});
    out.push_back({true, pattern.substr(open + 1, close - open - 1)});
    pattern.remove_prefix(close + 1);
  }
  return out;
}

bool match_pieces(std::span<const Piece> ps, std::string_view text, std::vector<std::string>& caps) {
  // A match needs both the pieces and the text used up, so trailing characters fail.
  if (ps.empty()) return text.empty();
  const auto& p = ps.front();
  if (!p.hole) {
    if (text.substr(0, p.text.size()) != p.text) return false;
    return match_pieces(ps.subspan(1), text.substr(p.text.size()), caps);
  }
  // For "mtu={u32}" against "mtu=1400": if "1" passes as u32, the left-over "400" fails against no
  // pieces. The length then grows until "1400" leaves nothing over.
  for (std::size_t len = 1; len <= text.size(); ++len) {
    auto value = text.substr(0, len);
    if (!typed(p.text, value)) continue;
    caps.emplace_back(value);
    if (match_pieces(ps.subspan(1), text.substr(len), caps)) return true;
    // Removes the value of a failed attempt so caps holds only values on the path that matched.
    caps.pop_back();
  }
  return false;
}

}  // namespace

std::optional<std::vector<std::string>> form_match(const Form& form, std::span<const std::string> args) {
  // Different counts fail at once. Since each argument must be consumed whole, one argument never
  // matches across two pattern arguments.
  if (args.size() != form.argv.size()) return std::nullopt;
  std::vector<std::string> caps;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (!match_pieces(pieces(form.argv[i]), args[i], caps)) return std::nullopt;
  }
  // For netsh-set-address the list is ifname, ip4 and mask, in that order.
  return caps;
}

}  // namespace winsim
