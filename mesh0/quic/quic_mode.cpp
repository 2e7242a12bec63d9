/*
 * Maps QuicMode to its status, log and wire texts, and parses the setting, rejecting "auto" and
 * unknown words with error texts in two languages.
 */
#include "mesh0/quic/quic_mode.hpp"

#include <fmt/format.h>

#include "mesh0/base/text.hpp"

namespace qf::mesh0 {

std::string_view quic_mode_status_text(QuicMode mode) { return mode == QuicMode::Fast ? "fast" : "reliable"; }

std::string_view quic_mode_log_text(QuicMode mode) { return mode == QuicMode::Fast ? "Fast" : "Reliable"; }

// Fast (0) gives 1 and Reliable (1) gives 2, so this function never yields a zero byte.
std::uint8_t quic_mode_wire_byte(QuicMode mode) { return static_cast<std::uint8_t>(mode) + 1; }

std::expected<std::optional<QuicMode>, std::string> quic_mode_parse(std::string_view text) {
  const std::string_view t = trim(text);
  // Empty or "off" is a success with no mode, which is distinct from the error an unknown word
  // gives.
  if (t.empty() || t == "off") return std::optional<QuicMode>{};
  if (t == "fast") return std::optional<QuicMode>{QuicMode::Fast};
  if (t == "reliable") return std::optional<QuicMode>{QuicMode::Reliable};
  if (t == "auto") {
    return std::unexpected(
        std::string("quic=\"auto\"(按 leg 丢包率自动选)是下一版功能,本版请明确选 \"fast\" 或 \"reliable\" / "
                    "quic=\"auto\" is a next-version feature; please choose \"fast\" or \"reliable\" explicitly"));
  }
  // The quoted word is shown in both language halves of the error.
  const std::string shown = quote_text(t);
  return std::unexpected(
      fmt::format("无法识别的 quic 模式 {},可选 \"\"(关)/\"fast\"/\"reliable\" / unrecognized quic mode {}; valid: "
                  "\"\"(off)/\"fast\"/\"reliable\"",
                  shown, shown));
}

}  // namespace qf::mesh0
