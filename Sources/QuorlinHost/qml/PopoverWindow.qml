import QtQuick
import QtQuick.Window
import Quorlin.Popover

// The popover window's content: the whole popover, as tall as its sections or, on a screen
// too short for them, as tall as the screen allows (it scrolls then).
HostPopoverView {
    id: popover

    required property QtObject status

    // Larger than the 160 points a code of a few modules would need: the host's payload takes
    // around a hundred modules, and a camera needs at least two pixels for each.
    codeSide: 256
    qrCode: Component {
        Image {
            property string text
            sourceSize: Qt.size(width * Screen.devicePixelRatio, height * Screen.devicePixelRatio)
            source: text !== "" && popover.status.showsCode ? "image://pairing/" + popover.status.codeRevision : ""
            smooth: false
            mipmap: false
            cache: false
        }
    }

    width: implicitWidth
    height: Math.min(implicitHeight, Screen.desktopAvailableHeight)
}
