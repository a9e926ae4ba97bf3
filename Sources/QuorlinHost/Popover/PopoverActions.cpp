// The popover's actions: each calls the engine once; those that can fail write their failure
// into the banner and clear it when they succeed.
#include "QuorlinHost/Popover/PopoverController.hpp"
#include "QuorlinHost/Popover/PopoverEngine.hpp"
#include "QuorlinHost/Presenters/BannerTexts.hpp"

#include <exception>

namespace quorlin {

namespace {

// The description of a failure that is no std::exception and so carries none of its own.
constexpr std::string_view unknownError = "unknown error";

// Text that is not a valid identifier gives nullopt, and the actions below then do nothing.
std::optional<Uuid> identifier(const QString& text) {
    return Uuid::parse(text.toStdString());
}

// Rethrows the stored exception to read its message; anything that is not a std::exception is
// described as "unknown error".
std::string describe(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return std::string(unknownError);
    }
}

} // namespace

// Does nothing when the engine is gone (the QPointer is cleared) or the identifier does not parse.
void PopoverController::approve(const QString& deviceID) {
    const auto id = identifier(deviceID);
    if (engine_ && id)
        engine_->approve(*id);
}

void PopoverController::deny(const QString& deviceID, const QByteArray& publicKey) {
    const auto id = identifier(deviceID);
    if (!engine_ || !id)
        return;
    // The QByteArray's bytes are read as unsigned bytes and copied into a new Bytes value.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(publicKey.constData());
    engine_->deny(*id, Bytes(bytes, bytes + publicKey.size()));
}

void PopoverController::closeSession(const QString& sessionID) {
    const auto id = identifier(sessionID);
    if (engine_ && id)
        engine_->closeSession(*id);
}

void PopoverController::removeRemoteHost(const QString& hostID, const QString& hostName) {
    const auto id = identifier(hostID);
    if (!engine_ || !id)
        return;
    try {
        // Success clears the banner, so an earlier failure message does not outlive a later
        // success.
        engine_->removeRemoteHost(*id);
        setSettingsError(std::nullopt);
    } catch (...) {
        // The banner names the host as the row showed it, together with the exception's
        // description.
        setSettingsError(QString::fromStdString(
            BannerTexts::removeHostFailure(hostName.toStdString(), describe(std::current_exception()))));
    }
}

// Shared by both launch actions. Each call makes a fresh random identifier, and the creator's
// result is not used.
void PopoverController::startSession(const std::function<void(const Uuid&)>& create) {
    if (!engine_)
        return;
    try {
        create(Uuid::random());
        setSettingsError(std::nullopt);
    } catch (...) {
        // This banner text is built from the exception pointer itself rather than from describe.
        setSettingsError(QString::fromStdString(BannerTexts::startSessionFailure(std::current_exception())));
    }
}

void PopoverController::newTerminal() {
    // A nullopt remote host starts the terminal on this machine.
    startSession([this](const Uuid& id) { engine_->createTerminal(id, std::nullopt); });
}

void PopoverController::launchAgent(const QString& kind) {
    // A kind string that names no AgentKind is ignored.
    const auto agent = fromRawValue<AgentKind>(kind.toStdString());
    if (!agent)
        return;
    startSession(
        [this, agent](const Uuid& id) { engine_->createAgent(*agent, id, std::nullopt, std::nullopt); });
}

void PopoverController::retryPairing() {
    if (engine_)
        engine_->restartPairing();
}

void PopoverController::openPhoneAppPage() {
    if (engine_)
        engine_->openURL(phoneAppURL());
}

void PopoverController::chooseRelay(int option) {
    // Values outside the enum's range, such as -1 or 3 from the view, are ignored.
    if (!engine_ || option < RelayN0 || option > RelayDisabled)
        return;
    const auto choice = option == RelayN0           ? RelayChoice::n0
                        : option == RelaySelfHosted ? RelayChoice::selfHosted
                                                    : RelayChoice::disabled;
    // choose updates the picker state and returns a setting only when one should be applied now.
    // relayChanged fires either way, so the picker shows the choice.
    const auto setting = relay_.choose(choice, engine_->relayConfiguration());
    emit relayChanged();
    if (setting)
        applyRelay(*setting);
}

void PopoverController::applySelfHostedRelay() {
    // Applies nothing when there is no engine or the drafts yield no setting.
    if (const auto setting = relay_.selfHostedRelay(); engine_ && setting)
        applyRelay(*setting);
}

void PopoverController::applyRelay(const RelayConfiguration& relay) {
    try {
        engine_->setRelay(relay);
        setSettingsError(std::nullopt);
    } catch (...) {
        setSettingsError(
            QString::fromStdString(BannerTexts::relaySaveFailure(describe(std::current_exception()))));
        // The picker and the fields go back to what the engine kept.
        syncRelayDraftsFromConfig();
    }
}

void PopoverController::setLaunchAtLogin(bool enabled) {
    if (!engine_)
        return;
    try {
        engine_->setLaunchAtLogin(enabled);
        setSettingsError(std::nullopt);
    } catch (...) {
        setSettingsError(QString::fromStdString(
            BannerTexts::launchAtLoginFailure(enabled, describe(std::current_exception()))));
    }
    // The box shows what is in place, whatever was asked.
    launchAtLogin_ = engine_->launchAtLogin();
    emit stateChanged();
}

void PopoverController::sendTestNotification() {
    if (engine_)
        engine_->sendTestNotification();
}

void PopoverController::requestResetPairing() {
    // Only shows the confirmation; nothing is reset until confirmResetPairing.
    setShowResetPairingConfirm(true);
}

void PopoverController::confirmResetPairing() {
    // The confirmation is hidden first, even when there is no engine to reset.
    setShowResetPairingConfirm(false);
    if (engine_)
        engine_->resetPairing();
}

void PopoverController::dismissResetPairing() {
    setShowResetPairingConfirm(false);
}

void PopoverController::quit() {
    if (engine_)
        engine_->quit();
}

void PopoverController::openConnectionDetail() {
    setShowConnectionDetail(true);
}

void PopoverController::dismissConnectionDetail() {
    setShowConnectionDetail(false);
}

void PopoverController::retryConnection() {
    // Uses the same engine call as retryPairing.
    if (engine_)
        engine_->restartPairing();
}

void PopoverController::cancelConnectionAttempt() {
    // Has no effect when the engine is gone.
    if (engine_)
        engine_->cancelConnectionAttempt();
}

} // namespace quorlin
