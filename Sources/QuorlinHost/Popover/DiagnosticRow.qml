import QtQuick
import QtQuick.Layouts
import Vesk

// One fact of the connection details: the label, and the value at the trailing edge, which can
// be selected and copied. Read out as one element.
RowLayout {
    id: row

    property string label
    property string value

    Accessible.role: Accessible.StaticText
    Accessible.name: label + ": " + value

    Text {
        objectName: "label"
        Layout.alignment: Qt.AlignBaseline
        text: row.label
        font: VeskTypography.monoSmall
        color: VeskColors.paper4
        Accessible.ignored: true
    }
    TextEdit {
        objectName: "value"
        Layout.alignment: Qt.AlignBaseline
        Layout.fillWidth: true
        text: row.value
        readOnly: true
        selectByMouse: true
        wrapMode: TextEdit.Wrap
        horizontalAlignment: TextEdit.AlignRight
        font: VeskTypography.monoSmall
        color: VeskColors.paper2
        selectionColor: VeskColors.accentMuted
        selectedTextColor: VeskColors.paper
        Accessible.ignored: true
    }
}
