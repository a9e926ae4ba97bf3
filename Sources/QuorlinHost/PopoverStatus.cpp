#include "QuorlinHost/PopoverStatus.hpp"

#include "QuorlinHost/AppTexts.hpp"
#include "QuorlinHost/Presenters/ConnectionBadge.hpp"
#include "QuorlinHost/Presenters/PairingSection.hpp"
#include "QuorlinHost/QRCodeImage.hpp"

#include "QuorlinCore/Host/HostController.hpp"

namespace quorlin {

PopoverStatus::PopoverStatus(std::shared_ptr<HostController> controller, QObject* parent)
    : QObject(parent), controller_(std::move(controller)) {
    refresh();
}

QString PopoverStatus::kicker() const { return QString::fromUtf8(AppTexts::headerKicker); }
QString PopoverStatus::title() const { return QString::fromUtf8(AppTexts::headerTitle); }

void PopoverStatus::refresh() {
    const auto badge = ConnectionBadge::of(controller_->transportDiagnostic());
    auto section = PairingSection::of(controller_->pairingPayload(), controller_->relayConfiguration());
    QImage image;
    if (section.qrText) {
        if (*section.qrText != codeText_ || codeImage_.isNull()) {
            if (auto made = QRCodeImage::makeImage(*section.qrText))
                image = std::move(*made);
        } else {
            image = codeImage_;
        }
        if (image.isNull())
            section = PairingSection::renderFailed();
    }

    const std::string text = section.qrText.value_or(std::string());
    const QString message = QString::fromStdString(section.unavailableMessage);
    const bool codeChanged = text != codeText_;
    if (!codeChanged && badge.label == badgeText_ && message == unavailableMessage_)
        return;
    badgeText_ = badge.label;
    unavailableMessage_ = message;
    if (codeChanged) {
        codeText_ = text;
        codeImage_ = image;
        ++codeRevision_;
    }
    emit changed();
}

} // namespace quorlin
