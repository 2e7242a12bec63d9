// node.toml / client.toml text through the loader and the validator: never a
// crash, every refusal has a text. A file that reads re-renders (the TOML
// library's own writer) to a text that reads to the same records.
//
// The writer is asked for basic strings only: its literal and multi-line
// forms lose text (a value that starts with a newline is written as '''
// followed by that newline, which every reader trims; with multi-line
// strings off it writes a newline raw inside '...', which is no TOML).
#include <toml++/toml.h>

#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "mesh0/config/node_config.hpp"
#include "mesh0/config/node_validate.hpp"

using namespace qf::mesh0;

namespace {

// NaN is a valid entropy threshold but never equal to itself.
NodeConfig comparable(NodeConfig cfg) {
  if (std::isnan(cfg.compress.entropy_skip)) cfg.compress.entropy_skip = -1.0f;
  return cfg;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = node_config_parse(text);
  if (!parsed) QF_FUZZ_CHECK(!parsed.error().empty());

  auto cfg = node_config_read_toml(text);
  if (!cfg) {
    QF_FUZZ_CHECK(!cfg.error().empty());
    return 0;
  }
  QF_FUZZ_CHECK(parsed.has_value() == node_config_validate(*cfg).has_value());

  constexpr auto kBasicStringsOnly = toml::toml_formatter::default_flags & ~toml::format_flags::allow_literal_strings &
                                     ~toml::format_flags::allow_multi_line_strings;
  std::ostringstream rendered;
  rendered << toml::toml_formatter{toml::parse(text), kBasicStringsOnly};
  auto again = node_config_read_toml(rendered.str());
  QF_FUZZ_CHECK(again.has_value());
  QF_FUZZ_CHECK(comparable(*again) == comparable(*cfg));
  return 0;
}
