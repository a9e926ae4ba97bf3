import QtQuick
import QtQuick.Layouts
import Vesk
import Quorlin.Popover

// The pairing QR code, or why there is none and "Retry".
ColumnLayout {
    id: section

    property PopoverController controller
    property Component qrCode: null
    // The side of the code's frame, in points.
    property int codeSide: 160

    spacing: VeskSpacing.sm

    VeskKickerText {
        text: qsTr("Pairing")
    }
    VeskBracketContainer {
        objectName: "codeBlock"
        visible: section.controller && section.controller.pairingShowsCode
        Layout.fillWidth: true
        implicitHeight: codeStack.implicitHeight

        Column {
            id: codeStack
            width: parent.width
            spacing: VeskSpacing.sm

            Rectangle {
                anchors.horizontalCenter: parent.horizontalCenter
                width: section.codeSide
                height: section.codeSide
                color: VeskColors.ink0

                Loader {
                    id: codeLoader
                    objectName: "qrLoader"
                    anchors.fill: parent
                    sourceComponent: section.qrCode
                    active: section.controller && section.controller.pairingShowsCode
                }
                Binding {
                    target: codeLoader.item
                    property: "text"
                    value: section.controller ? section.controller.pairingQRText : ""
                    when: codeLoader.item !== null
                }
                Rectangle {
                    anchors.fill: parent
                    color: "transparent"
                    border.width: 1
                    border.color: VeskColors.ruleStrong
                }
            }
            Text {
                anchors.horizontalCenter: parent.horizontalCenter
                text: qsTr("Scan with Quorlane on iPhone or iPad")
                font: VeskTypography.caption
                color: VeskColors.paper3
            }
        }
    }
    ColumnLayout {
        objectName: "fallbackBlock"
        visible: section.controller && !section.controller.pairingShowsCode
        Layout.fillWidth: true
        spacing: VeskSpacing.sm

        Text {
            objectName: "pairingMessage"
            Layout.fillWidth: true
            text: section.controller ? section.controller.pairingMessage : ""
            wrapMode: Text.Wrap
            font: VeskTypography.caption
            color: VeskColors.paper3
        }
        VeskGhostButton {
            objectName: "retryPairing"
            title: "Retry"
            onClicked: section.controller.retryPairing()
        }
    }
}
