import QtQuick
import QtQuick.Layouts
import Vesk

// A cell of a pad grid with a small label in its bottom-left corner; its border marks the
// active and the playing state.
Rectangle {
    id: cell

    readonly property VeskProductTheme theme: VeskTheme.theme
    property string label
    property bool isActive: false
    property bool isPlaying: false

    implicitWidth: Math.max(64, labelText.implicitWidth + 2 * 8)
    implicitHeight: Math.max(64, labelText.implicitHeight + 2 * 8)
    Layout.minimumWidth: 64
    Layout.minimumHeight: 64
    color: VeskColors.ink2

    Text {
        id: labelText
        objectName: "label"
        anchors.left: parent.left
        anchors.bottom: parent.bottom
        anchors.margins: 8
        text: cell.label
        font: VeskTypography.monoSmall
        color: VeskColors.paper3
    }

    Rectangle {
        objectName: "border"
        anchors.fill: parent
        color: "transparent"
        border.width: cell.isPlaying ? 2 : 1
        border.color: cell.isPlaying ? cell.theme.accent2 : cell.isActive ? cell.theme.accent : VeskColors.ruleStrong
    }
}
