import QtQuick
import QtQuick.Layouts
import Vesk
import Quorlin.Popover

// The host's sessions, each with "Close"; the session a notification named stands out.
ColumnLayout {
    id: section

    property PopoverController controller

    spacing: VeskSpacing.sm

    VeskKickerText {
        text: qsTr("Sessions")
    }
    Text {
        objectName: "noSessions"
        visible: section.controller && !section.controller.hasSessions
        text: qsTr("No active sessions")
        font: VeskTypography.body
        color: VeskColors.paper3
    }
    Repeater {
        model: section.controller ? section.controller.sessions : null

        ListRow {
            required property string sessionId
            required property string title
            required property string workingDirectory
            required property bool focused
            objectName: "session"
            highlighted: focused

            ColumnLayout {
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignVCenter
                spacing: 2

                Text {
                    objectName: "sessionTitle"
                    Layout.fillWidth: true
                    text: title
                    elide: Text.ElideRight
                    font: VeskTypography.bodyEmphasis
                    color: VeskColors.paper
                }
                Text {
                    Layout.fillWidth: true
                    text: workingDirectory
                    elide: Text.ElideMiddle
                    maximumLineCount: 1
                    font: VeskTypography.monoSmall
                    color: VeskColors.paper3
                }
            }
            VeskGhostButton {
                objectName: "close"
                Layout.alignment: Qt.AlignVCenter
                title: "Close"
                onClicked: section.controller.closeSession(sessionId)
            }
        }
    }
}
