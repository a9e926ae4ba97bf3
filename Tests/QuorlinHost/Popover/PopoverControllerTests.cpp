// The popover's controller against a fake engine: what its actions pass on, the banner, the
// relay picker and drafts, launch at login, the stored flag, and the agents found on disk.
#include "FakePopoverEngine.hpp"
#include "PopoverFixtures.hpp"

#include "QuorlinCore/Agent/AgentSessionError.hpp"
#include "QuorlinCore/Crypto/IrohIdentityError.hpp"
#include "QuorlinCore/Transport/TransportFailureMapper.hpp"
#include "QuorlinHost/Popover/PopoverController.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <system_error>

namespace quorlin::test {
namespace {

// gtest calls SetUp before the first test and TearDown after the last, so every test shares this
// one application; argc and argv are static because QCoreApplication keeps references to them.
class CoreApplication : public ::testing::Environment {
public:
    void SetUp() override {
        static int argc = 1;
        static char name[] = "popover-controller-tests";
        static char* argv[] = {name, nullptr};
        app_ = new QCoreApplication(argc, argv);
    }
    void TearDown() override { delete app_; }

private:
    QCoreApplication* app_ = nullptr;
};

// Registration at namespace scope happens before the tests run; gtest owns the environment from
// then on.
[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new CoreApplication);

// An identifier in its string form, as the controller's actions take it.
QString qs(const Uuid& id) {
    return QString::fromStdString(id.string());
}

// Built from the view's size, so the text needs no terminating null.
QString qs(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

class PopoverControllerTest : public ::testing::Test {
protected:
    // Each call replaces the controller over the same settings folder, so a later make() reads
    // what an earlier one stored; by default no agent counts as installed.
    PopoverController& make(std::function<bool(AgentKind)> installed = [](AgentKind) { return false; }) {
        controller = std::make_unique<PopoverController>(&engine, settingsIn(dir), std::move(installed));
        return *controller;
    }

    // Declared before controller, so the controller, which holds a pointer to engine and its
    // settings in dir, is destroyed first.
    QTemporaryDir dir;
    FakePopoverEngine engine;
    std::unique_ptr<PopoverController> controller;
};

TEST_F(PopoverControllerTest, ApproveAndDenyPassTheRowsOwnIdentifierAndKey) {
    auto& popover = make();
    const auto first = pendingDevice("Phone", 0x11);
    const auto second = pendingDevice("Tablet", 0x22);
    popover.approve(qs(second.deviceID));
    // The key goes in as 32 raw bytes; the test checks they reach deny() unchanged.
    popover.deny(qs(first.deviceID), QByteArray(reinterpret_cast<const char*>(first.publicKey.data()), 32));
    popover.closeSession(qs(first.deviceID));

    ASSERT_EQ(engine.approved, std::vector<Uuid>{second.deviceID});
    ASSERT_EQ(engine.denied.size(), 1U);
    EXPECT_EQ(engine.denied[0].first, first.deviceID);
    EXPECT_EQ(engine.denied[0].second, first.publicKey);
    EXPECT_EQ(engine.closed, std::vector<Uuid>{first.deviceID});
}

// A string that does not parse as an identifier, an empty one and an agent name the controller
// does not know reach no engine method.
TEST_F(PopoverControllerTest, IdentifiersThatAreNoIdentifiersReachNothing) {
    auto& popover = make();
    popover.approve(QStringLiteral("not-an-id"));
    popover.closeSession(QString());
    popover.launchAgent(QStringLiteral("vim"));
    EXPECT_TRUE(engine.approved.empty());
    EXPECT_TRUE(engine.closed.empty());
    EXPECT_TRUE(engine.agents.empty());
}

TEST_F(PopoverControllerTest, TheBannerKeepsTheLastFailureUntilAFailingActionSucceeds) {
    auto& popover = make();
    const auto host = remoteHost("build-box");
    // The next removal throws; the banner reads "Couldn't remove", the host's name, then the
    // error's own message.
    engine.removeFailure =
        std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::read_only_file_system)));
    popover.removeRemoteHost(qs(host.id), QStringLiteral("build-box"));
    const auto removal = QStringLiteral("Couldn't remove build-box: ") +
                         qs(std::make_error_code(std::errc::read_only_file_system).message());
    EXPECT_EQ(popover.settingsError(), removal);
    EXPECT_TRUE(popover.hasSettingsError());

