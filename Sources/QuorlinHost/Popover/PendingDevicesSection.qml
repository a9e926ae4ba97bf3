import QtQuick
import QtQuick.Layouts
import Vesk
import Quorlin.Popover

// The devices waiting for the user's decision, each with "Deny" and "Approve".
ColumnLayout {
    id: section

    property PopoverController controller

    spacing: VeskSpacing.sm

    VeskKickerText {
        text: qsTr("Pending devices")
    }
    Repeater {
        model: section.controller ? section.controller.pendingDevices : null

        ListRow {
            required property string deviceId
            required property string deviceName
            required property var publicKey
            objectName: "pendingDevice"

            Text {
                objectName: "deviceName"
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignVCenter
                text: deviceName
                elide: Text.ElideRight
                font: VeskTypography.body
                color: VeskColors.paper
            }
            VeskGhostButton {
                objectName: "deny"
                Layout.alignment: Qt.AlignVCenter
                title: "Deny"
                onClicked: section.controller.deny(deviceId, publicKey)
            }
            VeskPrimaryButton {
                objectName: "approve"
                Layout.alignment: Qt.AlignVCenter
                title: "Approve"
                onClicked: section.controller.approve(deviceId)
            }
        }
    }
}
