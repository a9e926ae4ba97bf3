#pragma once

#include "VeskDesign/VeskColors.hpp"

#include <QIcon>
#include <QImage>

namespace quorlin {

// The tray icon's mark: a rounded square framed in ember on the ink1 fill, holding a small
// figure at a barbell over the text "</>", both in the product's accent. Drawn for the given
// appearance at 18 by 18 logical pixels, scaled to each pixel size a tray asks for.
namespace TrayGlyph {

// The mark's side at scale 1, in logical pixels.
inline constexpr int logicalSide = 18;

// The mark drawn into a square image of `side` pixels.
QImage render(vesk::Appearance appearance, int side);

// The mark at the sizes trays use (16 to 64 pixels).
QIcon icon(vesk::Appearance appearance);

} // namespace TrayGlyph
} // namespace quorlin
