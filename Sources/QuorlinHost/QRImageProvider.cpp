#include "QuorlinHost/QRImageProvider.hpp"

#include "QuorlinHost/PopoverStatus.hpp"
#include "QuorlinHost/QRCodeImage.hpp"

#include <algorithm>

namespace quorlin {

QRImageProvider::QRImageProvider(PopoverStatus* status)
    : QQuickImageProvider(QQuickImageProvider::Image), status_(status) {}

QImage QRImageProvider::requestImage(const QString&, QSize* size, const QSize& requestedSize) {
    // Drawn at the size the view shows it, so every module is a whole number of screen pixels.
    QImage image;
    if (status_ && status_->showsCode()) {
        const int side = requestedSize.isValid() ? std::min(requestedSize.width(), requestedSize.height())
                                                 : QRCodeImage::imageSide;
        if (auto made = QRCodeImage::makeImage(status_->codeText(), side))
            image = std::move(*made);
        else
            image = status_->codeImage();
    }
    if (size)
        *size = image.size();
    return image;
}

} // namespace quorlin
