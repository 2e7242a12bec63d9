/*
 * Supplies the compiled-in context: one default window, a page lookup that knows only
 * "/index.html", and a 32×32 RGBA icon that make_icon computes at compile time.
 */
#include "client/desktop/window/context.hpp"

#include <array>

namespace qf::desktop {
namespace {

// The default icon: a teal disc with a white ring, drawn at build time.
constexpr std::array<std::uint8_t, kIconBytes> make_icon() {
  std::array<std::uint8_t, kIconBytes> px{};
  for (int y = 0; y < kIconSide; ++y) {
    for (int x = 0; x < kIconSide; ++x) {
      // Doubled coordinates put the centre between pixels. Pixel (16,16) gives dx=dy=1 and d2=2,
      // inside; pixel (0,16) gives dx=-31 and d2=962 > 900, transparent. The ring lies at 10 <
      // distance ≤ 12 pixels.
      int dx = 2 * x + 1 - kIconSide, dy = 2 * y + 1 - kIconSide;
      int d2 = dx * dx + dy * dy;  // (2r)^2
      std::size_t i = static_cast<std::size_t>((y * kIconSide + x) * 4);
      if (d2 > 30 * 30) continue;  // outside: transparent
      bool ring = d2 > 20 * 20 && d2 <= 24 * 24;
      px[i] = ring ? 255 : 20;
      px[i + 1] = ring ? 255 : 150;
      px[i + 2] = ring ? 255 : 140;
      px[i + 3] = 255;
    }
  }
  return px;
}

constexpr std::array<std::uint8_t, kIconBytes> kIcon = make_icon();

}  // namespace

std::optional<std::span<const std::uint8_t>> PageAssets::find(std::string_view key) const {
  if (key == "/index.html") return page_index_compressed();
  return std::nullopt;
}

AppContext generate_context() {
  AppContext ctx{.identity = {}, .windows = {WindowSpec{}}, .assets = {}, .icon = std::span(kIcon)};
  return ctx;
}

}  // namespace qf::desktop
