import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QtQuick.Templates as T
import Vesk
import Quorlin.Popover

// Asks before pairing is reset. Shown while the controller's flag is set; any way out clears it,
// and only "Reset pairing" resets.
Popup {
    id: dialog

    property PopoverController controller

    objectName: "resetPairingDialog"
    parent: T.Overlay.overlay
    anchors.centerIn: parent
    width: parent ? Math.min(parent.width - 2 * VeskSpacing.lg, 332) : 332
    modal: true
    focus: true
    padding: VeskSpacing.lg
    visible: controller ? controller.showResetPairingConfirm : false
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    onClosed: controller.dismissResetPairing()

    background: Rectangle {
        color: VeskColors.ink1

        Rectangle {
            anchors.fill: parent
            color: "transparent"
            border.width: 1
            border.color: VeskColors.ruleStrong
        }
    }

    contentItem: ColumnLayout {
        spacing: VeskSpacing.md

        Text {
            text: qsTr("Reset pairing?")
            font: VeskTypography.italic(VeskTypography.displaySmall)
            color: VeskColors.paper
        }
        Text {
            Layout.fillWidth: true
            text: qsTr("This computer gets a new pairing identity and clears its Quorlane sessions. Local terminals and agents stop, and SSH terminal sessions disconnect, so remote work may be interrupted. Every paired device must scan the new QR to reconnect.")
            wrapMode: Text.Wrap
            font: VeskTypography.caption
            color: VeskColors.paper2
        }
        Flow {
            Layout.fillWidth: true
            spacing: VeskSpacing.sm

            // The destructive choice, in the destructive colour.
            Button {
                id: confirm
                objectName: "confirmReset"
                text: qsTr("Reset pairing")
                hoverEnabled: true
                leftPadding: 22
                rightPadding: 22
                topPadding: 13
                bottomPadding: 13
                onClicked: dialog.controller.confirmResetPairing()

                contentItem: Text {
                    text: confirm.text
                    font: VeskTypography.bodyEmphasis
                    color: VeskColors.destructive
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                }
                background: Rectangle {
                    color: confirm.hovered ? VeskColors.ink3 : "transparent"
                    border.width: 1
                    border.color: VeskColors.destructive
                }
            }
            VeskGhostButton {
                objectName: "cancelReset"
                title: qsTr("Cancel")
                onClicked: dialog.controller.dismissResetPairing()
            }
        }
    }
}
