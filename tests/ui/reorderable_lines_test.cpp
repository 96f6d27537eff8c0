/*
 * Checks that the lines of a list can be reordered by mouse and by keyboard, with QTest events
 * sent to a window that is really shown. The fixture builds the list, records the moves it signals
 * and reads the order back from the labels. After a move the order of the lines, the recorded
 * moves and the index held by every handle have to agree, so the tests compare them together.
 * Lines are 40 pixels high, which lets a drag distance be read as a number of places.
 */
#include "support/test_support.h"
#include "ui/line_drag_start_listener.h"
#include "ui/reorderable_lines.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QTest>

namespace reorderable_lines_test {

using namespace gridlark;

namespace {

// Lines "A", "B", "C", ... of 40 pixels, each with a handle on its left.
struct Lines {
    // The handles are made with index -1, yet the tests read real positions from them later, so
    // the numbering is the list's work. The exposure check is an EXPECT because gtest's ASSERT
    // macros return from the function and cannot be used in a constructor.
    explicit Lines(int count) {
        for (int i = 0; i < count; ++i) {
            auto* line = new QWidget;
            line->setFixedHeight(40);
            auto* row = new QHBoxLayout(line);
            row->setContentsMargins(0, 0, 0, 0);
            auto* handle = new LineDragStartListener(new QLabel(QStringLiteral("::")), -1);
            row->addWidget(handle);
            row->addWidget(new QLabel(QString(QChar(u'A' + i))));
            list.addLine(line);
            handles.append(handle);
        }
        // Just enough height for the lines, so line i sits at y = 40 * i; the drag distances and
        // position checks count on that.
        list.resize(300, 40 * count);
        list.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&list));
        QObject::connect(&list, &ReorderableLines::moved, [this](int from, int to) { moves.append({from, to}); });
    }
    // The handle joins the row before the text label and holds a label of its own ("::"), so the
    // last label found in a line is the one with its letter.
    QString order() const {
        QString text;
        for (QWidget* line : list.lines()) text += line->findChildren<QLabel*>().last()->text();
        return text;
    }
    // Presses the handle of the line at `from` and lets go `dy` pixels lower (higher when negative).
    void drag(int from, int dy) {
        LineDragStartListener* handle = list.lines()[from]->findChild<LineDragStartListener*>();
        // The handle moves with its line: later positions are taken in the list.
        const QPoint start = handle->mapTo(&list, handle->rect().center());
        QTest::mousePress(handle, Qt::LeftButton, {}, handle->rect().center());
        // The press alone has to start the drag, before any move.
        EXPECT_TRUE(list.isDragging());
        // From here the events go to the list, in its coordinates. The halfway step makes the drag
        // arrive as more than one move.
        QTest::mouseMove(&list, start + QPoint(0, dy / 2));
        QTest::mouseMove(&list, start + QPoint(0, dy));
        QTest::mouseRelease(&list, Qt::LeftButton, {}, start + QPoint(0, dy));
        EXPECT_FALSE(list.isDragging());
    }

    ReorderableLines list;
    // In the order the lines were added, which stops being the order in the list once a line has
    // moved.
    QList<LineDragStartListener*> handles;
    // The second number is the line's index after landing: A dragged past B and C gives {0, 2},
    // not {0, 3}.
    QList<QPair<int, int>> moves;
};

}  // namespace

TEST(ReorderableLines, ADraggedLineLandsWhereItIsDropped) {
    struct Case {
        int from;
        int dy;
        QString order;
        QList<QPair<int, int>> moves;
    };
    // The line centres start at 20, 60, 100 and 140. Dragging A by 90 brings its centre to 110,
    // past B and C but short of D, hence BCAD. Dragging D by -130 brings it to 10, above A. Moving
    // B by 10 only reaches 70, so the order stays and no move is signalled.
    const Case cases[] = {
        {0, 90, "BCAD", {{0, 2}}},    // down past two lines
        {3, -130, "DABC", {{3, 0}}},  // up to the top
        {1, 10, "ABCD", {}},          // not far enough: stays
        {0, 1000, "BCDA", {{0, 3}}},  // beyond the end: last
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.order.toStdString());
        Lines lines(4);
        lines.drag(c.from, c.dy);
        EXPECT_EQ(lines.order(), c.order);
        EXPECT_EQ(lines.moves, c.moves);
        // Every handle now names its line's new position.
        for (int i = 0; i < 4; ++i) EXPECT_EQ(lines.list.lines()[i]->findChild<LineDragStartListener*>()->index(), i);
        // The lines are back in the column, one under the other.
        QTest::qWait(0);
        // The wait above lets pending layout events run; without it the positions could still be
        // those from before the drop.
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(lines.list.lines()[i]->parentWidget(), &lines.list);
            EXPECT_EQ(lines.list.lines()[i]->y(), 40 * i);
        }
    }
}

