// The popover's views in Qt Quick, offscreen, against a fake engine: clicks on the real QML
// reach the engine with the row's own identifiers, and the controls show what is in force.
#include "FakePopoverEngine.hpp"
#include "PopoverFixtures.hpp"
#include "QuickHarness.hpp"

#include "QuorlinHost/Popover/PopoverController.hpp"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QTranslator>

#include <gtest/gtest.h>

namespace quorlin::test {
namespace {

// Each test builds its own controller and harness over the engine member and a temporary settings
// folder, so whatever is set on the engine before open() is what the views first see.
class PopoverViewTest : public ::testing::Test {
protected:
    // By default no agent counts as installed, so the launch section starts empty; tests that need
    // the PATH lookup build the controller themselves.
    void open(std::function<bool(AgentKind)> installed = [](AgentKind) { return false; }) {
        controller = std::make_unique<PopoverController>(&engine, settingsIn(dir), std::move(installed));
        view = std::make_unique<PopoverHarness>(controller.get());
    }
    // The view goes first because it holds a raw pointer to the controller.
    void close() {
        view.reset();
        controller.reset();
    }
    // Publishes the engine's state and lets the views follow.
    void publish() {
        engine.publish();
        settle();
        // Layouts settle after the event rounds so new rows have positions and sizes before a test
        // reads them.
        view->settleLayouts();
    }

    QTemporaryDir dir;
    FakePopoverEngine engine;
    std::unique_ptr<PopoverController> controller;
    std::unique_ptr<PopoverHarness> view;
};

TEST_F(PopoverViewTest, ApproveAndDenyReachTheEngineWithTheRowsOwnIdentifierAndKey) {
    open();
    EXPECT_FALSE(view->find("pendingDevicesSection")->isVisible());
    // Distinct key bytes let the deny check tell which row's key was sent.
    const auto phone = pendingDevice("Phone", 0x11);
    const auto tablet = pendingDevice("Tablet", 0x22);
    engine.pending = {phone, tablet};
    publish();
    ASSERT_TRUE(view->find("pendingDevicesSection")->isVisible());
    auto rows = view->findAll("pendingDevice");
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(view->textOf(view->find("deviceName", rows[1])), QStringLiteral("Tablet"));

    // Clicking the second row and then the first shows each button carries its own row's data, not
    // that of a fixed row.
    view->click(view->find("approve", rows[1]));
    view->click(view->find("deny", rows[0]));
    // Approve sends only the device ID; deny sends both the ID and the public key.
    EXPECT_EQ(engine.approved, std::vector<Uuid>{tablet.deviceID});
    ASSERT_EQ(engine.denied.size(), 1U);
    EXPECT_EQ(engine.denied[0].first, phone.deviceID);
    EXPECT_EQ(engine.denied[0].second, phone.publicKey);

    // The tablet's row stays the same item when the phone goes.
    QQuickItem* const tabletRow = rows[1];
    // With the first entry removed, the surviving tablet row must be the same item, reused rather
    // than rebuilt.
    engine.pending = {tablet};
    publish();
    rows = view->findAll("pendingDevice");
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0], tabletRow);
    engine.pending.clear();
    // An empty list hides the whole section again.
    publish();
    EXPECT_FALSE(view->find("pendingDevicesSection")->isVisible());
}

TEST_F(PopoverViewTest, CloseReachesTheEngineWithTheSessionsIdentifierAndTheFocusedRowStandsOut) {
    open();
    EXPECT_TRUE(view->find("noSessions")->isVisible());
    const auto first = session("Terminal");
    const auto second = session("Codex", SessionKind::agent);
    engine.sessionList = {first, second};
    // focused decides which row is highlighted; only the second should be.
    engine.focused = second.id;
    publish();
    EXPECT_FALSE(view->find("noSessions")->isVisible());
    const auto rows = view->findAll("session");
    ASSERT_EQ(rows.size(), 2);
    EXPECT_FALSE(rows[0]->property("highlighted").toBool());
    EXPECT_TRUE(rows[1]->property("highlighted").toBool());
    // Closing the unfocused row must send that row's session ID.
    view->click(view->find("close", rows[0]));
    EXPECT_EQ(engine.closed, std::vector<Uuid>{first.id});
}

