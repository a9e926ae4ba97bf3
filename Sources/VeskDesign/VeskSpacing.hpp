#pragma once

namespace vesk {

// The spacing scale, in design points (see DesignUnits.hpp).
namespace VeskSpacing {
inline constexpr double xs = 4;
inline constexpr double sm = 8;
inline constexpr double md = 16;
inline constexpr double lg = 24;
inline constexpr double xl = 32;
inline constexpr double xxl = 48;
inline constexpr double sidebarWidth = 240;
// Square corners everywhere.
inline constexpr double cornerRadius = 0;
inline constexpr double focusOutlineWidth = 1;
// Gap between a control's edge and its keyboard-focus outline.
inline constexpr double focusOutlineOffset = 3;
} // namespace VeskSpacing

} // namespace vesk
