import QtQuick
import QtQuick.Layouts
import Vesk

// The popover's content: the header, then the pairing code. The sections go into `sections`
// in their order.
Rectangle {
    id: popover

    required property QtObject status
    required property QtObject appState
    // The side of the pairing code, in logical pixels.
    readonly property int codeSide: 256
    property VeskProductTheme veskTheme: VeskThemes.quorlin

    width: 380
    height: column.implicitHeight + 2 * VeskSpacing.lg
    color: VeskColors.ink1

    ColumnLayout {
        id: column
        x: VeskSpacing.lg
        y: VeskSpacing.lg
        width: popover.width - 2 * VeskSpacing.lg
        spacing: VeskSpacing.lg

        ColumnLayout {
            objectName: "header"
            Layout.fillWidth: true
            spacing: VeskSpacing.sm

            VeskKickerRow { text: popover.status.kicker }
            Text {
                Layout.fillWidth: true
                text: popover.status.title
                font.family: VeskTypography.displaySmall.family
                font.pixelSize: VeskTypography.displaySmall.pixelSize
                font.italic: true
                color: VeskColors.paper
                wrapMode: Text.WordWrap
            }
            Text {
                objectName: "badge"
                text: popover.status.badgeText
                font: VeskTypography.kicker
                color: VeskColors.paper2
            }
        }

        ColumnLayout {
            id: sections
            objectName: "sections"
            Layout.fillWidth: true
            spacing: VeskSpacing.lg

            // Larger than the 160 points a code of a few modules would need: the host's payload
            // takes around a hundred modules, and a camera needs at least two pixels for each.
            Rectangle {
                objectName: "pairingCode"
                visible: popover.status.showsCode
                Layout.preferredWidth: popover.codeSide + 2
                Layout.preferredHeight: popover.codeSide + 2
                color: VeskColors.ink0
                border.color: VeskColors.ruleStrong
                border.width: 1

                Image {
                    x: 1
                    y: 1
                    width: popover.codeSide
                    height: popover.codeSide
                    sourceSize: Qt.size(popover.codeSide * Screen.devicePixelRatio, popover.codeSide * Screen.devicePixelRatio)
                    source: popover.status.showsCode ? "image://pairing/" + popover.status.codeRevision : ""
                    smooth: false
                    mipmap: false
                    cache: false
                }
            }
            Text {
                objectName: "pairingUnavailable"
                visible: !popover.status.showsCode
                Layout.fillWidth: true
                text: popover.status.unavailableMessage
                font: VeskTypography.caption
                color: VeskColors.paper2
                wrapMode: Text.WordWrap
            }
        }
    }
}
