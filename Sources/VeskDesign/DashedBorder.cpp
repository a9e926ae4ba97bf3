#include "VeskDesign/DashedBorder.hpp"

#include "VeskDesign/DesignUnits.hpp"

#include <QPainter>
#include <QPen>

namespace vesk {

DashedBorder::DashedBorder(QQuickItem* parent) : QQuickPaintedItem(parent) {
    // Square, crisp strokes: the design system draws no soft edges.
    setAntialiasing(false);
    connect(this, &DashedBorder::appearanceChanged, this, [this] { update(); });
}

void DashedBorder::paint(QPainter* painter) {
    const double strokeWidth = borderWidth_ * logicalPixelsPerDesignPoint;
    if (strokeWidth <= 0 || width() < strokeWidth || height() < strokeWidth)
        return;
    QPen pen(color_, strokeWidth, Qt::CustomDashLine, Qt::FlatCap, Qt::MiterJoin);
    // QPen's dash lengths are in units of the stroke width.
    pen.setDashPattern({dash_ / borderWidth_, gap_ / borderWidth_});
    painter->setRenderHint(QPainter::Antialiasing, false);
    painter->setPen(pen);
    painter->setBrush(Qt::NoBrush);
    // Inside the edge: the stroke's centre line lies half a stroke in from the item's bounds.
    const double half = strokeWidth / 2.0;
    painter->drawRect(QRectF(half, half, width() - strokeWidth, height() - strokeWidth));
}

} // namespace vesk
