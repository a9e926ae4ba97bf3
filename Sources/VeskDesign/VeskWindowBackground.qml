import QtQuick
import QtQuick.Controls.Basic
import Vesk

// The base of a whole window: the ink0 background, and paper as the text colour its controls
// (Label and the like) take by default.
Pane {
    padding: 0
    palette.windowText: VeskColors.paper
    palette.text: VeskColors.paper
    palette.buttonText: VeskColors.paper
    background: Rectangle {
        objectName: "background"
        color: VeskColors.ink0
    }
}