TEST_F(PopoverViewTest, ResetOpensTheConfirmationAndOnlyItsConfirmationResets) {
    open();
    // The first click only opens the confirmation; the engine's reset count stays at zero.
    view->click(view->find("resetPairing"));
    ASSERT_TRUE(controller->showResetPairingConfirm());
    QQuickItem* cancel = view->find("cancelReset");
    ASSERT_NE(cancel, nullptr);
    // The test waits for cancelReset to show before clicking it.
    ASSERT_TRUE(view->waitVisible(cancel));
    EXPECT_EQ(engine.resets, 0);
    // Cancel closes the confirmation without any reset.
    view->click(cancel);
    EXPECT_FALSE(controller->showResetPairingConfirm());
    EXPECT_EQ(engine.resets, 0);

    view->click(view->find("resetPairing"));
    QQuickItem* confirm = view->find("confirmReset");
    ASSERT_TRUE(view->waitVisible(confirm));
    view->click(confirm);
    // Only confirm resets, exactly once, and it closes the confirmation too.
    EXPECT_EQ(engine.resets, 1);
    EXPECT_FALSE(controller->showResetPairingConfirm());
}

TEST_F(PopoverViewTest, TheLaunchSectionShowsOneTilePerAgentInstalledOnPath) {
    QTemporaryDir bin;
    QTemporaryDir home;
    // PATH and HOME point at empty temporary folders, so only the stubs installed here can be
    // found.
    const PathOverride path(bin.path().toUtf8(), home.path().toUtf8());
    // Built without an installed predicate, so the controller does its own lookup on PATH.
    controller = std::make_unique<PopoverController>(&engine, settingsIn(dir));
    view = std::make_unique<PopoverHarness>(controller.get());
    EXPECT_TRUE(view->find("noAgents")->isVisible());
    EXPECT_TRUE(view->findAll("agentTile").isEmpty());

    // Stubs are added after the controller exists; publish makes the agent list refresh.
    installStub(QDir(bin.path()), QStringLiteral("cursor"));
    installStub(QDir(bin.path()), QStringLiteral("codex"));
    publish();
    auto tiles = view->findAll("agentTile");
    ASSERT_EQ(tiles.size(), 2);
    EXPECT_FALSE(view->find("noAgents")->isVisible());
    // Tiles follow display-name order, not install order: Codex comes before Cursor.
    EXPECT_EQ(view->textOf(view->find("agentName", tiles[0])), QStringLiteral("Codex"));
    EXPECT_EQ(view->textOf(view->find("agentName", tiles[1])), QStringLiteral("Cursor"));
    EXPECT_LT(tiles[0]->x(), tiles[1]->x());
    EXPECT_EQ(tiles[0]->y(), tiles[1]->y());
    // Two equal columns across the popover, whatever the names' lengths.
    EXPECT_EQ(tiles[0]->width(), tiles[1]->width());
    // Two tiles plus an 8-pixel gap fill the section; a 328-wide section, for example, gives two
    // 160-wide tiles.
    EXPECT_EQ(tiles[0]->width() * 2 + 8, view->find("launchSection")->width());
    EXPECT_EQ(view->find("launchSection")->width(), view->find("relaySection")->width());

    // Adding claude makes the order Claude, Codex, Cursor, so Cursor moves to the second row.
    installStub(QDir(bin.path()), QStringLiteral("claude"));
    publish();
    tiles = view->findAll("agentTile");
    ASSERT_EQ(tiles.size(), 3);
    // The third sits in the left column of the second row, as wide as the others.
    EXPECT_EQ(view->textOf(view->find("agentName", tiles[2])), QStringLiteral("Cursor"));
    EXPECT_EQ(tiles[2]->x(), tiles[0]->x());
    EXPECT_GT(tiles[2]->y(), tiles[0]->y());
    EXPECT_EQ(tiles[2]->width(), tiles[1]->width());
    EXPECT_EQ(tiles[0]->width(), tiles[1]->width());

    // tiles[1] is now Codex, so the click must launch codex.
    view->click(tiles[1]);
    ASSERT_EQ(engine.agents.size(), 1U);
    EXPECT_EQ(engine.agents[0].first, AgentKind::codex);
}

