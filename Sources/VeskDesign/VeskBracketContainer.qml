import QtQuick
import Vesk

// Frames its content between two thin vertical rules, 24 points from either side.
Item {
    id: container

    default property alias content: holder.data

    implicitWidth: holder.childrenRect.width + 2 * VeskSpacing.lg
    implicitHeight: holder.childrenRect.height

    Item {
        id: holder
        x: VeskSpacing.lg
        width: container.width - 2 * VeskSpacing.lg
        height: container.height
    }

    VeskHairline {
        objectName: "leadingRule"
        axis: VeskHairline.Vertical
        x: 0
        width: 1
        height: container.height
    }
    VeskHairline {
        objectName: "trailingRule"
        axis: VeskHairline.Vertical
        x: container.width - 1
        width: 1
        height: container.height
    }
}
