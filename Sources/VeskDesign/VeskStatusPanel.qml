import QtQuick
import QtQuick.Layouts
import Vesk

// A bordered card: a title with a badge, a rule, and label/value rows in the order given.
Rectangle {
    id: panel

    property string title
    property string badge
    // Each row is a two-element list: [label, value]. Rows are told apart by position only.
    property var rows: []

    implicitWidth: stack.implicitWidth + 2 * 24
    implicitHeight: stack.implicitHeight + 2 * 24
    color: VeskColors.ink1

    ColumnLayout {
        id: stack
        anchors.fill: parent
        anchors.margins: 24
        spacing: 16

        RowLayout {
            objectName: "header"
            Layout.fillWidth: true

            Text {
                objectName: "title"
                Layout.alignment: Qt.AlignVCenter
                text: panel.title
                font: VeskTypography.bodyEmphasis
                color: VeskColors.paper
            }
            Item {
                Layout.fillWidth: true
            }
            Rectangle {
                objectName: "badge"
                Layout.alignment: Qt.AlignVCenter
                implicitWidth: badgeText.implicitWidth + 2 * 8
                implicitHeight: badgeText.implicitHeight + 2 * 4
                color: "transparent"
                border.width: 1
                border.color: VeskColors.rule

                Text {
                    id: badgeText
                    x: 8
                    y: 4
                    text: panel.badge
                    font: VeskTypography.upperCase(VeskTypography.tracked(VeskTypography.monoSmall, 1.5))
                    color: VeskColors.paper3
                }
            }
        }

        VeskHairline {
            objectName: "rule"
        }

        Repeater {
            objectName: "rows"
            model: panel.rows.length

            RowLayout {
                required property int index
                Layout.fillWidth: true

                Text {
                    objectName: "rowLabel"
                    Layout.alignment: Qt.AlignVCenter
                    text: panel.rows[index][0]
                    font: VeskTypography.upperCase(VeskTypography.monoSmall)
                    color: VeskColors.paper3
                }
                Item {
                    Layout.fillWidth: true
                }
                // The mono family sets every digit at the same width.
                Text {
                    objectName: "rowValue"
                    Layout.alignment: Qt.AlignVCenter
                    text: panel.rows[index][1]
                    font: VeskTypography.mono
                    color: VeskColors.paper2
                }
            }
        }
    }

    // Over the fill, so the translucent rule blends with ink1.
    Rectangle {
        objectName: "border"
        anchors.fill: parent
        color: "transparent"
        border.width: 1
        border.color: VeskColors.rule
    }
}