TEST_F(PopoverViewTest, AFailedActionWritesTheBannerAndTheNextSuccessClearsIt) {
    open();
    QQuickItem* banner = view->find("errorBanner");
    EXPECT_FALSE(banner->isVisible());
    // The next create call throws; the banner shows a fixed prefix followed by the exception's
    // message.
    engine.createFailure = std::make_exception_ptr(std::runtime_error("no pseudo-terminal"));
    view->click(view->find("newTerminal"));
    EXPECT_TRUE(banner->isVisible());
    EXPECT_EQ(view->textOf(view->find("bannerText")),
              QStringLiteral("Couldn't start that session: no pseudo-terminal"));

    // Approving cannot fail and leaves it.
    engine.pending = {pendingDevice("Phone", 1)};
    publish();
    view->click(view->find("approve"));
    EXPECT_TRUE(banner->isVisible());

    engine.createFailure = nullptr;
    // A successful create clears the banner and records one terminal.
    view->click(view->find("newTerminal"));
    EXPECT_FALSE(banner->isVisible());
    EXPECT_EQ(engine.terminals.size(), 1U);
}

TEST_F(PopoverViewTest, TheRelayFieldsKeepDraftsAndTheButtonWaitsForAnAddress) {
    open();
    EXPECT_FALSE(view->find("selfHostedFields")->isVisible());
    // segment1 only reveals the self-hosted fields; nothing is saved until useRelay is clicked.
    view->click(view->find("segment1"));
    EXPECT_TRUE(engine.relaysSet.empty());
    ASSERT_TRUE(view->find("selfHostedFields")->isVisible());
    QQuickItem* use = view->find("useRelay");
    EXPECT_FALSE(use->isEnabled());

    // A whitespace-only address keeps the button disabled, and the draft keeps the typed text as
    // it is.
    view->type(view->find("relayURL"), QStringLiteral("   "));
    EXPECT_EQ(controller->relayURLDraft(), QStringLiteral("   "));
    EXPECT_FALSE(use->isEnabled());
    // Clicking the disabled button sends nothing to the engine.
    view->click(use);
    EXPECT_TRUE(engine.relaysSet.empty());

    // Surrounding spaces are trimmed from the saved address, and a token of only spaces is saved
    // as no token.
    view->type(view->find("relayURL"), QStringLiteral("  https://r.example/ "));
    view->type(view->find("relayToken"), QStringLiteral(" "));
    EXPECT_TRUE(use->isEnabled());
    view->click(use);
    ASSERT_EQ(engine.relaysSet.size(), 1U);
    EXPECT_EQ(engine.relaysSet[0], RelayConfiguration::selfHosted("https://r.example/", std::nullopt));
    // The field still shows what was typed.
    EXPECT_EQ(view->textOf(view->find("relayURL")), QStringLiteral("  https://r.example/ "));
    // The status is read after an event round so it reflects the saved relay.
    settle();
    EXPECT_TRUE(
        view->textOf(view->find("relayStatus")).startsWith(QStringLiteral("Pinned to https://r.example/")));

    // Typing does not cut the fields loose: picking "Self-host" again fills them from the relay
    // in force, over what was typed since.
    view->type(view->find("relayURL"), QStringLiteral("half typed"));
    // Picking segment1 again refills the fields from the relay in force without saving, so the
    // save count stays at one.
    view->click(view->find("segment1"));
    EXPECT_EQ(view->textOf(view->find("relayURL")), QStringLiteral("https://r.example/"));
    EXPECT_EQ(view->textOf(view->find("relayToken")), QString());
    EXPECT_EQ(engine.relaysSet.size(), 1U);
}

