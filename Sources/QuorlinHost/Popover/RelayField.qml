import QtQuick
import QtQuick.Controls.Basic
import Vesk

// An entry field of the relay section: mono text on ink2 with a thin rule, no bezel; a secure
// one hides what is typed.
TextField {
    id: field

    property bool secure: false

    echoMode: secure ? TextInput.Password : TextInput.Normal
    font: VeskTypography.monoSmall
    color: VeskColors.paper
    placeholderTextColor: VeskColors.paper4
    selectionColor: VeskColors.accentMuted
    selectedTextColor: VeskColors.paper
    padding: VeskSpacing.sm

    background: Rectangle {
        color: VeskColors.ink2

        Rectangle {
            anchors.fill: parent
            color: "transparent"
            border.width: 1
            border.color: field.activeFocus ? VeskColors.ruleStrong : VeskColors.rule
        }
    }
}
