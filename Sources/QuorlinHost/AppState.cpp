#include "QuorlinHost/AppState.hpp"

#include "QuorlinHost/AppTexts.hpp"
#include "QuorlinHost/KeyringActivity.hpp"
#include "QuorlinHost/NotificationService.hpp"

#include "QuorlinCore/Host/HostController.hpp"
#include "QuorlinCore/Transport/LiveIrohEndpoint.hpp"
#include "QuorlinCore/Transport/TransportFailureMapper.hpp"

#include <QMetaObject>
#include <QPointer>

#include <cstdio>

namespace quorlin {
namespace {

// How long quitting waits for the transport's closes: a connection waits at most 1 s for its
// last data to be acknowledged before it sends its close.
constexpr std::chrono::milliseconds closeWait{2000};

} // namespace

AppState::AppState(std::shared_ptr<HostController> controller, NotificationService* notifications,
                   LaunchAtLogin launchAtLoginEntry, std::shared_ptr<KeyringActivity> keyring,
                   QObject* parent)
    : QObject(parent), controller_(std::move(controller)), notifications_(notifications),
      launchAtLoginEntry_(std::move(launchAtLoginEntry)), keyring_(std::move(keyring)) {
    QPointer<AppState> weak(this);
    if (keyring_) {
        // Keyring calls begin and end on their own threads; the news is handed to this one.
        keyring_->setOnChange([weak] {
            QMetaObject::invokeMethod(
                weak.data(),
                [weak] {
                    if (weak)
                        emit weak->changed();
                },
                Qt::QueuedConnection);
        });
    }
    controller_->setOnChange([weak] {
        if (!weak)
            return;
        weak->reportEndpointKeyFailure();
        emit weak->changed();
    });
    notifications_->onSessionFocus = [weak](const Uuid& id) {
        if (weak)
            weak->controller_->setFocusedSessionID(id);
    };
    // Posted on a later turn of the event loop, never inside the engine's own call.
    controller_->setOnNotification([weak](const NotificationDescriptor& descriptor) {
        if (!weak)
            return;
        QMetaObject::invokeMethod(
            weak.data(),
            [weak, descriptor] {
                if (weak)
                    weak->notifications_->post(descriptor);
            },
            Qt::QueuedConnection);
    });
}

AppState::~AppState() {
    if (keyring_)
        keyring_->setOnChange({});
    shutdown();
    controller_->setOnChange({});
    controller_->setOnNotification({});
}

void AppState::start() {
    if (started_)
        return;
    started_ = true;
    controller_->start();
    notifications_->requestAuthorization();
    assignLaunchAtLogin(launchAtLoginEntry_.isEnabled());
}

void AppState::shutdown() {
    if (!started_ || shutDown_)
        return;
    shutDown_ = true;
    controller_->stop();
    // The program is about to exit: every connection sends its close now, so a connected phone
    // shows the host gone at once instead of after its idle timeout.
    LiveIrohEndpoint::closeAllAndWait(closeWait);
}

void AppState::reportEndpointKeyFailure() {
    const auto& diagnostic = controller_->transportDiagnostic();
    if (!TransportFailureMapper::isEndpointKeyFailure(diagnostic) || reportedAttempt_ == diagnostic.attemptID)
        return;
    reportedAttempt_ = diagnostic.attemptID;
    if (problemWriter_) {
        problemWriter_(AppTexts::keyringUnavailable);
        return;
    }
    std::fprintf(stderr, "%.*s\n", static_cast<int>(AppTexts::keyringUnavailable.size()),
                 AppTexts::keyringUnavailable.data());
}

bool AppState::waitsForKeyring() const {
    return keyring_ && keyring_->busy();
}

void AppState::setLaunchAtLogin(bool enabled) {
    assignLaunchAtLogin(launchAtLoginEntry_.setEnabled(enabled));
}

void AppState::assignLaunchAtLogin(bool value) {
    launchAtLogin_ = value;
    emit launchAtLoginChanged();
}

void AppState::sendTestNotification() {
    const auto& sessions = controller_->sessions();
    NotificationDescriptor descriptor;
    descriptor.kind = NotificationKind::agentFinished;
    descriptor.sessionID = sessions.empty() ? Uuid::random() : sessions.front().id;
    descriptor.title = std::string(AppTexts::testNotificationTitle);
    descriptor.body = std::string(AppTexts::testNotificationBody);
    notifications_->post(descriptor);
}

} // namespace quorlin
