#include "VeskDesign/VeskTypography.hpp"

#include "VeskDesign/DesignUnits.hpp"

#include <QDir>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QMutex>
#include <QScreen>
#include <QSet>

#include <cmath>

namespace vesk::VeskTypography {
namespace {

// Qt's point sizes are scaled by the screen's logical dpi; design points map to logical pixels,
// so whole sizes are set as pixel sizes and fractional ones (QFont pixel sizes are whole numbers)
// as the point size that comes out at the same pixel size.
void setDesignSize(QFont& font, double size) {
    const double pixels = size * logicalPixelsPerDesignPoint;
    if (pixels == std::floor(pixels)) {
        font.setPixelSize(static_cast<int>(pixels));
        return;
    }
    const QScreen* screen = QGuiApplication::primaryScreen();
    const double dpi = screen != nullptr ? screen->logicalDotsPerInchY() : 96.0;
    font.setPointSizeF(pixels * 72.0 / dpi);
}

} // namespace

QFont designFont(const QString& family, double size, QFont::Weight weight) {
    QFont font(family);
    setDesignSize(font, size);
    font.setWeight(weight);
    return font;
}

QFont display(double size) {
    if (QFontDatabase::families().contains(displayFontName))
        return designFont(displayFontName, size, QFont::Normal);
    QFont fallback(QStringLiteral("serif"));
    fallback.setStyleHint(QFont::Serif);
    setDesignSize(fallback, size);
    fallback.setWeight(QFont::Normal);
    return fallback;
}

// Function-local statics: built once on first read, safe against concurrent first reads.
const QFont& displayLarge() {
    static const QFont font = display(34);
    return font;
}
const QFont& displayMedium() {
    static const QFont font = display(28);
    return font;
}
const QFont& displaySmall() {
    static const QFont font = display(21);
    return font;
}
const QFont& body() {
    static const QFont font = designFont(bodyFontName, 14, QFont::Light);
    return font;
}
const QFont& bodyEmphasis() {
    static const QFont font = designFont(bodyFontName, 14, QFont::Medium);
    return font;
}
const QFont& caption() {
    static const QFont font = designFont(bodyFontName, 12, QFont::Normal);
    return font;
}
const QFont& kicker() {
    static const QFont font = designFont(monoFontName, 10.5, QFont::Medium);
    return font;
}
const QFont& mono() {
    static const QFont font = designFont(monoFontName, 12, QFont::Normal);
    return font;
}
const QFont& monoSmall() {
    static const QFont font = designFont(monoFontName, 10, QFont::Normal);
    return font;
}

const QFont& kickerStyle() {
    static const QFont font = [] {
        QFont styled = kicker();
        styled.setLetterSpacing(QFont::AbsoluteSpacing, kickerTracking * logicalPixelsPerDesignPoint);
        styled.setCapitalization(QFont::AllUppercase);
        return styled;
    }();
    return font;
}

QStringList registerFontsFrom(const QString& folder) {
    // Qt would register a file a second time under a new id; remember what this process has.
    static QMutex mutex;
    static QSet<QString> registered;
    const QMutexLocker lock(&mutex);

    QStringList added;
    const QDir dir(folder);
    for (const QString& family : {displayFontName, bodyFontName, monoFontName}) {
        QString name = family;
        name.remove(QLatin1Char(' '));
        QStringList files{name + QStringLiteral(".ttf"), name + QStringLiteral(".otf")};
        files += dir.entryList({name + QStringLiteral("-*.ttf")}, QDir::Files, QDir::Name);
        files += dir.entryList({name + QStringLiteral("-*.otf")}, QDir::Files, QDir::Name);
        for (const QString& file : files) {
            const QString path = dir.filePath(file);
            if (registered.contains(path) || !QFile::exists(path))
                continue;
            if (QFontDatabase::addApplicationFont(path) >= 0) {
                registered.insert(path);
                added.append(path);
            }
        }
    }
    return added;
}

void registerBundledFonts() {
    registerFontsFrom(QStringLiteral(":/vesk/fonts"));
}

} // namespace vesk::VeskTypography
