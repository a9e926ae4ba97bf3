#pragma once

#include <QImage>
#include <QObject>
#include <QString>

#include <memory>

namespace quorlin {

class HostController;

// What the popover window shows until its sections arrive: the header's texts and connection
// badge, and the pairing QR code or why there is none. Read again from the engine's published
// state at every change the app state forwards. Main thread only.
class PopoverStatus : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString kicker READ kicker CONSTANT)
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(QString badgeText READ badgeText NOTIFY changed)
    Q_PROPERTY(bool showsCode READ showsCode NOTIFY changed)
    Q_PROPERTY(QString unavailableMessage READ unavailableMessage NOTIFY changed)
    // Changes with every new code image, so that an image source naming it loads the new one.
    Q_PROPERTY(int codeRevision READ codeRevision NOTIFY changed)

public:
    explicit PopoverStatus(std::shared_ptr<HostController> controller, QObject* parent = nullptr);

    QString kicker() const;
    QString title() const;
    QString badgeText() const { return badgeText_; }
    bool showsCode() const { return !codeImage_.isNull(); }
    QString unavailableMessage() const { return unavailableMessage_; }
    int codeRevision() const { return codeRevision_; }
    // The QR code of the pairing payload; null when none is shown.
    const QImage& codeImage() const { return codeImage_; }
    // The text the code holds; empty when none is shown.
    const std::string& codeText() const { return codeText_; }

public slots:
    // Reads the engine's state again.
    void refresh();

signals:
    void changed();

private:
    std::shared_ptr<HostController> controller_;
    QString badgeText_;
    QString unavailableMessage_;
    std::string codeText_;
    QImage codeImage_;
    int codeRevision_ = 0;
};

} // namespace quorlin
