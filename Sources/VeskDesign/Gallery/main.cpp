// Renders every design-system component in the dark and the light appearance to PNG files, so a
// person can look at them, and checks that each text came out in one of the shipped families.
// Usage: vesk-gallery <output folder>
#include "VeskDesign/VeskAppearance.hpp"
#include "VeskDesign/VeskTypography.hpp"

#include <QDir>
#include <QFontInfo>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickView>
#include <QSGRendererInterface>
#include <QSet>
#include <QtQml/qqmlextensionplugin.h>

#include <cstdio>

Q_IMPORT_QML_PLUGIN(VeskPlugin)

namespace {

// The families of every text item under `item`, as the font system resolved them.
void collectFamilies(QQuickItem* item, QSet<QString>& families) {
    if (item->inherits("QQuickText"))
        families.insert(QFontInfo(item->property("font").value<QFont>()).family());
    for (QQuickItem* child : item->childItems())
        collectFamilies(child, families);
}

} // namespace

int main(int argc, char* argv[]) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: vesk-gallery <output folder>\n");
        return 2;
    }
    const QDir out(QString::fromLocal8Bit(argv[1]));
    if (!out.mkpath(QStringLiteral(".")))
        return 1;

    vesk::VeskTypography::registerBundledFonts();
    const QSet<QString> shipped{vesk::VeskTypography::displayFontName, vesk::VeskTypography::bodyFontName,
                                vesk::VeskTypography::monoFontName};

    int status = 0;
    for (const auto& [appearance, name] :
         {std::pair{vesk::Appearance::dark, "dark"}, std::pair{vesk::Appearance::light, "light"}}) {
        vesk::VeskAppearance::instance().setOverride(appearance);
        QQuickView view;
        view.setResizeMode(QQuickView::SizeViewToRootObject);
        view.setSource(QUrl(QStringLiteral("qrc:/gallery/Gallery.qml")));
        if (view.status() != QQuickView::Ready) {
            for (const auto& error : view.errors())
                std::fprintf(stderr, "%s\n", qPrintable(error.toString()));
            return 1;
        }
        view.show();
        const QImage image = view.grabWindow();
        const QString path = out.filePath(QStringLiteral("gallery-%1.png").arg(QLatin1String(name)));
        if (image.isNull() || !image.save(path)) {
            std::fprintf(stderr, "could not write %s\n", qPrintable(path));
            return 1;
        }
        QSet<QString> families;
        collectFamilies(view.rootObject(), families);
        for (const QString& family : families) {
            const bool ok = shipped.contains(family);
            std::printf("%s: text in %s%s\n", name, qPrintable(family), ok ? "" : " (not a shipped family)");
            if (!ok)
                status = 1;
        }
        std::printf("wrote %s (%dx%d)\n", qPrintable(path), image.width(), image.height());
    }
    return status;
}
