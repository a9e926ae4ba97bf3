#include "QuorlinHost/TrayGlyph.hpp"

#include "VeskDesign/VeskProductTheme.hpp"
#include "VeskDesign/VeskTypography.hpp"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include <array>

namespace quorlin::TrayGlyph {

namespace {

constexpr double cornerRadius = 4.0;  // logical pixels
constexpr double frameWidth = 1.5;    // logical pixels
constexpr double padding = 2.0;       // logical pixels, inside the frame
constexpr int textPixelSize = 6; // logical pixels: "</>" fits the lower half

// A lifter with a barbell overhead, in the upper half of the mark: the symbol the mark carries
// is drawn here rather than taken from a symbol font.
void drawFigure(QPainter& painter, const QColor& color) {
    QPen pen(color, 0.9, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    // The bar and its plates.
    painter.drawLine(QPointF(4.5, 4.0), QPointF(13.5, 4.0));
    painter.drawLine(QPointF(5.0, 3.0), QPointF(5.0, 5.0));
    painter.drawLine(QPointF(13.0, 3.0), QPointF(13.0, 5.0));
    // Arms up to the bar, the body, the legs.
    painter.drawLine(QPointF(7.0, 4.0), QPointF(8.2, 6.6));
    painter.drawLine(QPointF(11.0, 4.0), QPointF(9.8, 6.6));
    painter.drawLine(QPointF(9.0, 6.4), QPointF(9.0, 8.4));
    painter.drawLine(QPointF(9.0, 8.4), QPointF(7.8, 9.8));
    painter.drawLine(QPointF(9.0, 8.4), QPointF(10.2, 9.8));
    painter.setBrush(color);
    painter.setPen(Qt::NoPen);
    painter.drawEllipse(QPointF(9.0, 5.6), 0.8, 0.8);
}

} // namespace

QImage render(vesk::Appearance appearance, int side) {
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.scale(double(side) / logicalSide, double(side) / logicalSide);

    const QColor accent = vesk::VeskProductTheme::quorlin().accent.resolved(appearance);
    const QRectF frame(frameWidth / 2, frameWidth / 2, logicalSide - frameWidth, logicalSide - frameWidth);
    QPainterPath rounded;
    rounded.addRoundedRect(frame, cornerRadius, cornerRadius);
    painter.fillPath(rounded, vesk::VeskColors::ink1.resolved(appearance));
    painter.strokePath(rounded, QPen(vesk::VeskColors::ember.resolved(appearance), frameWidth));

    drawFigure(painter, accent);

    QFont font = vesk::VeskTypography::monoSmall();
    font.setPixelSize(textPixelSize);
    painter.setFont(font);
    painter.setPen(accent);
    const QRectF textArea(padding, logicalSide / 2.0 + 0.5, logicalSide - 2 * padding,
                          logicalSide / 2.0 - padding - 0.5);
    painter.drawText(textArea, Qt::AlignHCenter | Qt::AlignVCenter, QStringLiteral("</>"));
    return image;
}

QIcon icon(vesk::Appearance appearance) {
    QIcon result;
    for (const int side : std::array{16, 22, 24, 32, 48, 64})
        result.addPixmap(QPixmap::fromImage(render(appearance, side)));
    return result;
}

} // namespace quorlin::TrayGlyph
