import QtQuick
import QtTest
import Vesk

Item {
    id: root
    width: 600
    height: 300

    property VeskProductTheme veskTheme: VeskThemes.quorlin

    Component {
        id: primaryComponent
        VeskPrimaryButton { title: "Approve" }
    }
    Component {
        id: ghostComponent
        VeskGhostButton { title: "Deny" }
    }
    Component {
        id: themedComponent
        Item {
            property VeskProductTheme veskTheme: VeskThemes.make("other", "Other", 0x225588, 0x3377AA, 0x118811, 0x22AA22)
            width: 300
            height: 100
            property alias primary: primary
            property alias ghost: ghost
            VeskPrimaryButton { id: primary; title: "Go" }
            VeskGhostButton { id: ghost; x: 150; title: "Stop" }
        }
    }
    Component {
        id: clickSpy
        SignalSpy { signalName: "clicked" }
    }

    TestCase {
        name: "Buttons"
        when: windowShown

        function findChild(item, name) {
            if (item.objectName === name)
                return item
            for (let i = 0; i < item.children.length; ++i) {
                const found = findChild(item.children[i], name)
                if (found)
                    return found
            }
            return null
        }

        function init() {
            VeskAppearance.override = "dark"
        }
        function cleanup() {
            VeskAppearance.override = ""
            // Park the pointer where no button of the next test will be.
            mouseMove(root, root.width - 1, root.height - 1)
        }

        function test_primaryHoverSwitchesTheFillAtOnce() {
            const button = createTemporaryObject(primaryComponent, root)
            const fill = button.background
            const caption = findChild(button, "caption")
            compare(button.theme.themeId, "quorlin")
            verify(Qt.colorEqual(fill.color, VeskColors.paper))
            verify(Qt.colorEqual(caption.color, VeskColors.ink0))

            mouseMove(button, button.width / 2, button.height / 2)
            // No wait: the colour must already be the hover colour, with no transition.
            verify(button.hovered)
            verify(Qt.colorEqual(fill.color, VeskColors.accent))
            verify(Qt.colorEqual(caption.color, VeskColors.ink0))

            mouseMove(root, root.width - 1, root.height - 1)
            verify(!button.hovered)
            verify(Qt.colorEqual(fill.color, VeskColors.paper))
        }

        function test_ghostHoverSwitchesTextAndBorderKeepingTheBackgroundClear() {
            const button = createTemporaryObject(ghostComponent, root)
            const surface = button.background
            const caption = button.contentItem
            verify(Qt.colorEqual(caption.color, VeskColors.paper))
            verify(Qt.colorEqual(surface.border.color, VeskColors.ruleStrong))
            compare(surface.border.width, 1)

            mouseMove(button, button.width / 2, button.height / 2)
            verify(Qt.colorEqual(caption.color, VeskColors.accent))
            verify(Qt.colorEqual(surface.border.color, VeskColors.accent))
            compare(surface.color.a, 0)

            mouseMove(root, root.width - 1, root.height - 1)
            verify(Qt.colorEqual(caption.color, VeskColors.paper))
            verify(Qt.colorEqual(surface.border.color, VeskColors.ruleStrong))
        }

        function test_aClickRunsTheActionOnce_data() {
            return [{ tag: "primary", component: primaryComponent }, { tag: "ghost", component: ghostComponent }]
        }
        function test_aClickRunsTheActionOnce(data) {
            const button = createTemporaryObject(data.component, root)
            const spy = createTemporaryObject(clickSpy, root, { target: button })
            mouseClick(button)
            compare(spy.count, 1)
        }

        function test_hoverTakesTheThemesAccentNotItsSecond() {
            const holder = createTemporaryObject(themedComponent, root)
            compare(holder.primary.theme.themeId, "other")
            mouseMove(holder.primary, 5, 5)
            verify(Qt.colorEqual(holder.primary.background.color, "#3377AA"))
            mouseMove(holder.ghost, 5, 5)
            verify(Qt.colorEqual(holder.ghost.contentItem.color, "#3377AA"))
            verify(Qt.colorEqual(holder.ghost.background.border.color, "#3377AA"))
        }

        function test_paddingAndTheHintsGap() {
            const plain = createTemporaryObject(primaryComponent, root)
            const emptyHint = createTemporaryObject(primaryComponent, root, { keyboardHint: "" })
            const hint = createTemporaryObject(primaryComponent, root, { keyboardHint: "n" })
            const caption = findChild(plain, "caption")
            // The layout rounds the caption's width up to whole points.
            compare(plain.contentItem.implicitWidth, Math.ceil(caption.implicitWidth))
            compare(plain.implicitWidth, plain.contentItem.implicitWidth + 2 * 26)
            compare(plain.implicitHeight, plain.contentItem.implicitHeight + 2 * 14)
            verify(!findChild(plain, "hint").visible)
            // An empty hint still takes its place: the 10-point gap and a zero-width text.
            verify(findChild(emptyHint, "hint").visible)
            compare(emptyHint.implicitWidth, plain.implicitWidth + 10)
            compare(findChild(hint, "hint").text, "n")
            compare(findChild(hint, "hint").font.capitalization, Font.AllUppercase)
            verify(findChild(plain, "caption").font.italic)

            const ghost = createTemporaryObject(ghostComponent, root)
            compare(ghost.implicitWidth, ghost.contentItem.implicitWidth + 2 * 22)
            compare(ghost.implicitHeight, ghost.contentItem.implicitHeight + 2 * 13)
        }

        function test_onlyKeyboardFocusDrawsTheGhostsOutline() {
            const ghost = createTemporaryObject(ghostComponent, root, { x: 20, y: 20 })
            const outline = findChild(ghost, "focusOutline")
            mouseClick(ghost)
            verify(ghost.activeFocus)
            verify(!outline.visible)

            ghost.focus = false
            ghost.forceActiveFocus(Qt.TabFocusReason)
            verify(outline.visible)
            compare(outline.border.width, VeskSpacing.focusOutlineWidth)
            // The outline sits focusOutlineOffset outside the button's edge.
            const topLeft = outline.mapToItem(ghost, 0, 0)
            compare(topLeft.x, -(VeskSpacing.focusOutlineOffset + VeskSpacing.focusOutlineWidth))
            compare(topLeft.y, -(VeskSpacing.focusOutlineOffset + VeskSpacing.focusOutlineWidth))
        }

        function test_keyboardFocusLeavesThePrimaryButtonUnchanged() {
            const button = createTemporaryObject(primaryComponent, root, { x: 20, y: 20 })
            waitForRendering(button)
            const before = grabImage(button)
            button.forceActiveFocus(Qt.TabFocusReason)
            verify(button.visualFocus)
            waitForRendering(button)
            const after = grabImage(button)
            verify(before.equals(after))
        }
    }
}
