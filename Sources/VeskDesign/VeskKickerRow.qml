import QtQuick
import Vesk

// A short accent bar followed by a line of kicker text, opening a header.
Row {
    id: row

    readonly property VeskProductTheme theme: VeskTheme.theme
    property string text

    spacing: 12

    Rectangle {
        objectName: "bar"
        anchors.verticalCenter: parent.verticalCenter
        width: 28
        height: 1
        color: row.theme.accent
    }
    VeskKickerText {
        objectName: "label"
        anchors.verticalCenter: parent.verticalCenter
        text: row.text
    }
}