    // Actions that cannot fail leave it.
    popover.approve(qs(Uuid::random()));
    popover.retryPairing();
    popover.confirmResetPairing();
    EXPECT_EQ(popover.settingsError(), removal);

    // A second failure replaces it.
    engine.createFailure = std::make_exception_ptr(std::runtime_error("no pseudo-terminal"));
    popover.newTerminal();
    EXPECT_EQ(popover.settingsError(), QStringLiteral("Couldn't start that session: no pseudo-terminal"));

    // Any success of a failing action clears it, whichever section failed before.
    engine.removeFailure = nullptr;
    popover.removeRemoteHost(qs(host.id), QStringLiteral("build-box"));
    EXPECT_FALSE(popover.hasSettingsError());
    EXPECT_EQ(popover.settingsError(), QString());
    EXPECT_EQ(engine.removed, std::vector<Uuid>{host.id});
}

TEST_F(PopoverControllerTest, AnAgentThatIsGoneShowsItsOwnMessage) {
    auto& popover = make();
    // An AgentSessionError gives its own userFacingMessage instead of the generic session prefix.
    engine.createFailure = std::make_exception_ptr(AgentSessionError::executableNotFound(AgentKind::codex));
    popover.launchAgent(QStringLiteral("codex"));
    EXPECT_EQ(popover.settingsError(),
              qs(AgentSessionError::executableNotFound(AgentKind::codex).userFacingMessage()));
    EXPECT_TRUE(popover.settingsError().startsWith(QStringLiteral("Codex isn't installed on this computer")));

    engine.createFailure = nullptr;
    // A later successful launch clears the banner; the failed launch recorded nothing, so agents
    // holds only this one.
    popover.launchAgent(QStringLiteral("cursor"));
    EXPECT_FALSE(popover.hasSettingsError());
    ASSERT_EQ(engine.agents.size(), 1U);
    EXPECT_EQ(engine.agents[0].first, AgentKind::cursor);
}

// The ids come from the controller and the fake returns them unchanged, so two calls show two
// different ids.
TEST_F(PopoverControllerTest, EachNewTerminalHasItsOwnIdentifier) {
    auto& popover = make();
    popover.newTerminal();
    popover.newTerminal();
    ASSERT_EQ(engine.terminals.size(), 2U);
    EXPECT_NE(engine.terminals[0], engine.terminals[1]);
}

TEST_F(PopoverControllerTest, ResetPairingAsksFirstAndOnlyTheConfirmationResets) {
    auto& popover = make();
    // Asking only opens the confirmation; the engine is reset by confirmResetPairing alone.
    popover.requestResetPairing();
    EXPECT_TRUE(popover.showResetPairingConfirm());
    EXPECT_EQ(engine.resets, 0);
    popover.dismissResetPairing();
    EXPECT_FALSE(popover.showResetPairingConfirm());
    EXPECT_EQ(engine.resets, 0);

    popover.requestResetPairing();
    popover.confirmResetPairing();
    EXPECT_FALSE(popover.showResetPairingConfirm());
    EXPECT_EQ(engine.resets, 1);
}

TEST_F(PopoverControllerTest, TheDetailsFollowTheLiveAttemptAndTheirButtonsCallTheEngine) {
    // The phase is set before make(), so the controller reads "failed" when it is made and the
    // details offer retry.
    engine.diagnostic.phase = TransportDiagnosticPhase::failed;
    auto& popover = make();
    popover.openConnectionDetail();
    EXPECT_TRUE(popover.showConnectionDetail());
    EXPECT_EQ(popover.detailAction(), QStringLiteral("retry"));
    popover.retryConnection();
    EXPECT_EQ(engine.restarts, 1);

    // After publish the controller reads the new phase only when settle() lets the event loop run.
    engine.diagnostic.phase = TransportDiagnosticPhase::dialing;
    engine.publish();
    settle();
    EXPECT_EQ(popover.detailAction(), QStringLiteral("cancel"));
    popover.cancelConnectionAttempt();
    EXPECT_EQ(engine.cancels, 1);
    // Cancel leaves the details open; only dismiss closes them.
    EXPECT_TRUE(popover.showConnectionDetail());
    popover.dismissConnectionDetail();
    EXPECT_FALSE(popover.showConnectionDetail());
}

