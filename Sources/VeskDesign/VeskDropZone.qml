import QtQuick
import QtQuick.Layouts
import Vesk

// A large dashed target for dropping audio files. It accepts no drops itself: the caller
// handles them and says whether something is dragged over it.
Rectangle {
    id: zone

    readonly property VeskProductTheme theme: VeskTheme.theme
    property string prompt
    property bool isTargeted: false

    implicitWidth: stack.implicitWidth
    implicitHeight: Math.max(180, stack.implicitHeight)
    Layout.fillWidth: true
    Layout.minimumHeight: 180
    color: VeskColors.ink1

    Column {
        id: stack
        anchors.centerIn: parent
        spacing: 8

        Text {
            objectName: "prompt"
            anchors.horizontalCenter: parent.horizontalCenter
            text: zone.prompt
            font: VeskTypography.displaySmall
            color: VeskColors.paper2
        }
        VeskKickerText {
            objectName: "formats"
            anchors.horizontalCenter: parent.horizontalCenter
            text: "WAV · MP3 · FLAC · AIFF"
        }
    }

    VeskDashedBorder {
        objectName: "border"
        anchors.fill: parent
        borderWidth: 1
        dash: 6
        gap: 4
        color: zone.isTargeted ? zone.theme.accent : VeskColors.ruleStrong
    }
}
