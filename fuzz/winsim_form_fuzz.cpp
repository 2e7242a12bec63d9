// Command lines given to the simulated console tools, through the form
// matcher as the program runs it: every form of the tool is tried. The first
// byte picks the tool, the rest are the arguments separated by NUL bytes.
// A command line matches at most one form, and the values it captured put
// back into the form's placeholders give the command line again.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.hpp"
#include "platform/tools/winsim/form.hpp"

namespace {

constexpr std::string_view kTools[] = {"netsh", "route", "tasklist", "powershell", "ipconfig"};
constexpr std::string_view kKinds[] = {"ip4",   "ip6",    "ip",     "u32",    "mask", "cidr4",
                                       "cidr6", "ifname", "list32", "iplist", "name"};

bool known_kind(std::string_view k) {
  for (auto kind : kKinds)
    if (k == kind) return true;
  return false;
}

// The pattern with its placeholders replaced by `caps` from `next` on.
std::string fill(std::string_view pattern, const std::vector<std::string>& caps, std::size_t& next) {
  std::string out;
  std::size_t i = 0;
  while (i < pattern.size()) {
    if (pattern[i] == '{') {
      auto close = pattern.find('}', i);
      if (close != std::string_view::npos && known_kind(pattern.substr(i + 1, close - i - 1))) {
        if (next >= caps.size()) return out + "<missing value>";
        out += caps[next++];
        i = close + 1;
        continue;
      }
    }
    out += pattern[i++];
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view tool = kTools[data[0] % std::size(kTools)];
  std::vector<std::string> args;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  while (!rest.empty()) {
    auto nul = rest.find('\0');
    args.emplace_back(rest.substr(0, nul));
    rest.remove_prefix(nul == std::string_view::npos ? rest.size() : nul + 1);
  }

  const winsim::Form* matched = nullptr;
  for (const auto& f : winsim::forms()) {
    if (f.tool != tool) continue;
    auto caps = winsim::form_match(f, args);
    if (!caps) continue;
    QF_FUZZ_CHECK(matched == nullptr);  // one form per command line
    matched = &f;
    std::size_t next = 0;
    for (std::size_t i = 0; i < args.size(); ++i) QF_FUZZ_CHECK(fill(f.argv[i], *caps, next) == args[i]);
    QF_FUZZ_CHECK(next == caps->size());
    for (const auto& c : *caps) QF_FUZZ_CHECK(!c.empty());
  }
  return 0;
}
