/*
 * Checks that DiagnosticDateFormat renders one fixed instant as an abbreviated date with a time to
 * the second, laid out by the given locale and shifted into the given time zone.
 */
#include "QuorlinHost/Presenters/DiagnosticDateFormat.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace quorlin {
namespace {

// 2026-01-05 15:04:05 UTC, a Monday.
const Date fixedDate = Date(std::chrono::seconds(1767625445));

TEST(DiagnosticDateFormat, AbbreviatedDateAndTimeWithSecondsInLocaleAndZone) {
    struct Case {
        QLocale locale;
        const char* zone;
        const char* text;
    };
    const Case cases[]{
        {QLocale(QLocale::English, QLocale::UnitedStates), "UTC", "Jan 5, 2026 3:04:05 PM"},
        {QLocale(QLocale::English, QLocale::UnitedStates), "America/New_York", "Jan 5, 2026 10:04:05 AM"},
        {QLocale(QLocale::German, QLocale::Germany), "Europe/Berlin", "5. Jan. 2026 16:04:05"},
        {QLocale(QLocale::English, QLocale::UnitedKingdom), "Asia/Tokyo", "6 Jan 2026 00:04:05"},
        {QLocale(QLocale::French, QLocale::France), "Europe/Paris", "5 janv. 2026 16:04:05"},
        {QLocale(QLocale::Japanese, QLocale::Japan), "Asia/Tokyo", "2026年1月6日 0時04分05秒"},
    };
    for (const auto& c : cases) {
        // Each case builds its own formatter, and the zone moves the wall time: Tokyo at UTC+9
        // rolls 15:04:05 on the 5th over to 00:04:05 on the 6th.
        const DiagnosticDateFormat format(c.locale, QTimeZone(c.zone));
        EXPECT_EQ(format.format(fixedDate), c.text) << c.zone << " " << format.pattern().toStdString();
    }
}

} // namespace
} // namespace quorlin