TEST_F(PopoverViewTest, AFailedRelaySaveReturnsThePickerToTheSettingInForce) {
    // The picker starts from the engine's relay when the controller is built.
    engine.relay = RelayConfiguration::n0Default();
    open();
    QQuickItem* picker = view->find("relayPicker");
    EXPECT_EQ(picker->property("selected").toInt(), PopoverController::RelayN0);
    // The next relay save throws.
    engine.relayFailure = std::make_exception_ptr(std::runtime_error("disk full"));
    view->click(view->find("segment2"));
    EXPECT_EQ(picker->property("selected").toInt(), PopoverController::RelayN0);
    // The picker's value and each segment's own selected flag both go back to segment0.
    EXPECT_FALSE(view->find("segment2")->property("isSelected").toBool());
    EXPECT_TRUE(view->find("segment0")->property("isSelected").toBool());
    EXPECT_EQ(
        view->textOf(view->find("bannerText")),
        QStringLiteral(
            "Couldn't save the relay setting: disk full. This computer is still using the previous relay."));

    // Clicking the same segment again after the failure applies it again.
    engine.relayFailure = nullptr;
    view->click(view->find("segment2"));
    EXPECT_TRUE(view->find("segment2")->property("isSelected").toBool());
    EXPECT_FALSE(view->find("errorBanner")->isVisible());
    EXPECT_EQ(engine.relaysSet, std::vector<RelayConfiguration>{RelayConfiguration::disabled()});
}

TEST_F(PopoverViewTest, TheLaunchAtLoginBoxShowsWhatIsInPlace) {
    open();
    QQuickItem* box = view->find("launchAtLogin");
    // The engine refuses the autostart change, so the box stays unchecked and its tick hidden.
    engine.autostartRefused = true;
    view->click(box);
    // The box is read after an event round so its state has followed the engine.
    settle();
    EXPECT_FALSE(box->property("isChecked").toBool());
    EXPECT_FALSE(view->find("tick", box)->isVisible());
    EXPECT_EQ(view->textOf(view->find("bannerText")),
              QStringLiteral("Couldn't turn on launch at login: the autostart entry could not be written."));

    engine.autostartRefused = false;
    view->click(box);
    settle();
    EXPECT_TRUE(box->property("isChecked").toBool());
    EXPECT_FALSE(view->find("errorBanner")->isVisible());
}

TEST_F(PopoverViewTest, TheCompanionSectionStaysHiddenAfterTheFirstApprovalAcrossControllers) {
    open();
    EXPECT_TRUE(view->find("companionSection")->isVisible());
    // getApp asks the engine to open the controller's phone app URL.
    view->click(view->find("getApp"));
    ASSERT_EQ(engine.opened.size(), 1U);
    EXPECT_EQ(engine.opened[0], controller->phoneAppURL());

    // The first approval is recorded in the settings file, so the section stays hidden from then
    // on.
    engine.approvedDevice = true;
    publish();
    EXPECT_FALSE(view->find("companionSection")->isVisible());
    close();

    // Pairing was reset and the application started again with the same settings file.
    engine.approvedDevice = false;
    // A new controller over the same settings file keeps the section hidden even though the engine
    // no longer reports an approved device.
    open();
    EXPECT_FALSE(view->find("companionSection")->isVisible());

    // A settings file of its own has not seen the approval.
    close();
    QTemporaryDir other;
    // A fresh settings folder holds no record of the approval, so the section shows again.
    controller = std::make_unique<PopoverController>(&engine, settingsIn(other));
    view = std::make_unique<PopoverHarness>(controller.get());
    EXPECT_TRUE(view->find("companionSection")->isVisible());
}

