#pragma once

#include "QuorlinCore/Async/MainExecutor.hpp"

#include <memory>

class QObject;

namespace quorlin {

// The engine's main executor on the Qt event loop of the thread that creates it: each posted
// function becomes a queued call to one context object, so the event loop runs them one at a
// time, in the order they were posted, from whatever thread. Create it on the GUI thread.
class QtMainExecutor final : public MainExecutor {
public:
    QtMainExecutor();
    ~QtMainExecutor() override;
    QtMainExecutor(const QtMainExecutor&) = delete;
    QtMainExecutor& operator=(const QtMainExecutor&) = delete;

    void post(std::function<void()> work) override;

    // True on the thread whose event loop runs the work.
    bool isCurrent() const;

private:
    QObject* context_;
};

} // namespace quorlin
