// Pixel helpers for the component tests.
.pragma library

// The colour `fg` (with its opacity) drawn over the opaque `bg`.
function over(fg, bg) {
    return Qt.rgba(fg.r * fg.a + bg.r * (1 - fg.a), fg.g * fg.a + bg.g * (1 - fg.a), fg.b * fg.a + bg.b * (1 - fg.a), 1)
}

// Whether two colours agree within `tolerance` steps of 255 per channel (rounding of blends).
function near(actual, expected, tolerance) {
    const t = (tolerance === undefined ? 1 : tolerance) / 255 + 1e-6
    return Math.abs(actual.r - expected.r) <= t && Math.abs(actual.g - expected.g) <= t
        && Math.abs(actual.b - expected.b) <= t
}

function describe(c) {
    return "rgb(" + Math.round(c.r * 255) + "," + Math.round(c.g * 255) + "," + Math.round(c.b * 255) + ")"
}
