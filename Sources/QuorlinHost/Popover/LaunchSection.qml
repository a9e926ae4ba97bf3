import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Vesk
import Quorlin.Popover

// "New terminal" and one tile per coding agent installed on this machine, two to a row.
ColumnLayout {
    id: section

    property PopoverController controller

    spacing: VeskSpacing.sm

    VeskKickerText {
        text: qsTr("Launch")
    }
    RowLayout {
        spacing: VeskSpacing.sm

        VeskPrimaryButton {
            objectName: "newTerminal"
            title: "New terminal"
            onClicked: section.controller.newTerminal()
        }
        // Lets the section take the popover's whole width, which the tiles share.
        Item {
            Layout.fillWidth: true
        }
    }
    GridLayout {
        id: grid

        // Equal columns: each tile takes half the row, a lone last one too.
        readonly property real tileWidth: Math.max(0, (section.width - columnSpacing) / 2)

        objectName: "agentGrid"
        visible: section.controller && section.controller.hasAgents
        Layout.fillWidth: true
        columns: 2
        columnSpacing: VeskSpacing.sm
        rowSpacing: VeskSpacing.sm

        Repeater {
            model: section.controller ? section.controller.agents : null

            AbstractButton {
                id: tile
                required property string kind
                required property string displayName
                objectName: "agentTile"
                Layout.minimumWidth: grid.tileWidth
                Layout.preferredWidth: grid.tileWidth
                Layout.maximumWidth: grid.tileWidth
                hoverEnabled: true
                padding: VeskSpacing.sm
                onClicked: section.controller.launchAgent(kind)

                contentItem: Column {
                    spacing: 4

                    Text {
                        objectName: "agentName"
                        text: tile.displayName
                        font: VeskTypography.bodyEmphasis
                        color: VeskColors.paper
                    }
                    Text {
                        text: qsTr("This computer")
                        font: VeskTypography.monoSmall
                        color: VeskColors.paper3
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
        }
    }
    Text {
        objectName: "noAgents"
        visible: section.controller && !section.controller.hasAgents
        Layout.fillWidth: true
        text: qsTr("No coding agents found on this computer. Install one and it appears here.")
        wrapMode: Text.Wrap
        font: VeskTypography.caption
        color: VeskColors.paper4
    }
}
