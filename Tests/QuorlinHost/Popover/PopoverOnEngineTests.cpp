// The popover's views over the real host engine (through HostControllerEngine), with a device on
// in-process loopback endpoints: what a person sees and clicks reaches the engine and the device.
#include "PopoverFixtures.hpp"
#include "QuickHarness.hpp"

#include "QuorlinCore/Host/EngineFixture.hpp"
#include "QuorlinHost/Popover/HostControllerEngine.hpp"
#include "QuorlinHost/Popover/PopoverController.hpp"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <fstream>

namespace quorlin::test {
namespace {

// Fixture that puts the popover over a real HostControllerEngine built on EngineFixture's
// controller; the launch-at-login hooks read and write two test flags, so each test decides
// whether the switch takes.
class PopoverOnEngineTest : public quorlin::testing::EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        HostControllerEngine::ApplicationHooks hooks;
        // Reports the flag, so the popover reads back whatever setLaunchAtLogin actually stored
        // rather than what was clicked.
        hooks.launchAtLogin = [this] { return autostart; };
        // The application's switch reports nothing; the entry simply stays as it was.
        hooks.setLaunchAtLogin = [this](bool enabled) {
            // With autostartBlocked set the request is dropped and autostart keeps its old value,
            // which the popover has to show as a failure.
            if (!autostartBlocked)
                autostart = enabled;
        };
        hooks.sendTestNotification = [] {};
        hooks.quit = [] {};
        // The engine is built before the controller's change callback refers to it, and the
        // popover holds a raw pointer to it.
        engine = std::make_unique<HostControllerEngine>(controller, std::move(hooks));
        // Each controller change is forwarded to the engine so the popover's views follow the host
        // state.
        controller->setOnChange([this] { engine->notifyChanged(); });
        popover = std::make_unique<PopoverController>(engine.get(), settingsIn(settings));
        view = std::make_unique<PopoverHarness>(popover.get());
    }

    // Teardown runs in reverse dependency order: the view and the popover hold raw pointers
    // onward, and the callback is cleared before the engine it captures is destroyed.
    void TearDown() override {
        view.reset();
        popover.reset();
        controller->setOnChange({});
        engine.reset();
        EngineFixture::TearDown();
    }

    // Runs the engine's main executor and the Qt event loop until `condition` holds.
    bool waitFor(const std::function<bool()>& condition) {
        return runUntil([&] {
            QCoreApplication::processEvents();
            // The condition is checked after the events so it sees what the views have just
            // received.
            return condition();
        });
    }

    QTemporaryDir settings;
    bool autostart = false;
    bool autostartBlocked = false;
    std::unique_ptr<HostControllerEngine> engine;
    std::unique_ptr<PopoverController> popover;
    std::unique_ptr<PopoverHarness> view;
};

TEST_F(PopoverOnEngineTest, APendingDeviceIsApprovedFromItsRowAndASessionIsClosedFromItsRow) {
    controller->start();
    // The QR item exists only once the engine has made a pairing payload, and codeBlock shows only
    // when that payload is drawable.
    ASSERT_TRUE(
        waitFor([&] { return view->find("qrStandIn") != nullptr && view->find("codeBlock")->isVisible(); }));
    const auto payload = *controller->pairingPayload();
    // The drawn text must match the controller's own payload, so the view carries the live pairing
    // code.
    EXPECT_EQ(view->textOf(view->find("qrStandIn")), QString::fromStdString(payload.qrString()));

    // dial connects the device side to the payload's address; recorder collects what the device
    // receives.
    device = dial(payload, recorder);
    ASSERT_TRUE(waitFor([&] { return device->state() == TransportState::connected(); }));
    // The request carries the payload's session token, which is what lets the host list the device
    // as pending.
    device->send(QuorlinMessage::pairingRequest(
        {deviceIdentity.id(), deviceIdentity.name(), deviceIdentity.publicKeyData(), payload.sessionToken}));
    ASSERT_TRUE(waitFor([&] { return view->findAll("pendingDevice").size() == 1; }));
    QQuickItem* row = view->findAll("pendingDevice").first();
    EXPECT_EQ(view->textOf(view->find("deviceName", row)), QStringLiteral("Phone"));
    EXPECT_TRUE(view->find("companionSection")->isVisible());

    view->click(view->find("approve", row));
    // Approval is checked on the device side: exactly one DeviceApproval message must arrive, and
    // it must say approved.
    ASSERT_TRUE(waitFor([&] { return count<DeviceApproval>() == 1; }));
    EXPECT_TRUE(last<DeviceApproval>()->approved);
    // With its only pending device approved the section hides, and the companion section stays
    // hidden because a device has now paired.
    ASSERT_TRUE(waitFor([&] { return !view->find("pendingDevicesSection")->isVisible(); }));
    EXPECT_TRUE(popover->hasPairedADevice());
    EXPECT_FALSE(view->find("companionSection")->isVisible());

    // The terminal is created through the real engine, so its row appears only after the session
    // list is republished.
    view->click(view->find("newTerminal"));
    ASSERT_TRUE(waitFor([&] { return view->findAll("session").size() == 1; }));
    QQuickItem* session = view->findAll("session").first();
    EXPECT_EQ(view->textOf(view->find("sessionTitle", session)), QStringLiteral("Terminal"));
    EXPECT_FALSE(view->find("errorBanner")->isVisible());

    view->click(view->find("close", session));
    ASSERT_TRUE(waitFor([&] { return view->findAll("session").isEmpty(); }));
    // The closed session is gone from the controller itself, not only from the view.
    EXPECT_TRUE(controller->sessions().empty());
    EXPECT_TRUE(view->find("noSessions")->isVisible());
}

