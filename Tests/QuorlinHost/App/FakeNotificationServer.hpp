#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

#include <vector>

namespace quorlin::testing {

// A notification server on a bus: owns org.freedesktop.Notifications, records every
// notification posted to it and answers with increasing ids; a test makes it report a click
// (ActionInvoked) or a close.
class FakeNotificationServer : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    struct Posted {
        uint id = 0;
        QString appName;
        QString summary;
        QString body;
        QStringList actions;
        QVariantMap hints;
    };

    // `capabilities` is what GetCapabilities answers.
    FakeNotificationServer(QDBusConnection bus, QStringList capabilities);
    ~FakeNotificationServer() override;

    // True once the server owns its name.
    bool registered() const { return registered_; }
    const std::vector<Posted>& posted() const { return posted_; }

    void emitActionInvoked(uint id, const QString& key);
    void emitNotificationClosed(uint id, uint reason);

public slots:
    QStringList GetCapabilities();
    uint Notify(const QString& appName, uint replacesId, const QString& appIcon, const QString& summary,
                const QString& body, const QStringList& actions, const QVariantMap& hints, int timeout);
    void CloseNotification(uint id);
    QString GetServerInformation(QString& vendor, QString& version, QString& specVersion);

signals:
    void notified();

private:
    QDBusConnection bus_;
    QStringList capabilities_;
    std::vector<Posted> posted_;
    uint nextID_ = 1;
    bool registered_ = false;
};

} // namespace quorlin::testing
