#pragma once

#include <QImage>

#include <cstddef>
#include <optional>
#include <string_view>

namespace quorlin {

// Draws a text as a QR code for a phone's camera: error-correction level L, black modules on
// white whatever the appearance, a white quiet zone of four modules around the symbol, and
// every module an equal whole number of pixels (no smoothing).
namespace QRCodeImage {

// The side of the image, in pixels.
inline constexpr int imageSide = 512;
// The white border the QR standard asks for around the symbol, in modules.
inline constexpr int quietZoneModules = 4;
// The most bytes the largest symbol holds at level L in byte mode.
inline constexpr std::size_t maxBytes = 2953;

// A square image of `side` pixels of the code of the text's UTF-8 bytes, the symbol centred;
// none when no symbol can hold the text (empty, or longer than `maxBytes`) or when the side is
// too small for one pixel per module with its quiet zone.
std::optional<QImage> makeImage(std::string_view text, int side = imageSide);

} // namespace QRCodeImage
} // namespace quorlin
