/*
 * Serves org.freedesktop.Notifications on the connection it is given. The constructor exports this
 * object's slots at the standard path and claims the service name, recording success in
 * registered_; the destructor gives both up. Notify records each call in posted_, with ids
 * counting up from 1, and then emits notified. The emit helpers send ActionInvoked and
 * NotificationClosed from the same path and interface, so a client listening there takes them for
 * this server's own signals.
 */
#include "FakeNotificationServer.hpp"

#include <QDBusMessage>

namespace quorlin::testing {

namespace {
constexpr const char* path = "/org/freedesktop/Notifications";
constexpr const char* interface = "org.freedesktop.Notifications";
} // namespace

FakeNotificationServer::FakeNotificationServer(QDBusConnection bus, QStringList capabilities)
    : bus_(std::move(bus)), capabilities_(std::move(capabilities)) {
    // Because of the &&, the name is claimed only once the object is exported; registered_ is true
    // only if both steps succeed.
    registered_ = bus_.registerObject(path, this, QDBusConnection::ExportAllSlots) &&
                  bus_.registerService(interface);
}

FakeNotificationServer::~FakeNotificationServer() {
    bus_.unregisterService(interface);
    bus_.unregisterObject(path);
}

QStringList FakeNotificationServer::GetCapabilities() { return capabilities_; }

uint FakeNotificationServer::Notify(const QString& appName, uint, const QString&, const QString& summary,
                                    const QString& body, const QStringList& actions, const QVariantMap& hints,
                                    int) {
    const uint id = nextID_++;
    posted_.push_back({id, appName, summary, body, actions, hints});
    emit notified();
    return id;
}

// Closing by request is reported with reason 3, the specification's code for a close through
// CloseNotification.
void FakeNotificationServer::CloseNotification(uint id) { emitNotificationClosed(id, 3); }

QString FakeNotificationServer::GetServerInformation(QString& vendor, QString& version, QString& specVersion) {
    vendor = "Quorlin tests";
    version = "1";
    specVersion = "1.2";
    return "fake";
}

void FakeNotificationServer::emitActionInvoked(uint id, const QString& key) {
    auto signal = QDBusMessage::createSignal(path, interface, "ActionInvoked");
    signal << id << key;
    bus_.send(signal);
}

void FakeNotificationServer::emitNotificationClosed(uint id, uint reason) {
    auto signal = QDBusMessage::createSignal(path, interface, "NotificationClosed");
    signal << id << reason;
    bus_.send(signal);
}

} // namespace quorlin::testing