// While dragged, the line is a child of the proxy instead of the list, and the release gives it
// back. The first line starts at y = 0, so the proxy's y can be compared directly with the
// distance the pointer has moved.
TEST(ReorderableLines, TheDraggedLineRidesOnItsDecorationUnderThePointer) {
    Lines lines(3);
    QWidget* first = lines.list.lines()[0];
    LineDragStartListener* handle = lines.handles[0];
    const QPoint start = handle->mapTo(&lines.list, handle->rect().center());
    QTest::mousePress(handle, Qt::LeftButton, {}, handle->rect().center());
    auto* proxy = qobject_cast<PlainDragProxy*>(first->parentWidget());
    ASSERT_NE(proxy, nullptr);
    EXPECT_EQ(proxy->item(), first);
    QTest::mouseMove(&lines.list, start + QPoint(0, 30));
    EXPECT_EQ(proxy->y(), 30);
    QTest::mouseMove(&lines.list, start + QPoint(0, 50));
    EXPECT_EQ(proxy->y(), 50);
    QTest::mouseRelease(&lines.list, Qt::LeftButton, {}, start + QPoint(0, 50));
    EXPECT_EQ(first->parentWidget(), &lines.list);
    // A's centre went from 20 to 70, past B's at 60 but not C's at 100.
    EXPECT_EQ(lines.order(), QStringLiteral("BAC"));
}

TEST(ReorderableLines, TheKeysMoveALineOnePlaceAndItKeepsTheFocus) {
    struct Case {
        const char* name;
        int line;  // whose handle (or label, with Alt) has the focus
        bool alt;  // Alt+arrow from the line's label instead of the handle's arrow
        QList<int> keys;
        const char* order;
        QList<QPair<int, int>> moves;
    };
    // Each key that moves a line signals one move, and the next starts where it ended: D goes from
    // 3 to 2, then from 2 to 1, giving ADBC. At either end the key changes nothing and signals
    // nothing.
    const Case cases[] = {
        {"down from the handle", 0, false, {Qt::Key_Down}, "BACD", {{0, 1}}},
        {"up twice", 3, false, {Qt::Key_Up, Qt::Key_Up}, "ADBC", {{3, 2}, {2, 1}}},
        {"nothing above the first", 0, false, {Qt::Key_Up}, "ABCD", {}},
        {"nothing below the last", 3, false, {Qt::Key_Down}, "ABCD", {}},
        {"alt from inside the line", 1, true, {Qt::Key_Down, Qt::Key_Down}, "ACDB", {{1, 2}, {2, 3}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Lines lines(4);
        QWidget* focus = c.alt ? static_cast<QWidget*>(lines.list.lines()[c.line]->findChildren<QLabel*>().last())
                               : lines.handles[c.line];
        focus->setFocusPolicy(Qt::StrongFocus);
        focus->setFocus();
        // The focus is looked up again for every key, so a second press only continues the move if
        // the focus stayed with the line. The original widget is the fallback when nothing has the
        // focus.
        for (const int key : c.keys)
            QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : focus, Qt::Key(key),
                            c.alt ? Qt::AltModifier : Qt::NoModifier);
        EXPECT_EQ(lines.order(), QString::fromLatin1(c.order));
        EXPECT_EQ(lines.moves, c.moves);
        // The fixture waits for the window to be exposed, not activated, so having no focus widget
        // at all is accepted; focus on a different widget is not.
        EXPECT_TRUE(focus->hasFocus() || !QApplication::focusWidget());
        // The handles follow their lines.
        for (int i = 0; i < 4; ++i) EXPECT_EQ(lines.list.lines()[i]->findChild<LineDragStartListener*>()->index(), i);
    }
}

// At 70 pixels A's centre is at 90, past B's, so a drop there would have moved it. Escape ends the
// drag at once, and the release that follows must not be taken for a drop.
TEST(ReorderableLines, EscapePutsADraggedLineBack) {
    Lines lines(3);
    LineDragStartListener* handle = lines.handles[0];
    const QPoint start = handle->mapTo(&lines.list, handle->rect().center());
    QTest::mousePress(handle, Qt::LeftButton, {}, handle->rect().center());
    QTest::mouseMove(&lines.list, start + QPoint(0, 70));
    QTest::keyClick(&lines.list, Qt::Key_Escape);
    EXPECT_FALSE(lines.list.isDragging());
    QTest::mouseRelease(&lines.list, Qt::LeftButton, {}, start + QPoint(0, 70));
    EXPECT_EQ(lines.order(), QStringLiteral("ABC"));
    EXPECT_TRUE(lines.moves.isEmpty());
}

}  // namespace reorderable_lines_test
