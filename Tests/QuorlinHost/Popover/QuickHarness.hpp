#pragma once

#include "QuorlinHost/Popover/PopoverController.hpp"

#include <QList>
#include <QQuickItem>
#include <QQuickView>
#include <QString>

#include <memory>

namespace quorlin::test {

// The popover's QML in an offscreen window as tall as its content, with helpers to find items
// by object name in the visual tree and to click and type into them as a person would.
class PopoverHarness {
public:
    explicit PopoverHarness(PopoverController* controller);
    ~PopoverHarness();

    QQuickWindow* quickWindow() const { return view_.get(); }
    // The first visible-tree item named `name` under `from` (the window's content by default),
    // depth first; hidden items are found too.
    QQuickItem* find(const QString& name, QQuickItem* from = nullptr) const;
    QList<QQuickItem*> findAll(const QString& name, QQuickItem* from = nullptr) const;
    // A window the popover declares, by object name.
    QQuickWindow* window(const QString& name) const;
    QString textOf(QQuickItem* item) const;

    // Waits until every layout of the popover has placed its items.
    void settleLayouts() const;
    // Waits until `item` is visible with a size, as a person would wait before clicking it.
    bool waitVisible(QQuickItem* item) const;
    // A left click at the item's centre, in the item's own window; then the event loop turns.
    void click(QQuickItem* item) const;
    // Focuses an entry field, selects all it holds and types `text` over it.
    void type(QQuickItem* field, const QString& text) const;

private:
    std::unique_ptr<QQuickView> view_;
};

} // namespace quorlin::test
