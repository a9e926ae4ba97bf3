/*
 * Turns a PopoverEngine's state into the strings, row lists, flags and item models that the
 * popover's views bind to. The constructor loads the stored hasPairedADevice flag, subscribes to
 * the engine's changed signal, and reads the engine once. Each changed signal stores any approval
 * at once, then queues one refresh for the next event-loop turn, using refreshQueued_ to merge
 * bursts. refresh fills the four models, derives the badge, pulse, pairing, relay and detail texts
 * through the presenters, and emits stateChanged once. The setters for the popover's own state
 * emit their signal only when the value actually changes.
 */
#include "QuorlinHost/Popover/PopoverController.hpp"

#include "QuorlinHost/Popover/PopoverEngine.hpp"
#include "QuorlinHost/Presenters/ConnectionBadge.hpp"
#include "QuorlinHost/Presenters/ConnectionDetails.hpp"
#include "QuorlinHost/Presenters/PairingSection.hpp"
#include "QuorlinHost/Presenters/StackPulse.hpp"

#include "QuorlinCore/Transport/TransportFailureMapper.hpp"

namespace quorlin {

namespace {

// The companion app's store page.
constexpr const char* phoneAppAddress = "https://apps.apple.com/app/quorlane/";

QString text(const std::string& value) {
    return QString::fromStdString(value);
}

// Each row becomes a two-string list, label then value, that the view can index.
QVariantList rowList(const std::vector<StatusRow>& rows) {
    QVariantList list;
    list.reserve(static_cast<qsizetype>(rows.size()));
    for (const auto& row : rows)
        list.append(QVariant(QStringList{text(row.label), text(row.value)}));
    return list;
}

// accent is also the answer for any value outside the listed cases.
QString dotToken(BadgeDot dot) {
    switch (dot) {
    case BadgeDot::success:
        return QStringLiteral("success");
    case BadgeDot::destructive:
        return QStringLiteral("destructive");
    case BadgeDot::paper4:
        return QStringLiteral("paper4");
    case BadgeDot::accent:
        break;
    }
    return QStringLiteral("accent");
}

// none is also the answer for any value outside the listed cases.
QString actionName(ConnectionAction action) {
    switch (action) {
    case ConnectionAction::retry:
        return QStringLiteral("retry");
    case ConnectionAction::cancel:
        return QStringLiteral("cancel");
    case ConnectionAction::none:
        break;
    }
    return QStringLiteral("none");
}

bool installedOnDisk(AgentKind kind) {
    // An agent counts as installed when resolveExecutable finds a path for it.
    return resolveExecutable(kind).has_value();
}

} // namespace

// A null settings object is replaced by one under the application's organisation and name, and an
// empty isInstalled by installedOnDisk. The four models are children of this, so Qt deletes them.
PopoverController::PopoverController(PopoverEngine* engine, std::unique_ptr<QSettings> settings,
                                     std::function<bool(AgentKind)> isInstalled, QObject* parent)
    : QObject(parent), engine_(engine),
      settings_(settings
                    ? std::move(settings)
                    : std::make_unique<QSettings>(QStringLiteral("Quorlin"), QStringLiteral("QuorlinHost"))),
      isInstalled_(isInstalled ? std::move(isInstalled) : installedOnDisk),
      pendingDevices_(new PendingDevicesModel(this)), sessions_(new SessionsModel(this)),
      remoteHosts_(new RemoteHostsModel(this)), agents_(new AvailableAgentsModel(this)) {
    // A missing key reads as false, as on a first run.
    hasPairedADevice_ = settings_->value(QLatin1String(hasPairedADeviceKey), false).toBool();
    // With no engine nothing is connected, and refresh and the sync below return early, leaving
    // every property at its default.
    if (engine_)
        connect(engine_, &PopoverEngine::changed, this, &PopoverController::engineChanged);
    // The approval is stored before the first refresh, so the first stateChanged already carries
    // the stored flag.
    rememberApproval();
    refresh();
    syncRelayDraftsFromConfig();
}

PopoverController::~PopoverController() = default;

bool PopoverController::companionVisible() const {
    // The companion section stays visible until a device was approved at some time (the stored
    // flag) or is approved now.
    return !hasPairedADevice_ && !approvedDevice_;
}

QUrl PopoverController::phoneAppURL() const {
    return QUrl(QString::fromLatin1(phoneAppAddress));
}

void PopoverController::engineChanged() {
    // An approval is noted at once: a device denied again within the same turn still counts.
    rememberApproval();
    // Three changed signals in one turn queue a single refresh; the flag stays set until that
    // refresh runs.
    if (refreshQueued_)
        return;
    refreshQueued_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            // A direct call to refresh in between clears the flag, which turns this queued call
            // into a no-op.
            if (refreshQueued_)
                refresh();
        },
        Qt::QueuedConnection);
}

