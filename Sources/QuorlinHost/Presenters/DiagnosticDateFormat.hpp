#pragma once

#include "QuorlinCore/Coding/Json.hpp"

#include <QLocale>
#include <QString>
#include <QTimeZone>

#include <string>

namespace quorlin {

// How the connection details write a time: the date with an abbreviated month name, day and
// year, then the time with hours, minutes and seconds, in a locale and a time zone (the user's
// unless a test fixes them).
class DiagnosticDateFormat {
public:
    // The user's locale and time zone.
    DiagnosticDateFormat();
    DiagnosticDateFormat(QLocale locale, QTimeZone zone);

    // The locale's date-and-time pattern with the weekday and the zone name left out and the month
    // name abbreviated.
    const QString& pattern() const { return pattern_; }

    // `date` as UTF-8 text.
    std::string format(Date date) const;

private:
    QLocale locale_;
    QTimeZone zone_;
    QString pattern_;
};

} // namespace quorlin
