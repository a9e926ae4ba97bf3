import QtQuick
import QtQuick.Controls.Basic
import QtTest
import Vesk
import "Probe.js" as Probe

// Kicker row, chip, status panel, drop zone, pad cell and window background; the theme
// environment; colours following the appearance while shown.
Item {
    id: root
    width: 500
    height: 500

    Component {
        id: chipComponent
        VeskChip { label: "P2P" }
    }
    Component {
        id: panelComponent
        VeskStatusPanel { width: 300; title: "Stack pulse"; badge: "Live" }
    }
    Component {
        id: kickerComponent
        VeskKickerRow { text: "Quorlane · Host" }
    }
    Component {
        id: dropZoneComponent
        VeskDropZone { prompt: "Drop here" }
    }
    Component {
        id: padComponent
        VeskPadCell { label: "Kick" }
    }
    Component {
        id: quorlinScope
        Item {
            property VeskProductTheme veskTheme: VeskThemes.quorlin
            property alias chip: chip
            VeskChip { id: chip; label: "Local only"; showsAccentDot: true }
        }
    }
    Component {
        id: otherScope
        Item {
            property VeskProductTheme veskTheme: VeskThemes.make("other", "Other", 0x225588, 0x3377AA, 0x118811, 0x22AA22)
            property alias kicker: kicker
            property alias chip: chip
            property alias pad: pad
            VeskKickerRow { id: kicker; text: "k" }
            VeskChip { id: chip; label: "c"; showsAccentDot: true }
            VeskPadCell { id: pad; label: "p"; isActive: true }
        }
    }
    Component {
        id: backgroundComponent
        VeskWindowBackground {
            width: 100
            height: 50
            property alias label: label
            Label { id: label; text: "x" }
        }
    }
    Component {
        id: themeSpy
        SignalSpy { signalName: "themeChanged" }
    }
    Component {
        id: primaryComponent
        VeskPrimaryButton { title: "Go" }
    }
    Component {
        id: ghostComponent
        VeskGhostButton { title: "Stop" }
    }
    Component {
        id: narrowComponent
        Item {
            width: 10
            property alias zone: zone
            VeskDropZone { id: zone; width: parent.width; prompt: "Narrow" }
        }
    }

    TestCase {
        name: "Components"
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

        function cleanup() {
            VeskAppearance.override = ""
            // Park the pointer where no component of the next test will be.
            mouseMove(root, root.width - 1, root.height - 1)
        }

        function test_chipWithoutADotHasNoLeadingGap() {
            const plain = createTemporaryObject(chipComponent, root)
            const dotted = createTemporaryObject(chipComponent, root, { showsAccentDot: true })
            const plainLabel = findChild(plain, "label")
            compare(plainLabel.mapToItem(plain, 0, 0).x, 10)
            compare(plain.implicitWidth, plainLabel.implicitWidth + 20)
            compare(plain.implicitHeight, plainLabel.implicitHeight + 12)
            const dot = findChild(dotted, "dot")
            compare(dot.width, 6)
            compare(dot.height, 6)
            compare(dot.mapToItem(dotted, 0, 0).x, 10)
            compare(findChild(dotted, "label").mapToItem(dotted, 0, 0).x, 10 + 6 + 6)
        }

        function test_statusPanelWithoutRowsShowsHeaderAndRule() {
            const panel = createTemporaryObject(panelComponent, root)
            const header = findChild(panel, "header")
            const rule = findChild(panel, "rule")
            verify(header.visible && rule.visible)
            compare(rule.height, 1)
            compare(rule.width, 300 - 48)
            compare(panel.implicitHeight, 24 + header.implicitHeight + 16 + 1 + 24)
            compare(findChild(panel, "title").text, "Stack pulse")
            compare(findChild(panel, "title").font.capitalization, Font.MixedCase)
            compare(findChild(panel, "badge").children[0].font.capitalization, Font.AllUppercase)
        }

        function test_statusPanelShowsEveryRowByPosition() {
            const panel = createTemporaryObject(panelComponent, root, { rows: [["Load", "0.5"], ["Load", "0.5"], ["mem", "2 GB"]] })
            const repeater = findChild(panel, "rows")
            compare(repeater.count, 3)
            const second = repeater.itemAt(1)
            const third = repeater.itemAt(2)
            verify(second.y > repeater.itemAt(0).y)
            compare(findChild(third, "rowLabel").text, "mem")
            compare(findChild(third, "rowLabel").font.capitalization, Font.AllUppercase)
            compare(findChild(third, "rowValue").text, "2 GB")
            compare(findChild(third, "rowValue").font.capitalization, Font.MixedCase)
        }

        function test_kickerRowBarAndText() {
            const row = createTemporaryObject(kickerComponent, root)
            const bar = findChild(row, "bar")
            const label = findChild(row, "label")
            compare(bar.width, 28)
            compare(bar.height, 1)
            compare(label.x, 28 + 12)
            compare(label.font.capitalization, Font.AllUppercase)
            compare(label.font.letterSpacing, 3.5)
            compare(label.font.family, "JetBrains Mono")
            verify(Qt.colorEqual(label.color, VeskColors.paper3))
            verify(Qt.colorEqual(bar.color, VeskColors.accent))
        }

        function test_themeComesFromTheNearestScopeElseTheDefault() {
            const bare = createTemporaryObject(chipComponent, root)
            compare(bare.theme.themeId, "vesk-systems")
            const quorlin = createTemporaryObject(quorlinScope, root)
            compare(quorlin.chip.theme.displayName, "Quorlane")
            verify(quorlin.chip.theme.equals(VeskThemes.quorlin))
            verify(!VeskThemes.quorlin.equals(VeskThemes.veskSystems))
            verify(Qt.colorEqual(quorlin.chip.theme.accent, VeskThemes.veskSystems.accent))
            verify(Qt.colorEqual(quorlin.chip.theme.accent2, VeskThemes.veskSystems.accent2))

            // Setting the same theme again invalidates nothing.
            const spy = createTemporaryObject(themeSpy, root, { target: quorlin.chip })
            quorlin.veskTheme = VeskThemes.quorlin
            compare(spy.count, 0)

            // Moved under another scope, a component takes that scope's theme.
            bare.parent = quorlin
            compare(bare.theme.themeId, "quorlin")
            quorlin.veskTheme = VeskThemes.veskSystems
            compare(bare.theme.themeId, "vesk-systems")
        }

        function test_accentsOfAnotherThemeColourBarDotAndPad() {
            const scope = createTemporaryObject(otherScope, root)
            VeskAppearance.override = "dark"
            verify(Qt.colorEqual(findChild(scope.kicker, "bar").color, "#3377AA"))
            verify(Qt.colorEqual(findChild(scope.chip, "dot").color, "#3377AA"))
            verify(Qt.colorEqual(findChild(scope.pad, "border").border.color, "#3377AA"))
            scope.pad.isPlaying = true
            verify(Qt.colorEqual(findChild(scope.pad, "border").border.color, "#22AA22"))
        }

        function test_padCellBorder_data() {
            return [
                { tag: "playing and active", active: true, playing: true, color: "accentHover", width: 2 },
                { tag: "playing", active: false, playing: true, color: "accentHover", width: 2 },
                { tag: "active", active: true, playing: false, color: "accent", width: 1 },
                { tag: "neither", active: false, playing: false, color: "ruleStrong", width: 1 },
            ]
        }
        function test_padCellBorder(data) {
            const scope = createTemporaryObject(quorlinScope, root)
            const pad = createTemporaryObject(padComponent, scope, { isActive: data.active, isPlaying: data.playing })
            const border = findChild(pad, "border")
            compare(border.border.width, data.width)
            verify(Qt.colorEqual(border.border.color, VeskColors[data.color]))
            compare(pad.width, 64)
            compare(pad.height, 64)
            const label = findChild(pad, "label")
            compare(label.mapToItem(pad, 0, 0).x, 8)
            compare(label.mapToItem(pad, 0, 0).y + label.height, 64 - 8)
        }

        function test_dropZoneBorderAndMinimumHeight() {
            const holder = createTemporaryObject(narrowComponent, root)
            compare(holder.zone.height, 180)
            compare(holder.zone.width, 10)
            const border = findChild(holder.zone, "border")
            verify(Qt.colorEqual(border.color, VeskColors.ruleStrong))
            holder.zone.isTargeted = true
            verify(Qt.colorEqual(border.color, VeskColors.accent))
            holder.zone.isTargeted = false
            verify(Qt.colorEqual(border.color, VeskColors.ruleStrong))
            compare(findChild(holder.zone, "formats").text, "WAV · MP3 · FLAC · AIFF")
        }

        function test_dropZoneDashesInPixels() {
            VeskAppearance.override = "dark"
            const zone = createTemporaryObject(dropZoneComponent, root, { width: 200, isTargeted: true })
            waitForRendering(zone)
            const image = grabImage(zone)
            // Along the top edge: 6 points drawn, 4 open, from the corner on.
            const drawn = [0, 1, 2, 3, 4, 5, 10, 11, 15]
            const open = [6, 7, 8, 9, 16, 19]
            for (const x of drawn)
                verify(Probe.near(image.pixel(x, 0), VeskColors.accent), "x " + x + " " + Probe.describe(image.pixel(x, 0)))
            for (const x of open)
                verify(Probe.near(image.pixel(x, 0), VeskColors.ink1), "x " + x + " " + Probe.describe(image.pixel(x, 0)))
            verify(Probe.near(image.pixel(100, 1), VeskColors.ink1))
        }

        function test_windowBackgroundGivesInkAndPaper() {
            const background = createTemporaryObject(backgroundComponent, root)
            verify(Qt.colorEqual(background.background.color, VeskColors.ink0))
            verify(Qt.colorEqual(background.label.color, VeskColors.paper))
        }

        // The same items, re-resolved when the appearance changes: no rebuild, new pixels.
        function test_colorsFollowTheAppearanceWhileShown() {
            VeskAppearance.override = "dark"
            const chip = createTemporaryObject(chipComponent, root, { x: 10, y: 10 })
            const label = findChild(chip, "label")
            waitForRendering(chip)
            let image = grabImage(chip)
            verify(Qt.colorEqual(chip.color, "#16120D"))
            verify(Qt.colorEqual(label.color, "#C9C0AC"))
            verify(Probe.near(image.pixel(chip.width / 2, 2), VeskColors.ink2), Probe.describe(image.pixel(chip.width / 2, 2)))

            VeskAppearance.override = "light"
            verify(Qt.colorEqual(chip.color, "#F4F0E8"))
            verify(Qt.colorEqual(label.color, "#5A5247"))
            waitForRendering(chip)
            image = grabImage(chip)
            verify(Probe.near(image.pixel(chip.width / 2, 2), Qt.color("#F4F0E8")), Probe.describe(image.pixel(chip.width / 2, 2)))
            verify(Probe.near(image.pixel(0, chip.height / 2), Probe.over(VeskColors.rule, VeskColors.ink2)))
        }

        function test_buttonPixels_data() {
            return [{ tag: "dark", appearance: "dark" }, { tag: "light", appearance: "light" }]
        }
        function test_buttonPixels(data) {
            VeskAppearance.override = data.appearance
            const primary = createTemporaryObject(primaryComponent, root, { x: 10, y: 10 })
            const ghost = createTemporaryObject(ghostComponent, root, { x: 10, y: 100 })
            waitForRendering(ghost)
            let image = grabImage(primary)
            verify(Probe.near(image.pixel(2, 2), VeskColors.paper), Probe.describe(image.pixel(2, 2)))
            image = grabImage(ghost)
            // The border over the window's own white ground; inside it the ground shows through.
            verify(Probe.near(image.pixel(0, ghost.height / 2), Probe.over(VeskColors.ruleStrong, Qt.color("white"))),
                   Probe.describe(image.pixel(0, ghost.height / 2)))
            verify(Probe.near(image.pixel(2, 2), Qt.color("white")))

            mouseMove(primary, 5, 5)
            waitForRendering(primary)
            image = grabImage(primary)
            verify(Probe.near(image.pixel(2, 2), VeskColors.accent), Probe.describe(image.pixel(2, 2)))
            mouseMove(ghost, 5, 5)
            waitForRendering(ghost)
            image = grabImage(ghost)
            verify(Probe.near(image.pixel(0, ghost.height / 2), VeskColors.accent))
        }
    }
}
