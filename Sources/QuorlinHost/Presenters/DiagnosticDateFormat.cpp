#include "QuorlinHost/Presenters/DiagnosticDateFormat.hpp"

#include <QDateTime>
#include <QRegularExpression>

#include <chrono>

namespace quorlin {

namespace {

// Qt's locale data has no medium date style, so the long one is cut down to it: "dddd, MMMM d,
// yyyy h:mm:ss AP t" in American English becomes "MMM d, yyyy h:mm:ss AP". Quoted literals are
// left alone; only the weekday, the full month name and the zone field change.
QString abbreviatedPattern(const QLocale& locale) {
    const QString full = locale.dateTimeFormat(QLocale::LongFormat);
    // Unquoted stretches and quoted literals alternate; edit only the former.
    QString result;
    const auto parts = full.split(QLatin1Char('\''));
    for (qsizetype i = 0; i < parts.size(); ++i) {
        QString part = parts[i];
        if (i % 2 == 0) {
            // The weekday with the separator that joins it to the rest, on whichever side.
            part.remove(QRegularExpression(QStringLiteral("^\\s*dddd[\\s,.،、]*")));
            part.remove(QRegularExpression(QStringLiteral("[\\s,.،、]*dddd")));
            part.replace(QRegularExpression(QStringLiteral("(?<!M)MMMM(?!M)")), QStringLiteral("MMM"));
            // The zone field ("t", "tt", "ttt", "tttt") with the spaces before it.
            part.remove(QRegularExpression(QStringLiteral("\\s*(?<![A-Za-z])t+(?![A-Za-z])")));
        }
        if (i > 0)
            result += QLatin1Char('\'');
        result += part;
    }
    return result.trimmed();
}

} // namespace

DiagnosticDateFormat::DiagnosticDateFormat() : DiagnosticDateFormat(QLocale(), QTimeZone::systemTimeZone()) {}

DiagnosticDateFormat::DiagnosticDateFormat(QLocale locale, QTimeZone zone)
    : locale_(std::move(locale)), zone_(std::move(zone)), pattern_(abbreviatedPattern(locale_)) {}

std::string DiagnosticDateFormat::format(Date date) const {
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count();
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(millis, zone_);
    return locale_.toString(local, pattern_).toStdString();
}

} // namespace quorlin
