/*
 * Pins the spacing constants to their values in design points. These are the steps 4 to 48, the
 * sidebar width, a corner radius of 0 and the focus outline width and offset.
 */
#include "VeskDesign/VeskSpacing.hpp"

#include <gtest/gtest.h>

namespace vesk {
namespace {

TEST(VeskSpacing, ScaleInDesignPoints) {
    const struct {
        const char* name;
        double value;
        double expected;
    } cases[] = {
        {"xs", VeskSpacing::xs, 4},
        {"sm", VeskSpacing::sm, 8},
        {"md", VeskSpacing::md, 16},
        {"lg", VeskSpacing::lg, 24},
        {"xl", VeskSpacing::xl, 32},
        {"xxl", VeskSpacing::xxl, 48},
        {"sidebarWidth", VeskSpacing::sidebarWidth, 240},
        {"cornerRadius", VeskSpacing::cornerRadius, 0},
        {"focusOutlineWidth", VeskSpacing::focusOutlineWidth, 1},
        {"focusOutlineOffset", VeskSpacing::focusOutlineOffset, 3},
    };
    // Exact equality is fine here because every expected value is a small whole number, which a
    // double holds exactly.
    for (const auto& c : cases)
        EXPECT_EQ(c.value, c.expected) << c.name;
}

} // namespace
} // namespace vesk
