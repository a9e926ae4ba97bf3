#pragma once

#include "QuorlinHost/Presenters/AvailableAgentsModel.hpp"
#include "QuorlinHost/Presenters/DiagnosticDateFormat.hpp"
#include "QuorlinHost/Presenters/PendingDevicesModel.hpp"
#include "QuorlinHost/Presenters/RelaySection.hpp"
#include "QuorlinHost/Presenters/RemoteHostsModel.hpp"
#include "QuorlinHost/Presenters/SessionsModel.hpp"

#include <QObject>
#include <QPointer>
#include <QSettings>
#include <QString>
#include <QUrl>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quorlin {

class PopoverEngine;

// Everything the popover shows and does, for its views to bind to: the engine's published state
// worked out into texts, rows and flags at every change; the popover's own state (the relay
// choice and drafts, the error banner, the confirmation and details flags, and the stored flag
// "hasPairedADevice"); and the actions, which call the engine and write their failure into the
// banner. The views only lay this out and forward a click to one invokable.
//
// Main thread only. The engine's state is read again once per turn of the event loop after it
// announces a change, so an action that changes many things updates the views once.
class PopoverController final : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The application makes the popover's controller with its engine")

    // Derived from the engine's state.
    Q_PROPERTY(QString badgeLabel READ badgeLabel NOTIFY stateChanged)
    Q_PROPERTY(QString badgeDot READ badgeDot NOTIFY stateChanged)
    Q_PROPERTY(QString stackPulseBadge READ stackPulseBadge NOTIFY stateChanged)
    Q_PROPERTY(QVariantList stackPulseRows READ stackPulseRows NOTIFY stateChanged)
    Q_PROPERTY(bool hasPendingDevices READ hasPendingDevices NOTIFY stateChanged)
    Q_PROPERTY(bool hasSessions READ hasSessions NOTIFY stateChanged)
    Q_PROPERTY(bool hasRemoteHosts READ hasRemoteHosts NOTIFY stateChanged)
    Q_PROPERTY(bool hasAgents READ hasAgents NOTIFY stateChanged)
    Q_PROPERTY(QAbstractItemModel* pendingDevices READ pendingDevices CONSTANT)
    Q_PROPERTY(QAbstractItemModel* sessions READ sessions CONSTANT)
    Q_PROPERTY(QAbstractItemModel* remoteHosts READ remoteHosts CONSTANT)
    Q_PROPERTY(QAbstractItemModel* agents READ agents CONSTANT)
    Q_PROPERTY(bool companionVisible READ companionVisible NOTIFY stateChanged)
    Q_PROPERTY(bool pairingShowsCode READ pairingShowsCode NOTIFY stateChanged)
    Q_PROPERTY(QString pairingQRText READ pairingQRText NOTIFY stateChanged)
    Q_PROPERTY(QString pairingMessage READ pairingMessage NOTIFY stateChanged)
    Q_PROPERTY(QString relayStatus READ relayStatus NOTIFY stateChanged)
    Q_PROPERTY(QVariantList detailRows READ detailRows NOTIFY stateChanged)
    Q_PROPERTY(QString detailText READ detailText NOTIFY stateChanged)
    Q_PROPERTY(bool hasDetailText READ hasDetailText NOTIFY stateChanged)
    Q_PROPERTY(QString detailAction READ detailAction NOTIFY stateChanged)
    Q_PROPERTY(bool launchAtLogin READ launchAtLogin NOTIFY stateChanged)

    // The popover's own state.
    Q_PROPERTY(int relayChoice READ relayChoice NOTIFY relayChanged)
    Q_PROPERTY(QString relayURLDraft READ relayURLDraft WRITE setRelayURLDraft NOTIFY relayChanged)
    Q_PROPERTY(QString relayTokenDraft READ relayTokenDraft WRITE setRelayTokenDraft NOTIFY relayChanged)
    Q_PROPERTY(bool canApplySelfHostedRelay READ canApplySelfHostedRelay NOTIFY relayChanged)
    Q_PROPERTY(QString settingsError READ settingsError NOTIFY settingsErrorChanged)
    Q_PROPERTY(bool hasSettingsError READ hasSettingsError NOTIFY settingsErrorChanged)
    Q_PROPERTY(
        bool showResetPairingConfirm READ showResetPairingConfirm NOTIFY showResetPairingConfirmChanged)
    Q_PROPERTY(bool showConnectionDetail READ showConnectionDetail NOTIFY showConnectionDetailChanged)
    Q_PROPERTY(bool hasPairedADevice READ hasPairedADevice NOTIFY hasPairedADeviceChanged)
    Q_PROPERTY(QUrl phoneAppURL READ phoneAppURL CONSTANT)

