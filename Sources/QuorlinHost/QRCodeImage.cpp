#include "QuorlinHost/QRCodeImage.hpp"

#include <qrencode.h>

#include <memory>

namespace quorlin::QRCodeImage {

namespace {

struct QRcodeDeleter {
    void operator()(QRcode* code) const { QRcode_free(code); }
};
using QRcodeHandle = std::unique_ptr<QRcode, QRcodeDeleter>;

} // namespace

std::optional<QImage> makeImage(std::string_view text, int side) {
    if (text.empty() || text.size() > maxBytes || side <= 0)
        return std::nullopt;
    QRcodeHandle code(QRcode_encodeData(static_cast<int>(text.size()),
                                        reinterpret_cast<const unsigned char*>(text.data()), 0, QR_ECLEVEL_L));
    if (!code || code->width <= 0)
        return std::nullopt;

    const int modules = code->width;
    const int withQuietZone = modules + 2 * quietZoneModules;
    // Whole pixels per module keep every module the same size and its edges hard; what is left
    // of the side widens the white border evenly.
    const int scale = side / withQuietZone;
    if (scale < 1)
        return std::nullopt;
    const int origin = (side - modules * scale) / 2;

    QImage image(side, side, QImage::Format_Grayscale8);
    image.fill(255);
    for (int y = 0; y < modules; ++y) {
        for (int x = 0; x < modules; ++x) {
            // Bit 0 of each byte is the module's colour (1 = dark); the other bits say what
            // part of the symbol it belongs to.
            if ((code->data[y * modules + x] & 1) == 0)
                continue;
            for (int dy = 0; dy < scale; ++dy) {
                uchar* line = image.scanLine(origin + y * scale + dy) + origin + x * scale;
                std::fill(line, line + scale, uchar{0});
            }
        }
    }
    return image;
}

} // namespace quorlin::QRCodeImage