TEST_F(PopoverViewTest, ThePairingSectionShowsTheCodeOrWhyNotWithRetry) {
    // With relays off and no payload, the fallback block explains why and offers Retry.
    engine.relay = RelayConfiguration::disabled();
    open();
    EXPECT_TRUE(view->find("fallbackBlock")->isVisible());
    EXPECT_FALSE(view->find("codeBlock")->isVisible());
    EXPECT_TRUE(view->textOf(view->find("pairingMessage")).contains(QStringLiteral("Relays are off")));
    // Retry asks the engine to restart once.
    view->click(view->find("retryPairing"));
    EXPECT_EQ(engine.restarts, 1);

    // A drawable payload: the code, its text handed to the drawing, and no "Retry".
    auto payload =
        PairingPayload::make(Uuid::random(), "studio", Bytes(32, 7),
                             IrohNodeAddress{std::string(64, 'a'), std::nullopt, {"127.0.0.1:7000"}},
                             std::nullopt, std::nullopt, "token");
    // A drawable payload swaps the fallback block for the code block.
    engine.payload = payload;
    publish();
    EXPECT_TRUE(view->find("codeBlock")->isVisible());
    EXPECT_FALSE(view->find("fallbackBlock")->isVisible());
    EXPECT_FALSE(view->find("retryPairing")->isVisible());
    QQuickItem* drawing = view->find("qrStandIn");
    ASSERT_NE(drawing, nullptr);
    EXPECT_EQ(view->textOf(drawing), QString::fromStdString(payload.qrString()));
    // The code is drawn 160 wide.
    EXPECT_EQ(drawing->width(), 160);

    // Too large to draw: why, and "Retry" again.
    payload.relayAuthToken = std::string(3000, 'x');
    // A 3000-character token makes the payload too large to draw, so the message and Retry come
    // back.
    engine.payload = payload;
    publish();
    EXPECT_FALSE(view->find("codeBlock")->isVisible());
    EXPECT_TRUE(view->textOf(view->find("pairingMessage"))
                    .startsWith(QStringLiteral("Couldn't render the pairing code.")));
    EXPECT_TRUE(view->find("retryPairing")->isVisible());
}

TEST_F(PopoverViewTest, TheBadgeOpensTheDetailsInAWiderWindowTransientForThePopover) {
    // A failed phase makes the sheet show its retry button.
    engine.diagnostic.phase = TransportDiagnosticPhase::failed;
    open();
    // The details window exists from the start as a separate, hidden QQuickWindow.
    QQuickWindow* sheet = view->window("connectionDetails");
    ASSERT_NE(sheet, nullptr);
    EXPECT_FALSE(sheet->isVisible());
    view->click(view->find("connectionBadge"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return sheet->isVisible(); }));
    // It is transient for the popover window and wider than it, at 420.
    EXPECT_EQ(sheet->transientParent(), view->quickWindow());
    EXPECT_GT(sheet->width(), view->quickWindow()->width());
    EXPECT_EQ(sheet->width(), 420);

    QQuickItem* retry = view->find("retry", sheet->contentItem());
    ASSERT_TRUE(view->waitVisible(retry));
    // Retry restarts the engine but leaves the sheet open.
    view->click(retry);
    EXPECT_EQ(engine.restarts, 1);
    EXPECT_TRUE(sheet->isVisible());

    // In the dialing phase retry hides and cancel appears in its place.
    engine.diagnostic.phase = TransportDiagnosticPhase::dialing;
    publish();
    EXPECT_FALSE(retry->isVisible());
    QQuickItem* cancel = view->find("cancel", sheet->contentItem());
    ASSERT_TRUE(view->waitVisible(cancel));
    view->click(cancel);
    EXPECT_EQ(engine.cancels, 1);

    // done hides the sheet and clears the controller's flag.
    view->click(view->find("done", sheet->contentItem()));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !sheet->isVisible(); }));
    EXPECT_FALSE(controller->showConnectionDetail());
}

