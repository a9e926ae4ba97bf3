#pragma once

#include <QImage>
#include <QObject>

#include <memory>

namespace quorlin {

class HostController;

// The image of the pairing QR code the popover shows, made again whenever the engine's pairing
// payload changes; none when the payload cannot be shown. Read again from the engine's published
// state at every change the app state forwards. Main thread only.
class PopoverStatus : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool showsCode READ showsCode NOTIFY changed)
    // Changes with every new code image, so that an image source naming it loads the new one.
    Q_PROPERTY(int codeRevision READ codeRevision NOTIFY changed)

public:
    explicit PopoverStatus(std::shared_ptr<HostController> controller, QObject* parent = nullptr);

    bool showsCode() const { return !codeImage_.isNull(); }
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
    std::string codeText_;
    QImage codeImage_;
    int codeRevision_ = 0;
};

} // namespace quorlin
