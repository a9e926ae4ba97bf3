import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QtQuick.Window
import Vesk
import Quorlin.Popover

// The host's popover: header, error banner, status panel and the sections, one under another,
// 380 points wide and as tall as its sections; scrolls when its window is shorter. Everything
// it shows and does comes from `controller`.
Rectangle {
    id: view

    required property PopoverController controller
    // Draws the pairing code: an item with a `text` property (the QR text) that fills its size.
    property Component qrCode: null
    // The side of the pairing code, in points.
    property int codeSide: 160
    property VeskProductTheme veskTheme: VeskThemes.quorlin

    readonly property real contentWidth: 380
    implicitWidth: contentWidth
    implicitHeight: content.implicitHeight + 2 * VeskSpacing.lg
    color: VeskColors.ink1

    Flickable {
        id: scroller
        objectName: "scroller"
        anchors.fill: parent
        contentWidth: width
        contentHeight: view.implicitHeight
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ScrollBar.vertical: ScrollBar {
            policy: scroller.contentHeight > scroller.height ? ScrollBar.AsNeeded : ScrollBar.AlwaysOff
        }

        ColumnLayout {
            id: content
            x: VeskSpacing.lg
            y: VeskSpacing.lg
            width: view.contentWidth - 2 * VeskSpacing.lg
            spacing: VeskSpacing.lg

            PopoverHeader {
                controller: view.controller
                Layout.fillWidth: true
            }
            ErrorBanner {
                objectName: "errorBanner"
                visible: view.controller.hasSettingsError
                text: view.controller.settingsError
                Layout.fillWidth: true
            }
            VeskStatusPanel {
                objectName: "stackPulse"
                title: "Stack pulse"
                badge: view.controller.stackPulseBadge
                rows: view.controller.stackPulseRows
                Layout.fillWidth: true
            }
            VeskHairline {}
            PendingDevicesSection {
                objectName: "pendingDevicesSection"
                controller: view.controller
                visible: view.controller.hasPendingDevices
                Layout.fillWidth: true
            }
            SessionsSection {
                objectName: "sessionsSection"
                controller: view.controller
                Layout.fillWidth: true
            }
            RemoteHostsSection {
                objectName: "remoteHostsSection"
                controller: view.controller
                visible: view.controller.hasRemoteHosts
                Layout.fillWidth: true
            }
            LaunchSection {
                objectName: "launchSection"
                controller: view.controller
                Layout.fillWidth: true
            }
            CompanionSection {
                objectName: "companionSection"
                controller: view.controller
                visible: view.controller.companionVisible
                Layout.fillWidth: true
            }
            PairingCodeSection {
                objectName: "pairingSection"
                controller: view.controller
                qrCode: view.qrCode
                codeSide: view.codeSide
                Layout.fillWidth: true
            }
            RelaySettingsSection {
                objectName: "relaySection"
                controller: view.controller
                Layout.fillWidth: true
            }
            SettingsSection {
                objectName: "settingsSection"
                controller: view.controller
                Layout.fillWidth: true
            }
        }
    }

    ResetPairingDialog {
        controller: view.controller
    }

    ConnectionDetailsSheet {
        id: detailsSheet
        controller: view.controller
        transientParent: view.Window.window
    }

    // Each time the popover opens or closes.
    Connections {
        target: view.Window.window
        function onVisibleChanged() {
            if (view.Window.window.visible)
                view.controller.appeared()
            else {
                view.controller.disappeared()
                // A window whose transient parent is hidden takes no change of `visible` until
                // the parent shows again, so it is closed outright.
                detailsSheet.close()
            }
        }
    }
}
