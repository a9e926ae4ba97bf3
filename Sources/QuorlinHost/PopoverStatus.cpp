/*
 * Turns the controller's pairing payload into the QR code image the popover shows. The constructor
 * reads the state once, and `refresh` reads it again on each forwarded change. `changed` is
 * emitted, and the revision bumped, only when the shown text or the presence of an image differs
 * from what is held.
 */
#include "QuorlinHost/PopoverStatus.hpp"

#include "QuorlinHost/Presenters/PairingSection.hpp"
#include "QuorlinHost/QRCodeImage.hpp"

#include "QuorlinCore/Host/HostController.hpp"

namespace quorlin {

PopoverStatus::PopoverStatus(std::shared_ptr<HostController> controller, QObject* parent)
    : QObject(parent), controller_(std::move(controller)) {
    refresh();
}

void PopoverStatus::refresh() {
    auto section = PairingSection::of(controller_->pairingPayload(), controller_->relayConfiguration(),
                                      controller_->hasNoNetwork());
    QImage image;
    if (section.qrText) {
        // The cached image is reused when the text is unchanged and an image exists, so an
        // unchanged payload is not rendered again.
        if (*section.qrText != codeText_ || codeImage_.isNull()) {
            if (auto made = QRCodeImage::makeImage(*section.qrText))
                image = std::move(*made);
        } else {
            image = codeImage_;
        }
        // A text that could not be rendered is swapped for the render-failed section, and the text
        // stored below then comes from that section.
        if (image.isNull())
            section = PairingSection::renderFailed();
    }

    const std::string text = section.qrText.value_or(std::string());
    // The same text with the same image presence means nothing visible changed: no signal, and the
    // revision stays.
    if (text == codeText_ && image.isNull() == codeImage_.isNull())
        return;
    codeText_ = text;
    codeImage_ = image;
    ++codeRevision_;
    emit changed();
}

} // namespace quorlin
