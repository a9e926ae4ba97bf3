import QtQuick
import QtQuick.Layouts
import Vesk
import Quorlin.Popover

// The companion app, for a user who has not paired a device yet.
ColumnLayout {
    id: section

    property PopoverController controller

    spacing: VeskSpacing.sm

    VeskKickerText {
        text: qsTr("Phone app")
    }
    Text {
        text: qsTr("Quorlane for iPhone and iPad")
        font: VeskTypography.bodyEmphasis
        color: VeskColors.paper
    }
    Text {
        Layout.fillWidth: true
        text: qsTr("Scan the code below with it. One-time purchase on the App Store.")
        wrapMode: Text.Wrap
        font: VeskTypography.caption
        color: VeskColors.paper3
    }
    VeskGhostButton {
        objectName: "getApp"
        title: "Get it on the App Store"
        onClicked: section.controller.openPhoneAppPage()
    }
}