void PopoverController::rememberApproval() {
    // The flag only ever goes from false to true here, and once it is true the engine is not asked
    // again.
    if (!engine_ || hasPairedADevice_ || !engine_->hasApprovedDevice())
        return;
    hasPairedADevice_ = true;
    settings_->setValue(QLatin1String(hasPairedADeviceKey), true);
    // Written to storage at once rather than on the settings object's own schedule.
    settings_->sync();
    emit hasPairedADeviceChanged();
    emit stateChanged();
}

void PopoverController::refresh() {
    // Cleared first, so a change announced during or after this read queues a fresh refresh.
    refreshQueued_ = false;
    if (!engine_)
        return;
    const auto& engine = *engine_;
    const auto& diagnostic = engine.transportDiagnostic();

    pendingDevices_->setPendingDevices(engine.pendingDevices());
    sessions_->setSessions(engine.sessions(), engine.focusedSessionID());
    remoteHosts_->setRemoteHosts(engine.remoteHosts());
    // Checks again on every refresh whether each agent's tool is installed, through isInstalled_.
    agents_->probe(isInstalled_);

    const auto badge = ConnectionBadge::of(diagnostic);
    badgeLabel_ = badge.label;
    badgeDot_ = dotToken(badge.dot);

    // The pulse sees the phase, the session list and only the counts of hosts and pending devices.
    const auto pulse = StackPulse::of(diagnostic.phase, engine.sessions(), engine.remoteHosts().size(),
                                      engine.pendingDevices().size());
    stackPulseBadge_ = text(pulse.badge);
    stackPulseRows_ = rowList(pulse.rows);

    auto pairing = PairingSection::of(engine.pairingPayload(), engine.relayConfiguration(),
                                      engine.hasNoNetwork(), engine.waitsForKeyring());
    // A failure of the key's last attempt says nothing while the keyring is asked again.
    if (!pairing.showsCode() && !engine.waitsForKeyring() &&
        TransportFailureMapper::isEndpointKeyFailure(diagnostic))
        pairing = PairingSection::endpointKeyFailed(diagnostic.sanitizedDetail.value_or(""));
    // When a key failure replaced the section, the values read here are those of
    // endpointKeyFailed, whose detail is empty if the diagnostic has none.
    pairingShowsCode_ = pairing.showsCode();
    // No QR text yields an empty string, not a null value that would separate the two cases.
    pairingQRText_ = pairing.qrText ? text(*pairing.qrText) : QString();
    pairingMessage_ = text(pairing.unavailableMessage);

    relayStatus_ = text(RelaySection::relayStatus(engine.relayConfiguration()));

    // dates_ sets how times in the detail rows are written.
    const auto details = ConnectionDetails::of(diagnostic, dates_);
    detailRows_ = rowList(details.rows);
    hasDetailText_ = details.detail.has_value();
    detailText_ = details.detail ? text(*details.detail) : QString();
    detailAction_ = actionName(details.action);

    launchAtLogin_ = engine.launchAtLogin();
    // approvedDevice_ feeds companionVisible alongside the stored flag.
    approvedDevice_ = engine.hasApprovedDevice();
    emit stateChanged();
}

void PopoverController::appeared() {
    // Same order as the constructor: approval stored, state read, then the drafts reset to the
    // engine's setting.
    rememberApproval();
    refresh();
    syncRelayDraftsFromConfig();
}

void PopoverController::disappeared() {
    // Closing the popover hides both overlays, so they are not still open when it is shown again.
    setShowResetPairingConfirm(false);
    setShowConnectionDetail(false);
}

void PopoverController::syncRelayDraftsFromConfig() {
    if (!engine_)
        return;
    // Overwrites the drafts, so any edits that were not applied are lost.
    relay_.syncRelayDraftsFromConfig(engine_->relayConfiguration());
    emit relayChanged();
}

void PopoverController::setRelayURLDraft(const QString& value) {
    const auto next = value.toStdString();
    // Writing back an equal value emits nothing.
    if (next == relay_.relayURLDraft)
        return;
    relay_.relayURLDraft = next;
    emit relayChanged();
}

void PopoverController::setRelayTokenDraft(const QString& value) {
    const auto next = value.toStdString();
    if (next == relay_.relayTokenDraft)
        return;
    relay_.relayTokenDraft = next;
    emit relayChanged();
}

void PopoverController::setSettingsError(std::optional<QString> value) {
    // Compares optionals: nullopt and an empty string differ, so switching between them still
    // signals.
    if (value == settingsError_)
        return;
    settingsError_ = std::move(value);
    emit settingsErrorChanged();
}

void PopoverController::setShowResetPairingConfirm(bool shown) {
    if (shown == showResetPairingConfirm_)
        return;
    showResetPairingConfirm_ = shown;
    emit showResetPairingConfirmChanged();
}

void PopoverController::setShowConnectionDetail(bool shown) {
    if (shown == showConnectionDetail_)
        return;
    showConnectionDetail_ = shown;
    emit showConnectionDetailChanged();
}

} // namespace quorlin
