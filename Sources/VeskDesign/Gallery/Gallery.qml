import QtQuick
import QtQuick.Layouts
import Vesk

// Every component of the design system on one sheet, under the product's theme.
VeskWindowBackground {
    id: sheet

    property VeskProductTheme veskTheme: VeskThemes.quorlin

    width: 760
    height: column.implicitHeight + 2 * VeskSpacing.xl

    ColumnLayout {
        id: column
        x: VeskSpacing.xl
        y: VeskSpacing.xl
        width: sheet.width - 2 * VeskSpacing.xl
        spacing: VeskSpacing.lg

        VeskKickerRow {
            text: "Quorlane · Design system · " + (VeskColors.dark ? "dark" : "light")
        }

        Text {
            text: "Display large"
            font: VeskTypography.displayLarge
            color: VeskColors.paper
        }
        RowLayout {
            spacing: VeskSpacing.md
            Text { text: "Display medium"; font: VeskTypography.displayMedium; color: VeskColors.paper }
            Text { text: "Display small"; font: VeskTypography.displaySmall; color: VeskColors.paper }
        }
        RowLayout {
            spacing: VeskSpacing.md
            Text { text: "Body light"; font: VeskTypography.body; color: VeskColors.paper }
            Text { text: "Body emphasis"; font: VeskTypography.bodyEmphasis; color: VeskColors.paper }
            Text { text: "Caption"; font: VeskTypography.caption; color: VeskColors.paper2 }
            Text { text: "mono 0123"; font: VeskTypography.mono; color: VeskColors.paper2 }
            Text { text: "mono small"; font: VeskTypography.monoSmall; color: VeskColors.paper3 }
            VeskKickerText { text: "Kicker" }
        }

        VeskHairline { }

        RowLayout {
            spacing: VeskSpacing.sm
            VeskPrimaryButton { title: "Approve" }
            VeskPrimaryButton { title: "New terminal"; keyboardHint: "Ctrl N" }
            VeskGhostButton { title: "Deny" }
            VeskGhostButton { title: "Quit" }
        }

        RowLayout {
            spacing: VeskSpacing.sm
            VeskChip { label: "Local only"; showsAccentDot: true }
            VeskChip { label: "No telemetry"; showsAccentDot: false }
            VeskChip { label: "P2P"; showsAccentDot: false }
        }

        RowLayout {
            spacing: VeskSpacing.md
            Layout.fillWidth: true
            VeskStatusPanel {
                Layout.preferredWidth: 330
                title: "Stack pulse"
                badge: "live"
                rows: [["Sessions", "3"], ["Uptime", "4d 07:12"], ["Load", "0.42"]]
            }
            VeskStatusPanel {
                Layout.preferredWidth: 300
                Layout.alignment: Qt.AlignTop
                title: "Empty panel"
                badge: "idle"
                rows: []
            }
        }

        VeskHairline { strong: true }

        RowLayout {
            spacing: VeskSpacing.lg
            VeskBracketContainer {
                Rectangle {
                    width: 120
                    height: 120
                    color: VeskColors.ink3
                    Text {
                        anchors.centerIn: parent
                        text: "QR"
                        font: VeskTypography.mono
                        color: VeskColors.paper3
                    }
                }
            }
            VeskPadCell { label: "Kick" }
            VeskPadCell { label: "Snare"; isActive: true }
            VeskPadCell { label: "Hat"; isActive: true; isPlaying: true }
        }

        RowLayout {
            spacing: VeskSpacing.md
            Layout.fillWidth: true
            VeskDropZone { prompt: "Drop samples here" }
            VeskDropZone { prompt: "Release to add"; isTargeted: true }
        }

        Text {
            text: "Colour tokens"
            font: VeskTypography.caption
            color: VeskColors.paper3
        }
        Row {
            Layout.alignment: Qt.AlignLeft
            spacing: 0
            Repeater {
                model: [VeskColors.ink0, VeskColors.ink1, VeskColors.ink2, VeskColors.ink3, VeskColors.paper,
                        VeskColors.paper2, VeskColors.paper3, VeskColors.paper4, VeskColors.rule,
                        VeskColors.ruleStrong, VeskColors.accent, VeskColors.accentHover, VeskColors.accentMuted,
                        VeskColors.accentGlow, VeskColors.ember, VeskColors.ember2, VeskColors.success,
                        VeskColors.destructive]
                Rectangle {
                    required property color modelData
                    width: 36
                    height: 24
                    color: modelData
                }
            }
        }
    }
}
