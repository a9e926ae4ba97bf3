import QtQuick
import Vesk

// The popover's one place for failures: the text of the last failed action, with no close control.
Rectangle {
    id: banner

    property string text

    implicitHeight: label.implicitHeight + 2 * VeskSpacing.sm
    color: VeskColors.ink2

    Text {
        id: label
        objectName: "bannerText"
        x: VeskSpacing.sm
        y: VeskSpacing.sm
        width: banner.width - 2 * VeskSpacing.sm
        text: banner.text
        wrapMode: Text.Wrap
        font: VeskTypography.caption
        color: VeskColors.paper
    }

    Rectangle {
        anchors.fill: parent
        color: "transparent"
        border.width: 1
        border.color: VeskColors.accent
    }
}
