import QtQuick
import QtQuick.Layouts
import QtQuick.Window
import Vesk
import Quorlin.Popover

// "Connection details": a window of its own, wider than the popover and transient for it,
// with one row per fact of the current connection attempt. It follows the live attempt while
// open and stays open after "Retry" or "Cancel"; "Done" or the window manager closes it.
Window {
    id: sheet

    property PopoverController controller
    property VeskProductTheme veskTheme: VeskThemes.quorlin

    objectName: "connectionDetails"
    title: qsTr("Connection details")
    flags: Qt.Dialog
    width: 420
    minimumWidth: 420
    maximumWidth: 420
    height: body.implicitHeight + 2 * VeskSpacing.lg
    minimumHeight: height
    color: VeskColors.ink1
    visible: controller ? controller.showConnectionDetail : false
    onClosing: controller.dismissConnectionDetail()

    ColumnLayout {
        id: body
        x: VeskSpacing.lg
        y: VeskSpacing.lg
        width: sheet.width - 2 * VeskSpacing.lg
        spacing: VeskSpacing.md

        RowLayout {
            Layout.fillWidth: true

            Text {
                Layout.alignment: Qt.AlignVCenter
                text: qsTr("Connection details")
                font: VeskTypography.italic(VeskTypography.displaySmall)
                color: VeskColors.paper
            }
            Item {
                Layout.fillWidth: true
            }
            VeskGhostButton {
                objectName: "done"
                Layout.alignment: Qt.AlignVCenter
                title: "Done"
                onClicked: sheet.controller.dismissConnectionDetail()
            }
        }
        VeskHairline {}
        Repeater {
            model: sheet.controller ? sheet.controller.detailRows : []

            DiagnosticRow {
                required property var modelData
                Layout.fillWidth: true
                label: modelData[0]
                value: modelData[1]
            }
        }
        Text {
            objectName: "detail"
            visible: sheet.controller && sheet.controller.hasDetailText
            Layout.fillWidth: true
            text: sheet.controller ? sheet.controller.detailText : ""
            wrapMode: Text.Wrap
            font: VeskTypography.caption
            color: VeskColors.paper2
        }
        RowLayout {
            spacing: VeskSpacing.sm

            VeskPrimaryButton {
                objectName: "retry"
                visible: sheet.controller && sheet.controller.detailAction === "retry"
                title: "Retry"
                onClicked: sheet.controller.retryConnection()
            }
            VeskGhostButton {
                objectName: "cancel"
                visible: sheet.controller && sheet.controller.detailAction === "cancel"
                title: "Cancel"
                onClicked: sheet.controller.cancelConnectionAttempt()
            }
        }
        Text {
            Layout.fillWidth: true
            text: qsTr("Relay settings remain editable in the Host popover. Diagnostics never show or store IP addresses, relay URLs, endpoint ids, tokens, or keys.")
            wrapMode: Text.Wrap
            font: VeskTypography.caption
            color: VeskColors.paper4
        }
    }
}
