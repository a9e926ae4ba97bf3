#pragma once

#include <QPoint>
#include <QRect>

#include <chrono>
#include <optional>

namespace quorlin {

// Keeps a click on the tray icon from opening the popover that the same click has just closed: the
// press takes the focus from the popover, which closes it, and the tray's activation follows. Only
// that click is ignored; a popover closed by anything else (another window taking the focus, a
// click elsewhere) opens at the next click on the icon.
class PopoverDeactivationGuard {
public:
    using Clock = std::chrono::steady_clock;
    // The tray's activation for the press that took the focus arrives within this time.
    static constexpr std::chrono::milliseconds window{300};

    // The popover lost the focus with the cursor at `cursor`; `icon` is the tray icon's place on
    // the screen, empty when the tray does not say (then any click could have been on it).
    void popoverDeactivated(const QRect& icon, const QPoint& cursor, Clock::time_point now) {
        const bool onIcon = !icon.isValid() || icon.isEmpty() || icon.contains(cursor);
        armedAt_ = onIcon ? std::optional(now) : std::nullopt;
    }

    // Whether the tray's activation at `now` belongs to the click that closed the popover, and is
    // to be ignored. Ignores at most one.
    bool swallowsActivation(Clock::time_point now) {
        const bool swallow = armedAt_ && now - *armedAt_ < window;
        armedAt_.reset();
        return swallow;
    }

private:
    std::optional<Clock::time_point> armedAt_;
};

} // namespace quorlin
