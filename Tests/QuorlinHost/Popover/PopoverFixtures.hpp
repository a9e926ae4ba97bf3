#pragma once

#include "QuorlinCore/Messages/PairingRequest.hpp"
#include "QuorlinCore/Messages/SessionSummary.hpp"
#include "QuorlinCore/Models/RemoteHostConfig.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#include <memory>
#include <string>

namespace quorlin::test {

inline PairingRequest pendingDevice(std::string name, std::uint8_t keyByte) {
    return {Uuid::random(), std::move(name), Bytes(32, keyByte), std::nullopt};
}

inline SessionSummary session(std::string title, SessionKind kind = SessionKind::terminal) {
    return {Uuid::random(), std::move(title), kind, "/home/someone", true};
}

inline RemoteHostConfig remoteHost(std::string name) {
    RemoteHostConfig host;
    host.id = Uuid::random();
    host.name = std::move(name);
    host.connection = ConnectionConfig{ConnectionConfig::SSHPTY{"build-box", "someone"}};
    return host;
}

// A settings file of the test's own, so no test reads or writes the user's.
inline std::unique_ptr<QSettings> settingsIn(const QTemporaryDir& dir) {
    return std::make_unique<QSettings>(dir.filePath(QStringLiteral("popover.ini")), QSettings::IniFormat);
}

// Runs what the event loop has queued (the controller reads the engine once per turn).
inline void settle() {
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
}

// Points PATH and HOME at the test's folders while it lives, so the agent lookup sees only
// what the test installs there.
class PathOverride {
public:
    PathOverride(const QByteArray& path, const QByteArray& home)
        : path_(qgetenv("PATH")), home_(qgetenv("HOME")) {
        qputenv("PATH", path);
        qputenv("HOME", home);
    }
    ~PathOverride() {
        qputenv("PATH", path_);
        qputenv("HOME", home_);
    }
    PathOverride(const PathOverride&) = delete;
    PathOverride& operator=(const PathOverride&) = delete;

private:
    QByteArray path_;
    QByteArray home_;
};

// An executable file that stands for a tool.
inline void installStub(const QDir& folder, const QString& name) {
    QFile file(folder.filePath(name));
    if (!file.open(QIODevice::WriteOnly))
        return;
    file.write("#!/bin/sh\n");
    file.close();
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

} // namespace quorlin::test
