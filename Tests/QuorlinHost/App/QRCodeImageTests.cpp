// The pairing QR code as a phone's camera sees it: decoded by zbar from the PNG, with its quiet
// zone, also when it sits on a dark window.

#include "QuorlinHost/QRCodeImage.hpp"

#include <QColor>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <optional>
#include <string>

using namespace quorlin;

namespace {

// What zbarimg reads from the image, byte for byte; none when it finds no code.
std::optional<std::string> decode(const QImage& image) {
    // The folder and its PNG are removed when this returns, after zbarimg has read the file.
    QTemporaryDir folder;
    const QString file = folder.filePath("code.png");
    if (!image.save(file))
        return std::nullopt;
    // --raw prints only the payload and -Sbinary asks for its bytes as they are, so the result
    // compares byte for byte; a nonzero status from pclose, as when no code is found, gives none.
    const std::string command = "zbarimg --nodbus --quiet --raw -Sbinary '" + file.toStdString() + "' 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return std::nullopt;
    std::string output;
    std::array<char, 4096> buffer{};
    while (const auto read = std::fread(buffer.data(), 1, buffer.size(), pipe))
        output.append(buffer.data(), read);
    if (::pclose(pipe) != 0)
        return std::nullopt;
    return output;
}

// Appends pattern characters after the prefix until the text is `length` long; resize cuts it when
// the 15-character prefix alone is longer. For 400, the text is the prefix and 385 pattern
// characters.
std::string payloadOfLength(std::size_t length) {
    std::string text = "quorlin://pair?";
    const std::string pattern = "Zm9vYmFyYmF6cXV4LTAxMjM0NTY3ODk";
    while (text.size() < length)
        text += pattern[text.size() % pattern.size()];
    text.resize(length);
    return text;
}

struct Geometry {
    int moduleSide = 0;
    QRect symbol;
};

// The pixel size of a module (from the top-left finder pattern, 7 modules wide) and the box
// around every black pixel.
Geometry measure(const QImage& image) {
    Geometry geometry;
    // The bounds start past the image on the low side and at -1 on the high side, so the first
    // black pixel sets all four.
    int left = image.width(), top = image.height(), right = -1, bottom = -1;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (qGray(image.pixel(x, y)) != 0)
                continue;
            left = std::min(left, x);
            right = std::max(right, x);
            top = std::min(top, y);
            bottom = std::max(bottom, y);
        }
    }
    geometry.symbol = QRect(QPoint(left, top), QPoint(right, bottom));
    // From the leftmost, topmost black pixel the black run along the top row is the finder
    // pattern's top edge; a run that is not a multiple of 7 gives moduleSide 0, which the test
    // rejects.
    int run = 0;
    while (left + run < image.width() && qGray(image.pixel(left + run, top)) == 0)
        ++run;
    geometry.moduleSide = run % 7 == 0 ? run / 7 : 0;
    return geometry;
}

TEST(QRCodeImage, DecodesToTheExactTextAtEverySizeUpToTheLargestSymbol) {
    const std::array texts{
        std::string("quorlin://pair?v=1&h=ABC"),
        std::string("Grüße, 東京 — UTF-8 text"),
        payloadOfLength(400),
        payloadOfLength(QRCodeImage::maxBytes),
    };
    for (const auto& text : texts) {
        // The trace shows the text's length, so a failure says which payload it was.
        SCOPED_TRACE(text.size());
        const auto image = QRCodeImage::makeImage(text);
        ASSERT_TRUE(image);
        // Every payload, up to maxBytes, comes out at the default side of 512.
        EXPECT_EQ(image->size(), QSize(512, 512));
        EXPECT_EQ(decode(*image), text);
    }
}

TEST(QRCodeImage, OneByteMoreThanTheLargestSymbolHoldsGivesNoImage) {
    EXPECT_FALSE(QRCodeImage::makeImage(payloadOfLength(QRCodeImage::maxBytes + 1)));
    // An empty text gives no image either.
    EXPECT_FALSE(QRCodeImage::makeImage(""));
}

TEST(QRCodeImage, IsTheSameForTheSameText) {
    const auto first = QRCodeImage::makeImage("quorlin://pair?same");
    const auto second = QRCodeImage::makeImage("quorlin://pair?same");
    ASSERT_TRUE(first && second);
    // Compares the images pixel for pixel, so the drawing depends on the text alone.
    EXPECT_EQ(*first, *second);
}

TEST(QRCodeImage, HasWholePixelModulesOnlyBlackOrWhiteAndAFourModuleQuietZone) {
    for (const std::size_t length : {20u, 400u, 2953u}) {
        SCOPED_TRACE(length);
        const auto image = QRCodeImage::makeImage(payloadOfLength(length));
        ASSERT_TRUE(image);
        // Any grey pixel would mean a module edge fell between pixels.
        for (int y = 0; y < image->height(); ++y)
            for (int x = 0; x < image->width(); ++x)
                ASSERT_TRUE(qGray(image->pixel(x, y)) == 0 || qGray(image->pixel(x, y)) == 255) << x << "," << y;
        const auto geometry = measure(*image);
        ASSERT_GT(geometry.moduleSide, 0);
        // A symbol width that is a whole number of modules means every module has the same pixel
        // side.
        EXPECT_EQ(geometry.symbol.width() % geometry.moduleSide, 0);
        const int quiet = 4 * geometry.moduleSide;
        EXPECT_GE(geometry.symbol.left(), quiet);
        EXPECT_GE(geometry.symbol.top(), quiet);
        // right() is inclusive, so width - 1 - right() counts the white columns to the right of
        // the symbol.
        EXPECT_GE(image->width() - 1 - geometry.symbol.right(), quiet);
        EXPECT_GE(image->height() - 1 - geometry.symbol.bottom(), quiet);
    }
}

TEST(QRCodeImage, ScansOnADarkWindowThanksToItsOwnWhiteBorder) {
    const std::string text = payloadOfLength(300);
    // Drawn as small as it can be, so its quiet zone is only the four modules.
    const auto image = QRCodeImage::makeImage(text, 160);
    ASSERT_TRUE(image);
    QImage window(400, 400, QImage::Format_RGB32);
    // A near-black fill: only the image's own white border keeps the symbol apart from it.
    window.fill(QColor(0x10, 0x0D, 0x09));
    // At 120 the 160-pixel image fits wholly inside the 400-pixel window, with dark all around it.
    QPainter(&window).drawImage(120, 120, *image);
    EXPECT_EQ(decode(window), text);
}

TEST(QRCodeImage, GivesNoImageWhenTheSideCannotHoldOnePixelPerModule) {
    // The same payload fails at a side of 150 and succeeds at 185, so the limit lies between them.
    EXPECT_FALSE(QRCodeImage::makeImage(payloadOfLength(2953), 150));
    EXPECT_TRUE(QRCodeImage::makeImage(payloadOfLength(2953), 185));
}

} // namespace
