import QtQuick
import Quorlin.Popover

// The popover as the tests show it, with a stand-in for the application's QR drawing.
HostPopoverView {
    qrCode: Component {
        Rectangle {
            objectName: "qrStandIn"
            property string text
            color: "black"
        }
    }
}
