import QtQuick
import Vesk

// A kicker label: small upper-case mono text with wide tracking, in paper3.
Text {
    font: VeskTypography.kickerStyle
    color: VeskColors.paper3
}
