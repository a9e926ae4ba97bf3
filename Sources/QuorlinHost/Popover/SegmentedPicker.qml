import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Vesk

// Equal segments side by side, one of them selected. A segment never selects itself: a click
// only reports `picked`, and the selection follows `selected`, so it always shows the state
// its owner holds.
RowLayout {
    id: picker

    readonly property VeskProductTheme theme: VeskTheme.theme
    property var segments: []
    property int selected: -1

    signal picked(int index)

    spacing: 0

    Repeater {
        model: picker.segments

        AbstractButton {
            id: segment
            required property int index
            required property string modelData
            readonly property bool isSelected: picker.selected === index
            objectName: "segment" + index
            Layout.fillWidth: true
            Layout.preferredWidth: 1
            hoverEnabled: true
            padding: VeskSpacing.sm
            Accessible.role: Accessible.RadioButton
            Accessible.checked: isSelected
            Accessible.name: modelData
            onClicked: picker.picked(index)

            contentItem: Text {
                text: segment.modelData
                horizontalAlignment: Text.AlignHCenter
                font: VeskTypography.caption
                color: segment.isSelected ? VeskColors.ink0
                                          : segment.hovered ? picker.theme.accent : VeskColors.paper2
            }
            background: Rectangle {
                objectName: "segmentFill"
                color: segment.isSelected ? VeskColors.paper : VeskColors.ink2

                Rectangle {
                    anchors.fill: parent
                    color: "transparent"
                    border.width: 1
                    border.color: VeskColors.rule
                }
            }
        }
    }
}
