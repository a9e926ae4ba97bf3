// fake-notification-server <record-file>: a notification server on the session bus for the
// whole-program test. Appends one line per notification: summary, body and actions, separated
// by tabs. Runs until SIGTERM.

#include "FakeNotificationServer.hpp"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QFile>
#include <QTextStream>

#include <cstdio>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: fake-notification-server <record-file>\n");
        return 2;
    }
    quorlin::testing::FakeNotificationServer server(QDBusConnection::sessionBus(), {"actions", "body"});
    if (!server.registered()) {
        std::fprintf(stderr, "fake-notification-server: cannot own org.freedesktop.Notifications\n");
        return 1;
    }
    const QString record = QString::fromLocal8Bit(argv[1]);
    QObject::connect(&server, &quorlin::testing::FakeNotificationServer::notified, [&] {
        QFile file(record);
        if (!file.open(QIODevice::Append | QIODevice::Text))
            return;
        const auto& posted = server.posted().back();
        QTextStream(&file) << posted.summary << '\t' << posted.body << '\t' << posted.actions.join(',') << '\n';
    });
    return QCoreApplication::exec();
}
