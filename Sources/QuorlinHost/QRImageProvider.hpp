#pragma once

#include <QPointer>
#include <QQuickImageProvider>

namespace quorlin {

class PopoverStatus;

// Hands the popover's QML the current pairing QR code: `image://pairing/<revision>`.
class QRImageProvider final : public QQuickImageProvider {
public:
    static constexpr const char* providerID = "pairing";

    explicit QRImageProvider(PopoverStatus* status);

    QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;

private:
    QPointer<PopoverStatus> status_;
};

} // namespace quorlin