// An endpoint that could not start for its key is no relay or network problem: the pairing
// section says what failed and what to do, under every relay setting, until a code is shown.
TEST_F(PopoverControllerTest, AnEndpointWithoutItsKeyShowsTheKeyringProblemInsteadOfANetworkGuess) {
    // Three key failures, each under a different relay setting, and one bind failure of another
    // kind.
    const struct {
        std::exception_ptr error;
        RelayConfiguration relay;
        bool keyring;
    } cases[] = {
        {std::make_exception_ptr(IrohIdentityError::keychain(-25291)), RelayConfiguration::n0Default(), true},
        {std::make_exception_ptr(IrohIdentityError::keychain(-25308)), RelayConfiguration::disabled(), true},
        {std::make_exception_ptr(IrohIdentityError::storedKeyUnusable()),
         RelayConfiguration::selfHosted("https://r.example/", std::nullopt), true},
        {std::make_exception_ptr(std::runtime_error("address in use")), RelayConfiguration::n0Default(),
         false},
    };
    for (const auto& c : cases) {
        // Each error is mapped as it would be at endpoint bind under the case's relay posture, and
        // the code and detail are fed into the fake's diagnostic.
        const auto failure = TransportFailureMapper::map(c.error, TransportFailureStage::endpointBind,
                                                         c.relay.diagnosticPosture());
        engine.relay = c.relay;
        engine.diagnostic.phase = TransportDiagnosticPhase::failed;
        engine.diagnostic.failureCode = failure.code;
        engine.diagnostic.sanitizedDetail = failure.detail;
        // A fresh controller per case, reading the failure when it is made.
        auto& popover = make();
        EXPECT_FALSE(popover.pairingShowsCode());
        const auto message = popover.pairingMessage().toStdString();
        // Key failures: the mapper's detail follows the fixed prefix, names the keyring and never
        // the relay.
        if (c.keyring) {
            EXPECT_EQ(message, "Couldn't prepare the pairing code. " + failure.detail);
            EXPECT_NE(message.find("keyring"), std::string::npos);
            EXPECT_EQ(message.find("relay"), std::string::npos) << message;
        } else {
            EXPECT_TRUE(message.starts_with("Still preparing the pairing code.")) << message;
        }
    }
}

// While the keyring is asked (its prompt may be open), the section says to answer it, also over
// the key failure of the attempt before a Retry; when the keyring answers, the code or the
// failure shows.
TEST_F(PopoverControllerTest, WhileTheKeyringIsAskedThePairingSectionSaysToAnswerItsPrompt) {
    const auto failure =
        TransportFailureMapper::map(std::make_exception_ptr(IrohIdentityError::keychain(-25291)),
                                    TransportFailureStage::endpointBind, ConfiguredRelayPosture::directOnly);
    const std::string waiting =
        "Still preparing the pairing code. This computer is waiting on your keyring — "
        "answer its prompt to create or unlock it, and the code appears here.";
    // keyringBusy alone, with no failure yet, gives the waiting text.
    engine.keyringBusy = true;
    auto& popover = make();
    EXPECT_FALSE(popover.pairingShowsCode());
    EXPECT_EQ(popover.pairingMessage().toStdString(), waiting);

    // The prompt was dismissed: the key could not be had.
    engine.keyringBusy = false;
    engine.diagnostic.phase = TransportDiagnosticPhase::failed;
    engine.diagnostic.failureCode = failure.code;
    engine.diagnostic.sanitizedDetail = failure.detail;
    engine.publish();
    settle();
    EXPECT_EQ(popover.pairingMessage().toStdString(), "Couldn't prepare the pairing code. " + failure.detail);
    // Retry passes on to the engine's restartPairing, counted once.
    popover.retryPairing();
    EXPECT_EQ(engine.restarts, 1);

    // Retry asks the keyring again before the old failure is replaced.
    engine.keyringBusy = true;
    engine.publish();
    settle();
    // The diagnostic still holds the old failure here, so the keyring wait takes precedence over
    // it.
    EXPECT_EQ(popover.pairingMessage().toStdString(), waiting);

    // Answered: the code appears.
    engine.keyringBusy = false;
    // A default snapshot clears the failure; with a payload set and the keyring answered, the
    // section shows the code.
    engine.diagnostic = TransportDiagnosticSnapshot();
    engine.payload = PairingPayload(Uuid::random(), "Studio", Bytes(32, 7),
                                    IrohNodeAddress{std::string(64, 'a'), std::nullopt, {"10.0.0.2:61000"}},
                                    std::nullopt, ConfiguredRelayPosture::directOnly, "token");
    engine.publish();
    settle();
    EXPECT_TRUE(popover.pairingShowsCode());
}

