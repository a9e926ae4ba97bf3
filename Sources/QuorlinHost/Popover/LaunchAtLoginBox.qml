import QtQuick
import QtQuick.Controls.Basic
import Vesk

// A check box that never ticks itself: a click only reports `clicked`, and the tick follows
// `isChecked`, so it shows what is in force even when the switch failed.
AbstractButton {
    id: box

    readonly property VeskProductTheme theme: VeskTheme.theme
    property string label
    property bool isChecked: false

    hoverEnabled: true
    Accessible.role: Accessible.CheckBox
    Accessible.checked: isChecked
    Accessible.name: label

    contentItem: Row {
        spacing: VeskSpacing.sm

        Rectangle {
            objectName: "indicator"
            anchors.verticalCenter: parent.verticalCenter
            width: 14
            height: 14
            color: box.isChecked ? box.theme.accent : VeskColors.ink2
            border.width: 1
            border.color: box.isChecked || box.hovered ? box.theme.accent : VeskColors.ruleStrong

            Text {
                objectName: "tick"
                anchors.centerIn: parent
                visible: box.isChecked
                text: "✓"
                font.pixelSize: 11
                color: VeskColors.ink0
            }
        }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            text: box.label
            font: VeskTypography.body
            color: VeskColors.paper
        }
    }
}
