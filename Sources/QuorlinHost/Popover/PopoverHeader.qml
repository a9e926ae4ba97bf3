import QtQuick
import QtQuick.Layouts
import Vesk
import Quorlin.Popover

// The kicker, the tagline and the connection badge, which opens the connection details.
ColumnLayout {
    id: header

    property PopoverController controller

    spacing: VeskSpacing.sm

    VeskKickerRow {
        text: "Quorlane · Host · Linux"
    }
    Text {
        text: qsTr("Your stack, in your pocket.")
        font: VeskTypography.italic(VeskTypography.displaySmall)
        color: VeskColors.paper
    }
    ConnectionBadgeButton {
        objectName: "connectionBadge"
        label: header.controller.badgeLabel
        dot: header.controller.badgeDot
        onClicked: header.controller.openConnectionDetail()
    }
}