// Two publishes in one turn: nothing is read until settle(), then a single stateChanged covers
// both.
TEST_F(PopoverControllerTest, TheEngineIsReadOncePerTurnAfterAChange) {
    auto& popover = make();
    int updates = 0;
    QObject::connect(&popover, &PopoverController::stateChanged, [&] { ++updates; });
    engine.pending = {pendingDevice("Phone", 1)};
    engine.publish();
    engine.sessionList = {session("Terminal")};
    engine.publish();
    // Before the event loop runs, the controller still shows the old state.
    EXPECT_FALSE(popover.hasPendingDevices());
    settle();
    EXPECT_EQ(updates, 1);
    EXPECT_TRUE(popover.hasPendingDevices());
    EXPECT_TRUE(popover.hasSessions());
    EXPECT_EQ(popover.pendingDevices()->rowCount(), 1);
}

// Relay.

TEST_F(PopoverControllerTest, TheRelayStateStartsFromTheSettingInForce) {
    // Self-hosted with no token: the choice and URL draft come from the setting, the token draft
    // stays empty, and the status names the pinned URL.
    engine.relay = RelayConfiguration::selfHosted("https://relay.example/", std::nullopt);
    auto& popover = make();
    EXPECT_EQ(popover.relayChoice(), PopoverController::RelaySelfHosted);
    EXPECT_EQ(popover.relayURLDraft(), QStringLiteral("https://relay.example/"));
    EXPECT_EQ(popover.relayTokenDraft(), QString());
    EXPECT_EQ(popover.relayStatus(),
              QStringLiteral("Pinned to https://relay.example/ — once a switch completes, this computer uses "
                             "no other relay."));
}

TEST_F(PopoverControllerTest, PickingSelfHostAppliesNothingAndShowsTheConfiguredRelay) {
    auto& popover = make();
    popover.setRelayURLDraft(QStringLiteral("typed before"));
    popover.chooseRelay(PopoverController::RelaySelfHosted);
    // Choosing self-hosted only opens the form; nothing is applied until applySelfHostedRelay.
    EXPECT_TRUE(engine.relaysSet.empty());
    EXPECT_EQ(popover.relayChoice(), PopoverController::RelaySelfHosted);
    // A draft typed before the pick survives while the setting in force is not self-hosted.
    EXPECT_EQ(popover.relayURLDraft(), QStringLiteral("typed before"));
    EXPECT_TRUE(popover.relayStatus().startsWith(QStringLiteral("No public relay runs for this host")));

    engine.relay = RelayConfiguration::selfHosted("https://mine.example/", "secret");
    // Picked again while the engine's relay is self-hosted, both drafts are filled from that
    // setting, token included.
    popover.chooseRelay(PopoverController::RelaySelfHosted);
    EXPECT_EQ(popover.relayURLDraft(), QStringLiteral("https://mine.example/"));
    EXPECT_EQ(popover.relayTokenDraft(), QStringLiteral("secret"));
}

