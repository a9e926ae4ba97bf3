import QtQuick
import QtQuick.Controls.Basic
import Vesk

// The connection badge as a plain button: a dot in the phase's colour, then phase and path in
// capitals.
AbstractButton {
    id: badge

    // Text and colour token name, both from the controller.
    property string label
    property string dot

    hoverEnabled: true
    leftPadding: 10
    rightPadding: 10
    topPadding: 6
    bottomPadding: 6
    Accessible.name: label
    Accessible.description: qsTr("Shows connection phase, path, retry, and failure details")

    contentItem: Row {
        spacing: 6

        Rectangle {
            objectName: "dot"
            anchors.verticalCenter: parent.verticalCenter
            width: 6
            height: 6
            radius: 3
            color: VeskColors[badge.dot]
        }
        Text {
            objectName: "label"
            anchors.verticalCenter: parent.verticalCenter
            text: badge.label
            font: VeskTypography.upperCase(VeskTypography.tracked(VeskTypography.monoSmall, 1.5))
            color: VeskColors.paper2
        }
    }

    background: Rectangle {
        color: VeskColors.ink2

        Rectangle {
            anchors.fill: parent
            color: "transparent"
            border.width: 1
            border.color: VeskColors.rule
        }
    }
}
