import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Vesk

// The filled button for the one main action of a group. Square, no icon, no focus ring; the fill
// turns to the theme's accent while the pointer is over it, at once.
// Its action is the `clicked` signal: `onClicked: presenter.approve()`.
Button {
    id: control

    readonly property VeskProductTheme theme: VeskTheme.theme
    property string title
    // A short keyboard-shortcut label after the caption; null shows none, "" an empty one.
    property var keyboardHint: null

    text: title
    hoverEnabled: true
    leftPadding: 26
    rightPadding: 26
    topPadding: 14
    bottomPadding: 14
    leftInset: 0
    rightInset: 0
    topInset: 0
    bottomInset: 0

    // A layout, not a Row: a Row would leave out an empty hint and its gap.
    contentItem: RowLayout {
        spacing: 10

        Text {
            objectName: "caption"
            Layout.alignment: Qt.AlignVCenter
            text: control.title
            font: VeskTypography.italic(VeskTypography.displaySmall)
            color: VeskColors.ink0
        }
        Text {
            objectName: "hint"
            Layout.alignment: Qt.AlignVCenter
            visible: control.keyboardHint !== null && control.keyboardHint !== undefined
            text: visible ? control.keyboardHint : ""
            font: VeskTypography.upperCase(VeskTypography.monoSmall)
            color: VeskColors.ink0
        }
    }

    background: Rectangle {
        objectName: "fill"
        color: control.hovered ? control.theme.accent : VeskColors.paper
    }
}