TEST_F(PopoverControllerTest, UseThisRelayTrimsSpacesAndTabsAndKeepsTheDraftsAsTyped) {
    struct Case {
        const char* url;
        const char* token;
        bool applies;
        std::optional<RelayConfiguration> applied;
    };
    const Case cases[] = {
        {"", "", false, std::nullopt},
        {" \t  ", "token", false, std::nullopt},
        {"  https://x.example/ \t", "  ", true,
         RelayConfiguration::selfHosted("https://x.example/", std::nullopt)},
        {"https://x.example/", "\tsecret ", true,
         RelayConfiguration::selfHosted("https://x.example/", "secret")},
        {"relay\n", "", true, RelayConfiguration::selfHosted("relay\n", std::nullopt)},
    };
    auto& popover = make();
    popover.chooseRelay(PopoverController::RelaySelfHosted);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // Cleared per case, so each case sees only its own apply.
        engine.relaysSet.clear();
        popover.setRelayURLDraft(QString::fromUtf8(c.url));
        popover.setRelayTokenDraft(QString::fromUtf8(c.token));
        EXPECT_EQ(popover.canApplySelfHostedRelay(), c.applies);
        popover.applySelfHostedRelay();
        if (c.applied) {
            ASSERT_EQ(engine.relaysSet.size(), 1U);
            EXPECT_EQ(engine.relaysSet[0], *c.applied);
        } else {
            EXPECT_TRUE(engine.relaysSet.empty());
        }
        // The drafts keep the untrimmed text as typed.
        EXPECT_EQ(popover.relayURLDraft(), QString::fromUtf8(c.url));
        EXPECT_EQ(popover.relayTokenDraft(), QString::fromUtf8(c.token));
        // The fake's setRelay applied the case's setting, so the next case starts again from the
        // default.
        engine.relay = RelayConfiguration::n0Default();
    }
}

TEST_F(PopoverControllerTest, AFailedRelaySaveShowsWhyAndTheSettingStillInForce) {
    engine.relay = RelayConfiguration::selfHosted("https://kept.example/", "kept");
    auto& popover = make();
    popover.setRelayURLDraft(QStringLiteral("https://new.example/"));
    engine.relayFailure =
        std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::permission_denied)));

    // Choosing disabled throws: the banner gives the error and says the previous relay stays, and
    // choice and drafts go back to the setting in force.
    popover.chooseRelay(PopoverController::RelayDisabled);
    EXPECT_EQ(popover.settingsError(),
              QStringLiteral("Couldn't save the relay setting: ") +
                  qs(std::make_error_code(std::errc::permission_denied).message()) +
                  QStringLiteral(". This computer is still using the previous relay."));
    EXPECT_EQ(popover.relayChoice(), PopoverController::RelaySelfHosted);
    EXPECT_EQ(popover.relayURLDraft(), QStringLiteral("https://kept.example/"));
    EXPECT_EQ(popover.relayTokenDraft(), QStringLiteral("kept"));

    // Applying the setting already in force succeeds and clears the banner.
    engine.relayFailure = nullptr;
    engine.relay = RelayConfiguration::disabled();
    // The engine now reports disabled, and a setRelay that succeeds clears the banner.
    popover.chooseRelay(PopoverController::RelayDisabled);
    EXPECT_FALSE(popover.hasSettingsError());
    EXPECT_EQ(popover.relayChoice(), PopoverController::RelayDisabled);
}

TEST_F(PopoverControllerTest, AppearingShowsTheSettingInForceAndKeepsDraftsForTheOthers) {
    auto& popover = make();
    popover.chooseRelay(PopoverController::RelaySelfHosted);
    popover.setRelayURLDraft(QStringLiteral("half typed"));
    // appeared() sets the choice back to the setting in force, here RelayN0, but keeps the URL
    // draft.
    popover.appeared();
    EXPECT_EQ(popover.relayChoice(), PopoverController::RelayN0);
    EXPECT_EQ(popover.relayURLDraft(), QStringLiteral("half typed"));
}

// Launch at login.

