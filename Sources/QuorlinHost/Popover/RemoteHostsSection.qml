import QtQuick
import QtQuick.Layouts
import Vesk
import Quorlin.Popover

// The remote hosts of the settings file, each with how it is reached and "Remove".
ColumnLayout {
    id: section

    property PopoverController controller

    spacing: VeskSpacing.sm

    VeskKickerText {
        text: qsTr("Remote hosts")
    }
    Repeater {
        model: section.controller ? section.controller.remoteHosts : null

        ListRow {
            required property string hostId
            required property string name
            required property string connectionLabel
            objectName: "remoteHost"

            ColumnLayout {
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignTop
                spacing: 2

                Text {
                    Layout.fillWidth: true
                    text: name
                    elide: Text.ElideRight
                    font: VeskTypography.bodyEmphasis
                    color: VeskColors.paper
                }
                Text {
                    objectName: "connectionLabel"
                    Layout.fillWidth: true
                    text: connectionLabel
                    elide: Text.ElideRight
                    font: VeskTypography.monoSmall
                    color: VeskColors.paper3
                }
            }
            VeskGhostButton {
                objectName: "remove"
                Layout.alignment: Qt.AlignTop
                title: "Remove"
                onClicked: section.controller.removeRemoteHost(hostId, name)
            }
        }
    }
}
