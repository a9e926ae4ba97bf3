import QtQuick
import QtQuick.Layouts
import QtTest
import Vesk
import "Probe.js" as Probe

// Hairlines and the bracket container: their geometry and, in both appearances, their pixels.
Rectangle {
    id: root
    width: 400
    height: 300
    color: VeskColors.ink1

    Component {
        id: columnComponent
        ColumnLayout {
            width: 200
            spacing: 0
            property alias rule: rule
            Item { implicitHeight: 10 }
            VeskHairline { id: rule }
            Item { implicitHeight: 10 }
        }
    }
    Component {
        id: rowComponent
        RowLayout {
            height: 50
            spacing: 0
            property alias rule: rule
            Item { implicitWidth: 10 }
            VeskHairline { id: rule; axis: VeskHairline.Vertical; strong: true }
            Item { implicitWidth: 10 }
        }
    }
    Component {
        id: bracketComponent
        VeskBracketContainer {
            property alias box: box
            Rectangle { id: box; width: 100; height: 60; color: "transparent" }
        }
    }

    TestCase {
        name: "Layout"
        when: windowShown

        function cleanup() {
            VeskAppearance.override = ""
        }

        function test_horizontalHairlineSpansTheColumnAndIsOnePointHigh() {
            const column = createTemporaryObject(columnComponent, root)
            compare(column.rule.width, 200)
            compare(column.rule.height, 1)
            compare(column.rule.y, 10)
        }

        function test_verticalHairlineSpansTheRowAndIsOnePointWide() {
            const row = createTemporaryObject(rowComponent, root)
            compare(row.rule.width, 1)
            compare(row.rule.height, 50)
        }

        function test_hairlinePixels_data() {
            return [{ tag: "dark", appearance: "dark" }, { tag: "light", appearance: "light" }]
        }
        function test_hairlinePixels(data) {
            VeskAppearance.override = data.appearance
            const column = createTemporaryObject(columnComponent, root, { x: 20, y: 20 })
            waitForRendering(column)
            const image = grabImage(root)
            const plain = Probe.over(VeskColors.rule, VeskColors.ink1)
            // Exactly one row of pixels carries the rule; the rows either side are the ground.
            verify(Probe.near(image.pixel(100, 30), plain), Probe.describe(image.pixel(100, 30)))
            verify(Probe.near(image.pixel(100, 29), VeskColors.ink1), Probe.describe(image.pixel(100, 29)))
            verify(Probe.near(image.pixel(100, 31), VeskColors.ink1), Probe.describe(image.pixel(100, 31)))

            const row = createTemporaryObject(rowComponent, root, { x: 20, y: 100 })
            waitForRendering(row)
            const rowImage = grabImage(root)
            const strong = Probe.over(VeskColors.ruleStrong, VeskColors.ink1)
            verify(Probe.near(rowImage.pixel(30, 120), strong), Probe.describe(rowImage.pixel(30, 120)))
            verify(Probe.near(rowImage.pixel(29, 120), VeskColors.ink1))
            verify(Probe.near(rowImage.pixel(31, 120), VeskColors.ink1))
        }

        function test_bracketContainerAddsFortyEightPointsAndRulesAtItsOuterEdges() {
            const bracket = createTemporaryObject(bracketComponent, root, { x: 40, y: 40 })
            compare(bracket.width, 148)
            compare(bracket.height, 60)
            compare(bracket.box.mapToItem(bracket, 0, 0).x, 24)
            waitForRendering(bracket)
            for (const appearance of ["dark", "light"]) {
                VeskAppearance.override = appearance
                waitForRendering(bracket)
                const image = grabImage(bracket)
                const rule = Probe.over(VeskColors.rule, VeskColors.ink1)
                for (const y of [0, 30, 59]) {
                    verify(Probe.near(image.pixel(0, y), rule), appearance + " left " + Probe.describe(image.pixel(0, y)))
                    verify(Probe.near(image.pixel(147, y), rule), appearance + " right " + Probe.describe(image.pixel(147, y)))
                    verify(Probe.near(image.pixel(1, y), VeskColors.ink1))
                    verify(Probe.near(image.pixel(146, y), VeskColors.ink1))
                }
            }
        }
    }
}