TEST_F(PopoverControllerTest, AFailedLaunchAtLoginSwitchShowsWhatIsInPlaceAndWhy) {
    auto& popover = make();
    int updates = 0;
    QObject::connect(&popover, &PopoverController::stateChanged, [&] { ++updates; });
    engine.autostartRefused = true;
    // The fake records the call, then throws, so launchAtLogin stays false.
    popover.setLaunchAtLogin(true);
    EXPECT_FALSE(popover.launchAtLogin());
    // Announced even though nothing changed, so a box that was clicked reads the state again.
    EXPECT_GE(updates, 1);
    EXPECT_EQ(popover.settingsError(),
              QStringLiteral("Couldn't turn on launch at login: the autostart entry could not be written."));

    engine.autostartRefused = false;
    popover.setLaunchAtLogin(true);
    EXPECT_TRUE(popover.launchAtLogin());
    EXPECT_FALSE(popover.hasSettingsError());
    // Both attempts reached the engine, the refused one included.
    EXPECT_EQ(engine.autostartSet, (std::vector<bool>{true, true}));
}

// The stored flag and the companion section.

TEST_F(PopoverControllerTest, OneApprovalHidesTheCompanionSectionForGood) {
    {
        auto& popover = make();
        EXPECT_TRUE(popover.companionVisible());
        EXPECT_FALSE(popover.hasPairedADevice());
        // Approved and denied again within one turn: the approval still counts.
        engine.approvedDevice = true;
        engine.publish();
        engine.approvedDevice = false;
        engine.publish();
        settle();
        EXPECT_TRUE(popover.hasPairedADevice());
        EXPECT_FALSE(popover.companionVisible());
        // A pairing reset leaves the stored flag set.
        popover.confirmResetPairing();
    }
    // The old controller goes before the new one is made, so only the settings file carries the
    // flag across.
    controller.reset();
    // A new controller over the same settings file, as after a restart of the application.
    auto& again = make();
    EXPECT_TRUE(again.hasPairedADevice());
    EXPECT_FALSE(again.companionVisible());
}

TEST_F(PopoverControllerTest, ADeviceApprovedBeforeTheFirstOpeningSetsTheFlagAtOnce) {
    engine.approvedDevice = true;
    auto& popover = make();
    EXPECT_TRUE(popover.hasPairedADevice());
    // The flag is written to popover.ini in the settings folder as soon as the controller, when
    // made, finds an approved device.
    QSettings stored(dir.filePath(QStringLiteral("popover.ini")), QSettings::IniFormat);
    EXPECT_TRUE(stored.value(QStringLiteral("hasPairedADevice")).toBool());
}

// Agents on disk, from PATH.

QStringList tileNames(const PopoverController& popover) {
    // The agents model's display names, row by row, in the model's order.
    QStringList names;
    for (int i = 0; i < popover.agents()->rowCount(); ++i)
        names << popover.agents()->index(i, 0).data(Qt::DisplayRole).toString();
    return names;
}

TEST_F(PopoverControllerTest, OneTilePerAgentOnPathLookedForAtEveryUpdate) {
    QTemporaryDir bin;
    QTemporaryDir home;
    // Both folders start empty, and the first check below expects no agent, so only stubs
    // installed here are found.
    const PathOverride path(bin.path().toUtf8(), home.path().toUtf8());
    // The real lookup: PATH and the usual folders.
    controller = std::make_unique<PopoverController>(&engine, settingsIn(dir));
    auto& popover = *controller;
    EXPECT_FALSE(popover.hasAgents());

    installStub(QDir(bin.path()), QStringLiteral("cursor"));
    installStub(QDir(bin.path()), QStringLiteral("codex"));
    // Installing alone shows nothing; the lookup runs on the update that follows publish.
    engine.publish();
    settle();
    // The tiles come in display-name order, not in the order the stubs were installed.
    EXPECT_EQ(tileNames(popover), (QStringList{QStringLiteral("Codex"), QStringLiteral("Cursor")}));

    QFile::remove(QDir(bin.path()).filePath(QStringLiteral("codex")));
    installStub(QDir(bin.path()), QStringLiteral("claude"));
    // appeared() runs the lookup again as well, dropping the removed stub and adding the new one.
    popover.appeared();
    EXPECT_EQ(tileNames(popover), (QStringList{QStringLiteral("Claude Code"), QStringLiteral("Cursor")}));
    // KindRole gives the lowercase kind name, the form launchAgent takes.
    EXPECT_EQ(popover.agents()->index(0, 0).data(AvailableAgentsModel::KindRole).toString(),
              QStringLiteral("claude"));
}

} // namespace
} // namespace quorlin::test