public:
    // The options of the relay picker, in its order.
    enum RelayOption { RelayN0, RelaySelfHosted, RelayDisabled };
    Q_ENUM(RelayOption)

    // The key of the stored flag.
    static constexpr const char* hasPairedADeviceKey = "hasPairedADevice";

    // `settings` holds the stored flag; the user's settings of the application when null.
    // `isInstalled` tells whether an agent's tool is on disk; a lookup on PATH and in the
    // agents' usual folders when empty. Reads the engine's state at once.
    explicit PopoverController(PopoverEngine* engine, std::unique_ptr<QSettings> settings = nullptr,
                               std::function<bool(AgentKind)> isInstalled = {}, QObject* parent = nullptr);
    ~PopoverController() override;

    QString badgeLabel() const { return badgeLabel_; }
    QString badgeDot() const { return badgeDot_; }
    QString stackPulseBadge() const { return stackPulseBadge_; }
    QVariantList stackPulseRows() const { return stackPulseRows_; }
    bool hasPendingDevices() const { return pendingDevices_->rowCount() > 0; }
    bool hasSessions() const { return sessions_->rowCount() > 0; }
    bool hasRemoteHosts() const { return remoteHosts_->rowCount() > 0; }
    bool hasAgents() const { return agents_->rowCount() > 0; }
    QAbstractItemModel* pendingDevices() const { return pendingDevices_; }
    QAbstractItemModel* sessions() const { return sessions_; }
    QAbstractItemModel* remoteHosts() const { return remoteHosts_; }
    QAbstractItemModel* agents() const { return agents_; }
    bool companionVisible() const;
    bool pairingShowsCode() const { return pairingShowsCode_; }
    QString pairingQRText() const { return pairingQRText_; }
    QString pairingMessage() const { return pairingMessage_; }
    QString relayStatus() const { return relayStatus_; }
    QVariantList detailRows() const { return detailRows_; }
    QString detailText() const { return detailText_; }
    bool hasDetailText() const { return hasDetailText_; }
    QString detailAction() const { return detailAction_; }
    bool launchAtLogin() const { return launchAtLogin_; }

    int relayChoice() const { return static_cast<int>(relay_.relayChoice); }
    QString relayURLDraft() const { return QString::fromStdString(relay_.relayURLDraft); }
    void setRelayURLDraft(const QString& text);
    QString relayTokenDraft() const { return QString::fromStdString(relay_.relayTokenDraft); }
    void setRelayTokenDraft(const QString& text);
    bool canApplySelfHostedRelay() const { return relay_.canApplySelfHostedRelay(); }
    QString settingsError() const { return settingsError_.value_or(QString()); }
    bool hasSettingsError() const { return settingsError_.has_value(); }
    bool showResetPairingConfirm() const { return showResetPairingConfirm_; }
    bool showConnectionDetail() const { return showConnectionDetail_; }
    bool hasPairedADevice() const { return hasPairedADevice_; }
    QUrl phoneAppURL() const;

    // The popover opened: the relay picker and fields show the setting in force, the stored flag
    // catches an approval already made, and the engine's state is read again.
    Q_INVOKABLE void appeared();
    // The popover closed: the confirmation and the connection details close with it.
    Q_INVOKABLE void disappeared();
    // Copies the engine's relay setting into the picker and, for a self-hosted relay, the fields.
    Q_INVOKABLE void syncRelayDraftsFromConfig();

    // Pending devices, sessions and remote hosts: each takes the identifiers of the row pressed.
    Q_INVOKABLE void approve(const QString& deviceID);
    Q_INVOKABLE void deny(const QString& deviceID, const QByteArray& publicKey);
    Q_INVOKABLE void closeSession(const QString& sessionID);
    Q_INVOKABLE void removeRemoteHost(const QString& hostID, const QString& hostName);

    // Launch: a terminal or an agent on this machine, each under a new random identifier.
    Q_INVOKABLE void newTerminal();
    Q_INVOKABLE void launchAgent(const QString& kind);

    // Pairing and the companion app.
    Q_INVOKABLE void retryPairing();
    Q_INVOKABLE void openPhoneAppPage();

    // Relay: picking "Default" or "Direct only" applies it at once; "Self-host" only opens the
    // fields, which "Use this relay" applies.
    Q_INVOKABLE void chooseRelay(int option);
    Q_INVOKABLE void applySelfHostedRelay();

    // Settings.
    Q_INVOKABLE void setLaunchAtLogin(bool enabled);
    Q_INVOKABLE void sendTestNotification();
    Q_INVOKABLE void requestResetPairing();
    Q_INVOKABLE void confirmResetPairing();
    Q_INVOKABLE void dismissResetPairing();
    Q_INVOKABLE void quit();

    // The connection details window.
    Q_INVOKABLE void openConnectionDetail();
    Q_INVOKABLE void dismissConnectionDetail();
    Q_INVOKABLE void retryConnection();
    Q_INVOKABLE void cancelConnectionAttempt();

    // Reads the engine's state now rather than at the next turn of the event loop.
    void refresh();

signals:
    void stateChanged();
    void relayChanged();
    void settingsErrorChanged();
    void showResetPairingConfirmChanged();
    void showConnectionDetailChanged();
    void hasPairedADeviceChanged();

private:
    void engineChanged();
    void rememberApproval();
    void setSettingsError(std::optional<QString> text);
    void setShowResetPairingConfirm(bool shown);
    void setShowConnectionDetail(bool shown);
    // Applies a relay setting; on failure writes the banner and shows the setting kept.
    void applyRelay(const RelayConfiguration& relay);
    void startSession(const std::function<void(const Uuid&)>& create);

    QPointer<PopoverEngine> engine_;
    std::unique_ptr<QSettings> settings_;
    std::function<bool(AgentKind)> isInstalled_;
    DiagnosticDateFormat dates_;
    bool refreshQueued_ = false;

    PendingDevicesModel* pendingDevices_;
    SessionsModel* sessions_;
    RemoteHostsModel* remoteHosts_;
    AvailableAgentsModel* agents_;

    QString badgeLabel_;
    QString badgeDot_;
    QString stackPulseBadge_;
    QVariantList stackPulseRows_;
    bool pairingShowsCode_ = false;
    QString pairingQRText_;
    QString pairingMessage_;
    QString relayStatus_;
    QVariantList detailRows_;
    QString detailText_;
    bool hasDetailText_ = false;
    QString detailAction_;
    bool launchAtLogin_ = false;
    bool approvedDevice_ = false;

    RelaySection relay_;
    std::optional<QString> settingsError_;
    bool showResetPairingConfirm_ = false;
    bool showConnectionDetail_ = false;
    bool hasPairedADevice_ = false;
};

} // namespace quorlin
