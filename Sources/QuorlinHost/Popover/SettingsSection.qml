import QtQuick
import QtQuick.Layouts
import Vesk
import Quorlin.Popover

// Launch at login, the test notification, reset pairing, quit, and what the host stands for.
ColumnLayout {
    id: section

    property PopoverController controller

    spacing: VeskSpacing.md

    VeskHairline {}
    LaunchAtLoginBox {
        objectName: "launchAtLogin"
        label: qsTr("Launch at login")
        isChecked: section.controller ? section.controller.launchAtLogin : false
        onClicked: section.controller.setLaunchAtLogin(!section.controller.launchAtLogin)
    }
    // Wraps onto a second line where the three do not fit the popover's width.
    Flow {
        Layout.fillWidth: true
        spacing: VeskSpacing.sm

        VeskGhostButton {
            objectName: "testNotification"
            title: "Test notification"
            onClicked: section.controller.sendTestNotification()
        }
        VeskGhostButton {
            objectName: "resetPairing"
            title: "Reset pairing"
            onClicked: section.controller.requestResetPairing()
        }
        VeskGhostButton {
            objectName: "quit"
            title: "Quit"
            onClicked: section.controller.quit()
        }
    }
    Text {
        Layout.fillWidth: true
        text: qsTr("Reset pairing changes this computer's pairing identity, ends terminal and agent sessions, and clears service sessions. Every paired device must scan the new QR again.")
        wrapMode: Text.Wrap
        font: VeskTypography.caption
        color: VeskColors.paper4
    }
    RowLayout {
        spacing: VeskSpacing.sm

        VeskChip {
            label: "Local only"
            showsAccentDot: true
        }
        VeskChip {
            label: "No telemetry"
        }
        VeskChip {
            label: "P2P"
        }
    }
}