TEST_F(PopoverOnEngineTest, ARelaySettingTheEngineCannotSaveLeavesThePickerOnTheSettingInForce) {
    // A regular file where the settings folder belongs: the engine cannot write its settings.
    std::filesystem::create_directories(settingsFile().parent_path().parent_path());
    // The grandparent folder is made first so the stream can create the file; the stream closes at
    // the end of the statement.
    std::ofstream(settingsFile().parent_path()) << "in the way";
    controller->start();
    // A condition that already holds runs one round of events, so the popover reads the started
    // engine.
    waitFor([] { return true; });

    // segment2 stands for RelayDisabled; the failed save leaves the engine on the n0 default and
    // the picker goes back to it.
    view->click(view->find("segment2"));
    EXPECT_EQ(controller->relayConfiguration(), RelayConfiguration::n0Default());
    EXPECT_EQ(view->find("relayPicker")->property("selected").toInt(), PopoverController::RelayN0);
    EXPECT_TRUE(view->find("errorBanner")->isVisible());
    EXPECT_TRUE(view->textOf(view->find("bannerText"))
                    .startsWith(QStringLiteral("Couldn't save the relay setting: ")));
    EXPECT_TRUE(view->textOf(view->find("bannerText"))
                    .endsWith(QStringLiteral(". This computer is still using the previous relay.")));
    EXPECT_TRUE(view->textOf(view->find("relayStatus"))
                    .startsWith(QStringLiteral("No public relay runs for this host")));

    // Once the folder can be made, the same click applies it and clears the banner.
    std::filesystem::remove(settingsFile().parent_path());
    // With the blocking file gone the engine can make its folder, so the same click now saves.
    view->click(view->find("segment2"));
    EXPECT_EQ(controller->relayConfiguration(), RelayConfiguration::disabled());
    EXPECT_EQ(view->find("relayPicker")->property("selected").toInt(), PopoverController::RelayDisabled);
    EXPECT_FALSE(view->find("errorBanner")->isVisible());
}

TEST_F(PopoverOnEngineTest, ALaunchAtLoginSwitchThatDidNotTakeShowsOffAndWhy) {
    // The controller is not started here; the hooks alone decide what the switch shows.
    autostartBlocked = true;
    QQuickItem* box = view->find("launchAtLogin");
    view->click(box);
    // The box shows the stored value, not the one clicked.
    EXPECT_FALSE(box->property("isChecked").toBool());
    EXPECT_EQ(view->textOf(view->find("bannerText")),
              QStringLiteral("Couldn't turn on launch at login: the autostart entry could not be written."));

    autostartBlocked = false;
    view->click(box);
    EXPECT_TRUE(box->property("isChecked").toBool());
    EXPECT_FALSE(view->find("errorBanner")->isVisible());
}

} // namespace
} // namespace quorlin::test
