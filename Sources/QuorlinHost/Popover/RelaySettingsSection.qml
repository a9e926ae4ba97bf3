import QtQuick
import QtQuick.Layouts
import Vesk
import Quorlin.Popover

// How devices reach this machine: the relay picker, the self-hosted relay's fields, and the
// setting in force. A segment applies only when clicked; the fields only change the drafts.
ColumnLayout {
    id: section

    property PopoverController controller

    spacing: VeskSpacing.sm

    VeskKickerText {
        text: qsTr("Relay")
    }
    Text {
        Layout.fillWidth: true
        text: qsTr("How devices reach this computer when a direct connection can't be made.")
        wrapMode: Text.Wrap
        font: VeskTypography.caption
        color: VeskColors.paper3
    }
    SegmentedPicker {
        objectName: "relayPicker"
        Layout.fillWidth: true
        selected: section.controller ? section.controller.relayChoice : -1
        segments: [qsTr("Default"), qsTr("Self-host"), qsTr("Direct only")]
        onPicked: index => section.controller.chooseRelay(index)
    }
    ColumnLayout {
        objectName: "selfHostedFields"
        visible: section.controller && section.controller.relayChoice === PopoverController.RelaySelfHosted
        Layout.fillWidth: true
        spacing: VeskSpacing.sm

        RelayField {
            objectName: "relayURL"
            Layout.fillWidth: true
            placeholderText: "https://relay.example.com/"
            text: section.controller ? section.controller.relayURLDraft : ""
            onTextEdited: section.controller.relayURLDraft = text
        }
        RelayField {
            objectName: "relayToken"
            Layout.fillWidth: true
            secure: true
            placeholderText: qsTr("Auth token (optional)")
            text: section.controller ? section.controller.relayTokenDraft : ""
            onTextEdited: section.controller.relayTokenDraft = text
        }
        RowLayout {
            Layout.fillWidth: true

            VeskPrimaryButton {
                objectName: "useRelay"
                title: "Use this relay"
                enabled: section.controller && section.controller.canApplySelfHostedRelay
                opacity: enabled ? 1 : 0.4
                onClicked: section.controller.applySelfHostedRelay()
            }
            Item {
                Layout.fillWidth: true
            }
        }
    }
    Text {
        objectName: "relayStatus"
        Layout.fillWidth: true
        text: section.controller ? section.controller.relayStatus : ""
        wrapMode: Text.Wrap
        font: VeskTypography.monoSmall
        color: VeskColors.paper3
    }
    Text {
        Layout.fillWidth: true
        text: qsTr("While switching, this computer may keep its previous connection open for up to 20 seconds to send the new settings. A connected iPhone or iPad running an up-to-date Quorlane moves over if it receives them. If a device doesn't reconnect, was offline or runs an older version, scan the new QR with it. Direct only also needs a direct route to this computer.")
        wrapMode: Text.Wrap
        font: VeskTypography.caption
        color: VeskColors.paper4
    }
}
