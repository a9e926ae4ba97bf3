#pragma once

#include <QString>

#include <sys/types.h>

namespace quorlin::testing {

// A dbus-daemon of its own with the session bus's rules, started for a test and stopped (by
// its pid) when this goes.
class PrivateSessionBus {
public:
    PrivateSessionBus();
    ~PrivateSessionBus();
    PrivateSessionBus(const PrivateSessionBus&) = delete;
    PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

    // Empty when the daemon did not start.
    const QString& address() const { return address_; }

private:
    pid_t pid_ = -1;
    QString address_;
};

} // namespace quorlin::testing
