import QtQuick
import QtQuick.Controls.Basic
import Vesk

// The outlined button for secondary actions. Clear background, a one-point border; text and
// border turn to the theme's accent while the pointer is over it, at once. Keyboard focus draws
// an outline around it.
// Its action is the `clicked` signal: `onClicked: presenter.approve()`.
Button {
    id: control

    readonly property VeskProductTheme theme: VeskTheme.theme
    property string title

    text: title
    hoverEnabled: true
    leftPadding: 22
    rightPadding: 22
    topPadding: 13
    bottomPadding: 13
    leftInset: 0
    rightInset: 0
    topInset: 0
    bottomInset: 0

    contentItem: Text {
        objectName: "caption"
        text: control.title
        font: VeskTypography.bodyEmphasis
        color: control.hovered ? control.theme.accent : VeskColors.paper
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }

    background: Rectangle {
        objectName: "surface"
        color: "transparent"
        border.width: 1
        border.color: control.hovered ? control.theme.accent : VeskColors.ruleStrong

        Rectangle {
            objectName: "focusOutline"
            visible: control.visualFocus
            anchors.fill: parent
            anchors.margins: -(VeskSpacing.focusOutlineOffset + VeskSpacing.focusOutlineWidth)
            color: "transparent"
            border.width: VeskSpacing.focusOutlineWidth
            border.color: control.theme.accent
        }
    }
}
