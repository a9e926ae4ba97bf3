#pragma once

#include <QColor>
#include <QQuickPaintedItem>
#include <QtQml/qqmlregistration.h>

namespace vesk {

// A rectangular dashed border drawn inside the item's edge (Qt Quick has no dashed stroke
// without the Shapes module). Lengths in design points.
class DashedBorder : public QQuickPaintedItem {
    Q_OBJECT
    QML_NAMED_ELEMENT(VeskDashedBorder)
    Q_PROPERTY(QColor color MEMBER color_ NOTIFY appearanceChanged)
    Q_PROPERTY(double borderWidth MEMBER borderWidth_ NOTIFY appearanceChanged)
    Q_PROPERTY(double dash MEMBER dash_ NOTIFY appearanceChanged)
    Q_PROPERTY(double gap MEMBER gap_ NOTIFY appearanceChanged)

public:
    explicit DashedBorder(QQuickItem* parent = nullptr);
    void paint(QPainter* painter) override;

signals:
    void appearanceChanged();

private:
    QColor color_;
    double borderWidth_ = 1;
    double dash_ = 6;
    double gap_ = 4;
};

} // namespace vesk
