import QtQuick
import QtQuick.Layouts
import Vesk

// A one-point rule that spans the length its container offers: set its width (or, in a
// layout, it fills the row or column by itself).
Rectangle {
    enum Axis { Horizontal, Vertical }

    property int axis: VeskHairline.Horizontal
    property bool strong: false

    readonly property bool horizontal: axis === VeskHairline.Horizontal

    implicitWidth: horizontal ? 0 : 1
    implicitHeight: horizontal ? 1 : 0
    Layout.fillWidth: horizontal
    Layout.fillHeight: !horizontal
    Layout.preferredWidth: horizontal ? -1 : 1
    Layout.preferredHeight: horizontal ? 1 : -1
    Layout.alignment: Qt.AlignCenter
    color: strong ? VeskColors.ruleStrong : VeskColors.rule
}
