// One offscreen QGuiApplication for the whole test program, with the software renderer and the
// design system's fonts, as the application sets them up before loading any view.
#include "VeskDesign/VeskTypography.hpp"

#include <QGuiApplication>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QtQml/qqmlextensionplugin.h>

#include <gtest/gtest.h>

Q_IMPORT_QML_PLUGIN(VeskPlugin)
Q_IMPORT_QML_PLUGIN(Quorlin_PopoverPlugin)

namespace {

class GuiApplication : public ::testing::Environment {
public:
    void SetUp() override {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        // No session bus: nothing reaches a desktop portal or a notification server.
        qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/popover-test-bus");
        qputenv("VESK_APPEARANCE", "dark");
        static int argc = 1;
        static char name[] = "popover-view-tests";
        static char* argv[] = {name, nullptr};
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
        app_ = new QGuiApplication(argc, argv);
        vesk::VeskTypography::registerBundledFonts();
    }
    void TearDown() override { delete app_; }

private:
    QGuiApplication* app_ = nullptr;
};

[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new GuiApplication);

} // namespace
