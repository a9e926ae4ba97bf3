#include "QuorlinHost/QtMainExecutor.hpp"

#include <QMetaObject>
#include <QObject>
#include <QThread>

namespace quorlin {

QtMainExecutor::QtMainExecutor() : context_(new QObject) {}

QtMainExecutor::~QtMainExecutor() {
    // The last owner may let go on another thread; the context object belongs to its own.
    if (context_->thread() == QThread::currentThread())
        delete context_;
    else
        context_->deleteLater();
}

void QtMainExecutor::post(std::function<void()> work) {
    // Queued calls to one receiver at one priority are delivered in the order they were posted.
    QMetaObject::invokeMethod(context_, std::move(work), Qt::QueuedConnection);
}

bool QtMainExecutor::isCurrent() const { return context_->thread() == QThread::currentThread(); }

} // namespace quorlin
