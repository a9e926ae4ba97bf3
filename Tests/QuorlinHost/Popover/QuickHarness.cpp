/*
 * Loads the popover's QML into a QQuickView, with the given controller set as the root's initial
 * property, then shows the window and waits for it to be exposed. Lookups walk the visual item
 * tree by objectName through one recursive helper: find stops at the first match, findAll keeps
 * going. Input helpers act the way a person would. click waits for the item to be visible and
 * sized, settles the window, then clicks at its centre, and type builds on click. Problems are
 * reported with ADD_FAILURE, so the test records a failure and keeps running instead of aborting.
 */
#include "QuickHarness.hpp"

#include "PopoverFixtures.hpp"

#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QTest>
#include <QUrl>
#include <QtQuickTest/quicktest.h>

#include <gtest/gtest.h>

namespace quorlin::test {

namespace {

// Walks depth first in pre-order over childItems (the visual children). A match's own children are
// still searched when firstOnly is false, so nested items with the same name are all collected.
void collect(QQuickItem* item, const QString& name, QList<QQuickItem*>& found, bool firstOnly) {
    if (!item)
        return;
    if (item->objectName() == name) {
        found.append(item);
        if (firstOnly)
            return;
    }
    const auto children = item->childItems();
    for (QQuickItem* child : children) {
        collect(child, name, found, firstOnly);
        // Checking after each child unwinds the whole recursion once any descendant has matched.
        // This relies on found being empty on entry, which is how find calls it.
        if (firstOnly && !found.isEmpty())
            return;
    }
}

} // namespace

PopoverHarness::PopoverHarness(PopoverController* controller) : view_(std::make_unique<QQuickView>()) {
    view_->setResizeMode(QQuickView::SizeViewToRootObject);
    // Must come before setSource so the root object is created with controller already bound. Set
    // afterwards, the QML would first evaluate its bindings without it.
    view_->setInitialProperties({{QStringLiteral("controller"), QVariant::fromValue(controller)}});
    view_->setSource(QUrl::fromLocalFile(QStringLiteral(POPOVER_HARNESS_QML)));
    // Load errors are turned into test failures one by one, but construction still goes on.
    if (view_->status() != QQuickView::Ready) {
        for (const auto& error : view_->errors())
            ADD_FAILURE() << error.toString().toStdString();
    }
    view_->show();
    if (!QTest::qWaitForWindowExposed(view_.get()))
        ADD_FAILURE() << "the popover's window was never exposed";
    settle();
}

PopoverHarness::~PopoverHarness() = default;

QQuickItem* PopoverHarness::find(const QString& name, QQuickItem* from) const {
    QList<QQuickItem*> found;
    // With no starting item the search begins at the window's content item, which holds the QML
    // root.
    collect(from ? from : view_->contentItem(), name, found, true);
    return found.isEmpty() ? nullptr : found.first();
}

QList<QQuickItem*> PopoverHarness::findAll(const QString& name, QQuickItem* from) const {
    QList<QQuickItem*> found;
    collect(from ? from : view_->contentItem(), name, found, false);
    return found;
}

QQuickWindow* PopoverHarness::window(const QString& name) const {
    // findChild searches QObject children recursively, not the visual tree. That is what reaches
    // windows declared in the QML, which are not QQuickItems.
    return view_->rootObject() ? view_->rootObject()->findChild<QQuickWindow*>(name) : nullptr;
}

QString PopoverHarness::textOf(QQuickItem* item) const {
    // Reads "text" as a dynamic property, so any item type that has one works; an item without it
    // yields an empty string.
    return item ? item->property("text").toString() : QString();
}

void PopoverHarness::settleLayouts() const {
    if (!QQuickTest::qWaitForPolish(view_.get()))
        ADD_FAILURE() << "the popover's layouts never settled";
}

bool PopoverHarness::waitVisible(QQuickItem* item) const {
    // Requiring a nonzero size as well as visibility keeps a click from landing on the origin of a
    // not yet laid out item.
    return item &&
           QTest::qWaitFor([item] { return item->isVisible() && item->width() > 0 && item->height() > 0; });
}

void PopoverHarness::click(QQuickItem* item) const {
    if (!item) {
        ADD_FAILURE() << "no item to click";
        return;
    }
    if (!waitVisible(item)) {
        ADD_FAILURE() << "cannot click the hidden item " << item->objectName().toStdString();
        return;
    }
    // Let bindings and layouts settle so the item is where it is drawn.
    settle();
    // Waits on the item's own window, which differs from view_ when the item sits in a window the
    // popover declares.
    if (!QQuickTest::qWaitForPolish(item->window()))
        ADD_FAILURE() << "the window's layouts never settled";
    // For a 100 by 40 item this maps local (50, 20) to scene coordinates, which toPoint then
    // rounds for the mouse event.
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(item->window(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    settle();
}

void PopoverHarness::type(QQuickItem* field, const QString& text) const {
    click(field);
    field->forceActiveFocus();
    // Selecting everything first makes the typed text replace the field's contents. With empty
    // text a single Backspace deletes that selection, which clears the field.
    QTest::keySequence(field->window(), QKeySequence::SelectAll);
    if (text.isEmpty())
        QTest::keyClick(field->window(), Qt::Key_Backspace);
    else
        for (const QChar c : text)
            QTest::keyClick(field->window(), c.toLatin1());
    settle();
}

} // namespace quorlin::test
