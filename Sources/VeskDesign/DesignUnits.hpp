#pragma once

namespace vesk {

// Every size of the design system (spacing, strokes, font sizes, letter tracking) is given in
// points of a 72-dpi design. One design point is drawn as one Qt logical (device-independent)
// pixel: Qt Quick item geometry, QFont pixel sizes and absolute letter spacing all take that
// unit, and Qt scales it to device pixels for high-density screens itself.
inline constexpr double logicalPixelsPerDesignPoint = 1.0;

} // namespace vesk
