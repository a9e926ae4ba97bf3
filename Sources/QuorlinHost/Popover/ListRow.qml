import QtQuick
import QtQuick.Layouts
import Vesk

// The frame of a row of the popover's lists: its items side by side, 8 points inside a bordered
// fill; a highlighted row stands out.
Rectangle {
    id: row

    default property alias items: layout.data
    property bool highlighted: false

    Layout.fillWidth: true
    implicitHeight: layout.implicitHeight + 2 * VeskSpacing.sm
    color: highlighted ? VeskColors.ink3 : VeskColors.ink2

    RowLayout {
        id: layout
        x: VeskSpacing.sm
        y: VeskSpacing.sm
        width: row.width - 2 * VeskSpacing.sm
    }

    Rectangle {
        objectName: "rowBorder"
        anchors.fill: parent
        color: "transparent"
        border.width: 1
        border.color: row.highlighted ? VeskColors.accent : VeskColors.rule
    }
}
