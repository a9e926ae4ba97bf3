// Qt Quick tests of the components, offscreen. The shipped fonts are registered before the
// engine loads anything, as the application does.
#include "VeskDesign/VeskTypography.hpp"

#include <QObject>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QtQml/qqmlextensionplugin.h>
#include <QtQuickTest/quicktest.h>

Q_IMPORT_QML_PLUGIN(VeskPlugin)

class Setup : public QObject {
    Q_OBJECT

public slots:
    void applicationAvailable() {
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
        vesk::VeskTypography::registerBundledFonts();
    }
};

QUICK_TEST_MAIN_WITH_SETUP(VeskDesign, Setup)

#include "QuickTestMain.moc"
