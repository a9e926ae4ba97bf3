import QtQuick
import Vesk

// A small labelled tag, optionally led by an accent dot.
Rectangle {
    id: chip

    readonly property VeskProductTheme theme: VeskTheme.theme
    property string label
    property bool showsAccentDot: false

    implicitWidth: content.implicitWidth + 2 * 10
    implicitHeight: content.implicitHeight + 2 * 6
    color: VeskColors.ink2

    Row {
        id: content
        x: 10
        y: 6
        spacing: 6

        // A Row leaves out hidden items and their spacing, so without the dot the label leads.
        Rectangle {
            objectName: "dot"
            visible: chip.showsAccentDot
            anchors.verticalCenter: parent.verticalCenter
            width: 6
            height: 6
            radius: 3
            color: chip.theme.accent
        }
        Text {
            objectName: "label"
            anchors.verticalCenter: parent.verticalCenter
            text: chip.label
            font: VeskTypography.caption
            color: VeskColors.paper2
        }
    }

    // Over the fill, so the translucent rule blends with ink2 (a Rectangle's own border would
    // blend with what lies behind it).
    Rectangle {
        objectName: "border"
        anchors.fill: parent
        color: "transparent"
        border.width: 1
        border.color: VeskColors.rule
    }
}