TEST_F(PopoverViewTest, ClosingThePopoverClosesItsDetailsAndItsConfirmation) {
    open();
    QQuickWindow* sheet = view->window("connectionDetails");
    view->click(view->find("connectionBadge"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return sheet->isVisible(); }));
    // An open confirmation and an open sheet both end when the popover window hides.
    controller->requestResetPairing();
    view->quickWindow()->hide();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !sheet->isVisible(); }));
    EXPECT_FALSE(controller->showResetPairingConfirm());

    // Opening it again reads the relay setting in force.
    engine.relay = RelayConfiguration::disabled();
    // Showing the window again rereads the relay, so the engine's new setting becomes the choice,
    // without reopening the sheet or resetting.
    view->quickWindow()->show();
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return controller->relayChoice() == PopoverController::RelayDisabled; }));
    EXPECT_FALSE(sheet->isVisible());
    EXPECT_EQ(engine.resets, 0);
    // And the badge opens the details again.
    view->click(view->find("connectionBadge"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return sheet->isVisible(); }));
}

TEST_F(PopoverViewTest, RemoveWritesTheBannerWithTheHostsName) {
    engine.hosts = {remoteHost("build-box")};
    open();
    ASSERT_TRUE(view->find("remoteHostsSection")->isVisible());
    // The label joins the connection kind and the SSH host name.
    EXPECT_EQ(view->textOf(view->find("connectionLabel")), QStringLiteral("SSH PTY · build-box"));
    engine.removeFailure = std::make_exception_ptr(std::runtime_error("read-only file system"));
    // The banner names the host by the display name passed with the click, followed by the
    // exception's message.
    view->click(view->find("remove"));
    EXPECT_EQ(view->textOf(view->find("bannerText")),
              QStringLiteral("Couldn't remove build-box: read-only file system"));
}

// Marks every text it is asked for, so a test sees which texts went through the translator.
class MarkingTranslator final : public QTranslator {
public:
    // Reports itself as not empty so Qt consults it.
    bool isEmpty() const override { return false; }
    // Wraps the source text in brackets and ignores the context, disambiguation and plural count.
    QString translate(const char*, const char* sourceText, const char* = nullptr, int = -1) const override {
        return QStringLiteral("[") + QString::fromUtf8(sourceText) + QStringLiteral("]");
    }
};

TEST_F(PopoverViewTest, FixedTextsOfItsOwnGoThroughTheTranslatorAndTheOthersAreShownAsTheyAre) {
    MarkingTranslator translator;
    // The translator is installed only while the view is built; texts still bracketed afterwards
    // were translated in that time.
    QCoreApplication::installTranslator(&translator);
    open();
    QCoreApplication::removeTranslator(&translator);

    // Section titles, captions, segments and the badge are the popover's own keys.
    EXPECT_EQ(view->textOf(view->find("segment1")->property("contentItem").value<QQuickItem*>()),
              QStringLiteral("[Self-host]"));
    EXPECT_EQ(view->textOf(view->find("noSessions")), QStringLiteral("[No active sessions]"));
    EXPECT_EQ(view->textOf(view->find("noAgents")),
              QStringLiteral("[No coding agents found on this computer. Install one and it appears here.]"));
    EXPECT_EQ(view->textOf(view->find("label", view->find("connectionBadge"))),
              QStringLiteral("[PREPARING ENDPOINT · UNKNOWN]"));
    // Texts handed to the design system's components and texts made at run time are not.
    EXPECT_EQ(view->find("newTerminal")->property("title").toString(), QStringLiteral("New terminal"));
    EXPECT_EQ(view->find("stackPulse")->property("title").toString(), QStringLiteral("Stack pulse"));
    // The pairing message is composed at run time and shows no brackets.
    EXPECT_TRUE(view->textOf(view->find("pairingMessage")).startsWith(QStringLiteral("Still preparing")));
}

} // namespace
} // namespace quorlin::test
