/*
 * Drives the picture widget with simulated mouse, touch and key input and checks what it reports
 * through the callbacks of its config. Positions are given as fractions of the picture, so most
 * expected values are pixel distances divided by 400 or 300. A test shows the widget, waits until
 * its picture is ready, hands it a config, sends input and then reads the recorded changes and
 * taps. Where double clicks count, a tap is told only after the double-click interval, so those
 * tests wait before they check. One test lays out the form's thumbnail inside a narrow field
 * instead.
 */
#include "locations/annotated_picture.h"
#include "locations/annotation_form_field.h"
#include "platform/wait.h"
#include "store/annotations/annotation_geometry.h"
#include "support/pictures.h"

#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <QKeySequence>
#include <QTest>
#include <QVBoxLayout>
#include <gtest/gtest.h>

namespace annotated_picture_test {

using gridlark::test::pngOf;

using namespace gridlark;

namespace {

// A shown picture of 400 x 300 (the blank canvas fills it exactly).
struct Shown {
    std::unique_ptr<AnnotatedPicture> widget;
    // Filled by the callback that editing() installs, or by a test's own. One drag can append
    // several entries, so the tests look at last() for the final position.
    QList<AnnotationPoint> changes;
    QList<AnnotationPoint> taps;
    QList<MapPin> pinTaps;
    int closes = 0;

    // Returns once the picture is ready, so a test can ask for its geometry and send input
    // straight away. The check is an EXPECT because GoogleTest's ASSERT macros return from the
    // function, which a constructor does not allow.
    explicit Shown(AnnotatedPicture::Config config, QSize size = QSize(400, 300)) {
        config.onChanged = config.onChanged ? config.onChanged : nullptr;
        widget = std::make_unique<AnnotatedPicture>(config);
        widget->resize(size);
        widget->show();
        EXPECT_TRUE(QTest::qWaitFor([&] { return widget->isReady(); }, 5000));
    }
    // The callbacks keep the pointer to `self`, so the Shown has to exist first and stay where it
    // is. That is why tests build it with a plain config and then call setConfig() with this one.
    static AnnotatedPicture::Config editing(Shown* self, AnnotationPoint current) {
        AnnotatedPicture::Config config;
        config.current = current;
        config.onChanged = [self](AnnotationPoint p) { self->changes.append(p); };
        config.onPictureTap = [self](AnnotationPoint p) { self->taps.append(p); };
        return config;
    }
    // Turns a position in the picture into a widget pixel, rounded to a whole one. In the 400 x
    // 300 widget (0.25, 0.25) is pixel (100, 75).
    QPoint at(double x, double y) const { return widget->widgetPointOf(x, y).toPoint(); }
    // Goes by way of the midpoint, so the widget sees a movement under way before the final
    // position, and the release comes exactly where the last move ended.
    void drag(QPoint from, QPoint to) {
        QTest::mousePress(widget.get(), Qt::LeftButton, {}, from);
        QTest::mouseMove(widget.get(), from + (to - from) / 2);
        QTest::mouseMove(widget.get(), to);
        QTest::mouseRelease(widget.get(), Qt::LeftButton, {}, to);
    }
};

}  // namespace

TEST(AnnotatedPicture, BlankCanvasTakesTapsAsRelativePositions) {
    std::vector<AnnotationPoint> taps;
    AnnotatedPicture::Config config;
    config.onPictureTap = [&](AnnotationPoint p) { taps.push_back(p); };
    // A 4:3 canvas in a 600 x 300 widget is limited by the height: it becomes 400 wide and is
    // centred, with a margin of 100 on either side.
    Shown shown(config, QSize(600, 300));
    EXPECT_DOUBLE_EQ(*shown.widget->aspect(), 4.0 / 3.0);
    EXPECT_EQ(shown.widget->pictureRect(), QRectF(100, 0, 400, 300));
    // Measured from the picture's left edge, (200 - 100) / 400 gives 0.25, and 75 / 300 gives 0.25
    // down. The tap is expected at once, as this config does not make the test wait for a double
    // click.
    QTest::mouseClick(shown.widget.get(), Qt::LeftButton, {}, QPoint(200, 75));
    QTest::mouseClick(shown.widget.get(), Qt::LeftButton, {}, QPoint(50, 150));  // in the margin
    ASSERT_EQ(taps.size(), 1u);
    EXPECT_DOUBLE_EQ(taps[0].x(), 0.25);
    EXPECT_DOUBLE_EQ(taps[0].y(), 0.25);
    EXPECT_EQ(taps[0].w(), 0);
    EXPECT_FALSE(taps[0].color());
}

TEST(AnnotatedPicture, LargePicturesAreDecodedScaledAndShrinkTheirMarkers) {
    struct Case {
        int width;
        // The expected factors follow 1000 / width, held between 0.05 and 1: 800 gives 1, 2000
        // gives 0.5, and 40000 would give 0.025 but stops at 0.05.
        double fine;
        // The size held in memory, which may be smaller than the file's. The 8192 x 819 picture is
        // halved to 4096 x 410, with 409.5 rounded up, and the 40000 x 4000 one comes down to a
        // sixteenth.
        QSize decoded;
        // One bit per pixel keeps the widest picture affordable to create: 160 million pixels take
        // about 20 MB that way, against 640 MB at 32 bits.
        QImage::Format format = QImage::Format_RGB32;
    } cases[] = {{800, 1, {800, 80}},
                 {2000, 0.5, {2000, 200}},
                 {8192, 1000.0 / 8192, {4096, 410}},
                 // A scan too large for the reader to decode whole, in any memory it allows.
                 {40000, 0.05, {2500, 250}, QImage::Format_Mono}};
    for (const Case& c : cases) {
        AnnotatedPicture::Config config = AnnotatedPicture::fullSize();
        config.bytes = pngOf(c.width, c.width / 10, Qt::darkCyan, c.format);
        Shown shown(config);
        // The width of the file itself, even when the decoded image is smaller, since the marker
        // scale depends on it.
        EXPECT_EQ(shown.widget->pixelWidth(), c.width);
        EXPECT_DOUBLE_EQ(shown.widget->fine(), c.fine) << c.width;
        EXPECT_EQ(shown.widget->displayedImageSize(), c.decoded) << c.width;
        // The inner division is meant to be a whole number, as it is the height given to pngOf():
        // for 8192 the aspect is 8192 / 819, not 10.
        EXPECT_DOUBLE_EQ(*shown.widget->aspect(), double(c.width) / (c.width / 10));
    }
    AnnotatedPicture::Config broken = AnnotatedPicture::fullSize();
    // Bytes that do not decode must still make the widget ready, or the constructor's wait would
    // fail. The aspect is then 1, unlike the 4:3 of a canvas with no bytes at all.
    broken.bytes = QByteArray("not a picture");
    Shown shown(broken);
    EXPECT_DOUBLE_EQ(*shown.widget->aspect(), 1.0);
    EXPECT_DOUBLE_EQ(shown.widget->fine(), 1.0);
}

TEST(AnnotatedPicture, DraggingMarkersHandlesAndLabels) {
    // A point at the centre (its square 22 px wide on screen, from 189 to 211): moved, it stays
    // a point; resized from its right handle, it becomes a rectangle grown from that square.
    struct PointCase {
        const char* what;
        QPoint from;
        QPoint to;
        // Expected centre, as a fraction of the width. Moving by 40 pixels adds 40 / 400 to 0.5.
        // Resizing puts the right side at 231 while the left stays at 189, so the centre is at
        // 210.
        double x;
        // Zero keeps the marker a point. The resized one is 231 - 189 = 42 pixels wide and keeps
        // the square's 22 pixels of height.
        double w;
        double h;
    } pointCases[] = {
        {"moved", QPoint(200, 150), QPoint(240, 150), 0.6, 0, 0},
        {"resized", QPoint(211, 150), QPoint(231, 150), 210.0 / 400, 42.0 / 400, 22.0 / 300},
    };
    for (const PointCase& c : pointCases) {
        SCOPED_TRACE(c.what);
        Shown shown(AnnotatedPicture::Config{});
        shown.widget->setConfig(Shown::editing(&shown, AnnotationPoint(0.5, 0.5)));
        shown.drag(c.from, c.to);
        ASSERT_FALSE(shown.changes.isEmpty());
        const AnnotationPoint last = shown.changes.last();
        EXPECT_NEAR(last.x(), c.x, 1e-9);
        EXPECT_NEAR(last.y(), 0.5, 1e-9);
        EXPECT_NEAR(last.w(), c.w, 1e-9);
        EXPECT_NEAR(last.h(), c.h, 1e-9);
        // A press that turned into a drag must not also count as a tap on the picture.
        EXPECT_TRUE(shown.taps.isEmpty());
    }
    // The right handle of a rectangle dragged past the left side stops 10 pixels from it.
    {
        Shown shown(AnnotatedPicture::Config{});
        shown.widget->setConfig(Shown::editing(&shown, AnnotationPoint(0.5, 0.5, 0.25, 0.2)));
        // The rectangle is 100 pixels wide, from 150 to 250. Its left side stays at 150, so at the
        // smallest width of 10 the right side is at 160 and the centre at 155.
        shown.drag(QPoint(250, 150), QPoint(100, 150));
        ASSERT_FALSE(shown.changes.isEmpty());
        EXPECT_NEAR(shown.changes.last().w() * 400, 10, 1e-9);
        EXPECT_NEAR(shown.changes.last().x() * 400, 155, 1e-9);
    }
    // The label's automatic place is turned into an explicit offset, then moved.
    {
        AnnotatedPicture::Config config;
        config.showLabels = true;
        Shown shown(config);
        config = Shown::editing(&shown, AnnotationPoint(0.5, 0.5, 0.25, 0.2));
        // editing() starts from a fresh config, so the label switch set above has to be set again.
        config.showLabels = true;
        config.currentLabel = QString("Door");
        shown.widget->setConfig(config);
        const std::optional<QRectF> box = shown.widget->currentLabelBox();
        ASSERT_TRUE(box);
        shown.drag(box->center().toPoint(), box->center().toPoint() + QPoint(0, 40));
        ASSERT_FALSE(shown.changes.isEmpty());
        const AnnotationPoint last = shown.changes.last();
        // The marker was made without a label offset, so a value here shows that the drag wrote
        // one.
        ASSERT_TRUE(last.labelDy());
        // The offset is a fraction of the picture's height counted from the marker's centre at
        // 0.5, so the sum times 300 is the label's centre in pixels.
        EXPECT_NEAR((0.5 + *last.labelDy()) * 300, box->center().y() + 40, 1.0);
        EXPECT_NEAR(last.w(), 0.25, 1e-9) << "the marker itself is not resized";
    }
}

// A marker moved on the full-size page of a large plan (small squares there) is shown in the
// form's thumbnail as a square of the same size as the markers that were never moved.
TEST(AnnotatedPicture, AMarkerMovedOnThePageKeepsItsSquareInTheThumbnail) {
    const QByteArray plan = pngOf(1200, 800);
    AnnotatedPicture::Config page = AnnotatedPicture::fullSize();
    page.bytes = plan;
    Shown shown(page);
    // A precondition: at a factor of 1 the page would draw full-size squares, and the comparison
    // with the thumbnail would prove nothing.
    ASSERT_LT(shown.widget->fine(), 1);
    // Copies the page's config instead of using editing(), which would lose the plan and the
    // full-size settings.
    AnnotatedPicture::Config editing = page;
    editing.current = AnnotationPoint(0.5, 0.5);
    editing.onChanged = [&](AnnotationPoint p) { shown.changes.append(p); };
    shown.widget->setConfig(editing);
    shown.drag(shown.at(0.5, 0.5), shown.at(0.5, 0.5) + QPoint(40, 20));
    ASSERT_FALSE(shown.changes.isEmpty());
    const AnnotationPoint moved = shown.changes.last();
    EXPECT_GT(moved.x(), 0.5);

    AnnotatedPicture::Config thumbnail = AnnotatedPicture::thumbnail();
    thumbnail.bytes = plan;
    // A pin with no size of its own, never dragged, is the reference that the moved marker is
    // measured against.
    thumbnail.pins = {MapPin{"ROOMS", "R2", "SPOT", "Office", AnnotationPoint(0.2, 0.2)}};
    thumbnail.current = moved;
    auto small = std::make_unique<AnnotatedPicture>(thumbnail);
    small->resize(210, 140);
    small->show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return small->isReady(); }, 5000));
    // Index -1 stands for the marker being edited; the pins count from 0.
    const std::optional<QRectF> movedBox = small->markerBox(-1);
    const std::optional<QRectF> otherBox = small->markerBox(0);
    ASSERT_TRUE(movedBox && otherBox);
    EXPECT_EQ(movedBox->size(), otherBox->size());
    EXPECT_EQ(movedBox->size(), QSizeF(14, 14));
}

// The thumbnail of a location field hugs its map at the field's height, from the left, and never
// makes the form wider than the field: a long strip of a plan is fitted to the width instead.
TEST(MapThumbnail, HugsItsMapFromTheLeftAndNeverOutgrowsItsField) {
    struct Case {
        const char* what;
        QSize map;
        // The height of 140 times the map's aspect, rounded up: 140 x 800 / 600 = 186.7 gives 187,
        // and 140 x 300 / 1800 = 23.3 gives 24. The strip would need 1400 and is held at the
        // field's 360.
        int width;  // of the picture in a field 360 wide, its height 140
    };
    const Case cases[] = {
        {"4:3", QSize(800, 600), 187},
        {"a tall plan", QSize(300, 1800), 24},
        {"a strip 10:1", QSize(4000, 400), 360},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QWidget field;
        auto* column = new QVBoxLayout(&field);
        // Without margins the thumbnail has the whole 360 pixels, and the picture's left edge can
        // be compared with 0.
        column->setContentsMargins(0, 0, 0, 0);
        auto* thumbnail = new MapThumbnail(140, &field);
        column->addWidget(thumbnail);
        field.resize(360, 200);
        field.show();
        thumbnail->showMap(pngOf(c.map.width(), c.map.height()), {}, AnnotationPoint(0.5, 0.5), QString());
        ASSERT_TRUE(QTest::qWaitFor([&] { return thumbnail->picture()->isReady(); }, 5000));
        // Lets the event loop handle layout requests that are still posted, since the geometry
        // read below is settled by them.
        QTest::qWait(20);
        // A picture that demanded its natural width would raise this hint through the layout and
        // so push the form wider.
        EXPECT_LE(field.minimumSizeHint().width(), 360);
        const QRect picture = thumbnail->picture()->geometry();
        EXPECT_EQ(picture.left(), 0);
        EXPECT_EQ(picture.size(), QSize(c.width, 140));
    }
}

TEST(AnnotatedPicture, PolygonTapsInsertVerticesAndPinsTakeTheirTaps) {
    Shown shown(AnnotatedPicture::Config{});
    // Corners are a flat list of x, y pairs, clockwise from the top left, so corner i has its x at
    // index 2i.
    const AnnotationPoint square = AnnotationPoint::poly({0.25, 0.25, 0.75, 0.25, 0.75, 0.75, 0.25, 0.75});
    AnnotatedPicture::Config config = Shown::editing(&shown, square);
    config.pins = {MapPin{"SPOTS", "S9", "PIN", "Gate", AnnotationPoint(0.1, 0.1)}};
    config.onPinTap = [&](MapPin pin) { shown.pinTaps.append(pin); };
    shown.widget->setConfig(config);
    QTest::mouseClick(shown.widget.get(), Qt::LeftButton, {}, shown.at(0.25, 0.25));  // a vertex
    EXPECT_TRUE(shown.changes.isEmpty());
    EXPECT_TRUE(shown.taps.isEmpty());
    // Slightly below the edge at 0.25, by a pixel or two, so the tap need not hit the line
    // exactly.
    QTest::mouseClick(shown.widget.get(), Qt::LeftButton, {}, shown.at(0.5, 0.255));  // the top edge
    ASSERT_EQ(shown.changes.size(), 1);
    // Five corners instead of four. The new one stands between the two ends of the tapped edge, so
    // its x is at index 2.
    EXPECT_EQ(shown.changes[0].points().size(), 10);
    EXPECT_NEAR(shown.changes[0].points()[2], 0.5, 1e-9);
    QTest::mouseClick(shown.widget.get(), Qt::LeftButton, {}, shown.at(0.1, 0.1));
    ASSERT_EQ(shown.pinTaps.size(), 1);
    EXPECT_EQ(shown.pinTaps[0].rowKey, "S9");
    // Dragging a vertex moves it alone.
    shown.changes.clear();
    shown.drag(shown.at(0.75, 0.75), shown.at(0.75, 0.75) + QPoint(40, 0));
    ASSERT_FALSE(shown.changes.isEmpty());
    // Index 4 is the third corner of the original square, moved by 40 / 400. The callback only
    // recorded the inserted corner and never handed it back, so the widget still edits the four
    // corners of its config.
    EXPECT_NEAR(shown.changes.last().points()[4], 0.85, 1e-9);
    EXPECT_NEAR(shown.changes.last().points()[0], 0.25, 1e-9);
}

TEST(AnnotatedPicture, DraftClosesOnItsFirstVertexAndDoubleClickZooms) {
    int closes = 0;
    AnnotatedPicture::Config config = AnnotatedPicture::fullSize();
    // A draft of a single corner is enough here, as that corner is the one whose tap closes the
    // outline.
    config.draftPolygon = QList<double>{0.2, 0.2};
    config.onCloseDraft = [&] { ++closes; };
    std::vector<AnnotationPoint> taps;
    config.onPictureTap = [&](AnnotationPoint p) { taps.push_back(p); };
    Shown shown(config);
    QTest::mouseClick(shown.widget.get(), Qt::LeftButton, {}, shown.at(0.2, 0.2));
    QTest::qWait(QApplication::doubleClickInterval() + 50);
    // The double-tap wait's timer may fire late on a loaded machine: the close is waited for.
    QTest::qWaitFor([&] { return closes > 0; }, 10000);
    EXPECT_EQ(closes, 1);
    // The click that closes the draft must not also be reported as a tap that would add a corner.
    EXPECT_TRUE(taps.empty());

    const QPoint at = shown.at(0.5, 0.5);
    QTest::mouseDClick(shown.widget.get(), Qt::LeftButton, {}, at);
    // Jumps to the end of the animation, so the transform is read in its final state and not part
    // of the way.
    shown.widget->finishZoomAnimation();
    EXPECT_DOUBLE_EQ(annotation_geometry::zoomOf(shown.widget->viewTransform()), 3);
    // A zoom of 3 about (200, 150) shifts by (-400, -300), so x = 200 maps to 3 x 200 - 400 = 200.
    EXPECT_EQ(shown.widget->viewTransform().map(QPointF(at)), QPointF(at)) << "the tapped point stays in place";
    QTest::mouseDClick(shown.widget.get(), Qt::LeftButton, {}, at);
    shown.widget->finishZoomAnimation();
    EXPECT_TRUE(shown.widget->viewTransform().isIdentity());
    // A tap held back by the double-click wait would arrive within this time, so the check below
    // would catch it.
    QTest::qWait(QApplication::doubleClickInterval() + 50);
    EXPECT_TRUE(taps.empty()) << "a double click is no tap";
}

TEST(AnnotatedPicture, ASecondFingerCallsOffThePlacementUnderWay) {
    static QPointingDevice* const screen = QTest::createTouchDevice();
    const AnnotationPoint marker(0.5, 0.5, 0.2, 0.2);
    struct Case {
        const char* what;
        // Plays one gesture. Each commit() sends one touch event, and a finger that is still down
        // is named in it, with stationary() when it has not moved.
        std::function<void(Shown&, QTest::QTouchEventWidgetSequence&)> fingers;
        int taps;
        bool markerBack;  // the last change puts the marker back where it was
        bool zoomedIn;
    } cases[] = {
        {"one finger taps: a marker is placed",
         [](Shown& s, auto& t) {
             t.press(0, s.at(0.2, 0.2)).commit();
             t.release(0, s.at(0.2, 0.2)).commit();
         },
         1, false, false},
        {"a second finger lands before the first lifts",
         [](Shown& s, auto& t) {
             t.press(0, s.at(0.2, 0.2)).commit();
             t.stationary(0).press(1, s.at(0.8, 0.8)).commit();
             t.release(0, s.at(0.2, 0.2)).stationary(1).commit();
             t.release(1, s.at(0.8, 0.8)).commit();
         },
         0, false, false},
        {"a pinch starts while the tap waits for a double tap",
         [](Shown& s, auto& t) {
             t.press(0, s.at(0.2, 0.2)).commit();
             t.release(0, s.at(0.2, 0.2)).commit();
             // This finger comes down before the double-click interval has passed, so the first
             // tap is still pending when the second finger turns the gesture into a pinch.
             t.press(0, s.at(0.7, 0.3)).commit();
             t.stationary(0).press(1, s.at(0.9, 0.3)).commit();
             t.release(0, s.at(0.7, 0.3)).release(1, s.at(0.9, 0.3)).commit();
         },
         0, false, false},
        {"a dragged marker goes back and the fingers zoom",
         [](Shown& s, auto& t) {
             t.press(0, s.at(0.5, 0.5)).commit();
             t.move(0, s.at(0.5, 0.5) + QPoint(30, 0)).commit();
             t.move(0, s.at(0.5, 0.5) + QPoint(60, 0)).commit();
             // The first finger is 60 pixels from the start and the second lands at 100, so they
             // begin 40 apart. The next event spreads them to 0 and 140.
             t.stationary(0).press(1, s.at(0.5, 0.5) + QPoint(100, 0)).commit();
             t.move(0, s.at(0.5, 0.5)).move(1, s.at(0.5, 0.5) + QPoint(140, 0)).commit();
             t.release(0, s.at(0.5, 0.5)).release(1, s.at(0.5, 0.5) + QPoint(140, 0)).commit();
         },
         0, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AnnotatedPicture::Config config = AnnotatedPicture::fullSize();
        Shown shown(config);
        config = Shown::editing(&shown, marker);
        config.zoomable = true;
        // The caller hands every change back, as the pages do.
        config.onChanged = [&shown, config](AnnotationPoint p) mutable {
            shown.changes.append(p);
            config.current = p;
            shown.widget->setConfig(config);
        };
        shown.widget->setConfig(config);
        // With automatic commits off, events go out only where a gesture calls commit(), so
        // several fingers can share one event.
        auto touch = QTest::touchEvent(shown.widget.get(), screen, false);
        c.fingers(shown, touch);
        // A tap is told once the double-tap wait has run out; on a loaded machine its timer may
        // fire late, so a tap that should come is waited for.
        QTest::qWait(QApplication::doubleClickInterval() + 50);
        if (c.taps > 0) QTest::qWaitFor([&] { return shown.taps.size() >= c.taps; }, 10000);
        EXPECT_EQ(shown.taps.size(), c.taps);
        if (c.markerBack) {
            ASSERT_GE(shown.changes.size(), 2) << "the marker was dragged first";
            EXPECT_NEAR(shown.changes.first().x(), 0.5 + 30.0 / 400, 1e-9);
            // Compares the whole marker, so its size has to come back as well as its place.
            EXPECT_EQ(shown.changes.last(), marker);
        } else {
            EXPECT_TRUE(shown.changes.isEmpty());
        }
        const double zoom = annotation_geometry::zoomOf(shown.widget->viewTransform());
        if (c.zoomedIn)
            EXPECT_NEAR(zoom, 140.0 / 40, 1e-6) << "the fingers spread from 40 to 140 pixels apart";
        else
            EXPECT_LT(zoom, 1.3);
    }
}

TEST(AnnotatedPicture, TheKeysMoveTheMarkerPanZoomAndTapTheCentre) {
    // 400 x 300 widget, the blank canvas fills it: one key step of 4 pixels is 0.01 across and
    // 4/300 down; Shift takes ten steps.
    struct Case {
        Qt::Key key;
        Qt::KeyboardModifiers mods;
        double dx, dy;
    };
    const Case moves[] = {
        {Qt::Key_Right, Qt::NoModifier, 0.01, 0},    {Qt::Key_Left, Qt::NoModifier, -0.01, 0},
        {Qt::Key_Up, Qt::NoModifier, 0, -4.0 / 300}, {Qt::Key_Down, Qt::NoModifier, 0, 4.0 / 300},
        {Qt::Key_Right, Qt::ShiftModifier, 0.1, 0},  {Qt::Key_Down, Qt::ShiftModifier, 0, 40.0 / 300},
    };
    const AnnotationPoint marker(0.5, 0.5, 0.1, 0.1);
    for (const Case& c : moves) {
        SCOPED_TRACE(QKeySequence(c.key | c.mods).toString().toStdString());
        Shown shown(AnnotatedPicture::fullSize());
        // Shared so that the callback can update the config it is part of. It captures a weak
        // pointer, because a strong one would make the config own itself and never be freed.
        auto config = std::make_shared<AnnotatedPicture::Config>(AnnotatedPicture::fullSize());
        config->current = marker;
        // The caller hands every change back, as the pages do.
        config->onChanged = [&shown, config = std::weak_ptr(config)](AnnotationPoint p) {
            shown.changes.append(p);
            config.lock()->current = p;
            shown.widget->setConfig(*config.lock());
        };
        shown.widget->setConfig(*config);
        QTest::keyClick(shown.widget.get(), c.key, c.mods);
        // The second press has to build on the position handed back after the first: two steps to
        // the right end at 0.52, not at 0.51.
        QTest::keyClick(shown.widget.get(), c.key, c.mods);
        ASSERT_EQ(shown.changes.size(), 2);
        EXPECT_NEAR(shown.changes.last().x(), 0.5 + 2 * c.dx, 1e-9);
        EXPECT_NEAR(shown.changes.last().y(), 0.5 + 2 * c.dy, 1e-9);
        EXPECT_DOUBLE_EQ(shown.changes.last().w(), 0.1) << "a move keeps the size";
        EXPECT_EQ(annotation_geometry::zoomOf(shown.widget->viewTransform()), 1) << "and the view";
    }

    // Without a marker being edited, + - 0 zoom about the centre and the arrows pan; Enter and
    // Space tap the centre of what is shown.
    Shown shown(AnnotatedPicture::fullSize());
    AnnotatedPicture::Config config = AnnotatedPicture::fullSize();
    config.onPictureTap = [&shown](AnnotationPoint p) { shown.taps.append(p); };
    shown.widget->setConfig(config);
    // Reached with the Tab key but not by clicking, so a click on the picture does not take the
    // focus.
    EXPECT_EQ(shown.widget->focusPolicy(), Qt::TabFocus);
    QWidget* view = shown.widget.get();
    auto zoom = [&] { return annotation_geometry::zoomOf(shown.widget->viewTransform()); };
    QTest::keyClick(view, Qt::Key_Return);
    QTest::keyClick(view, Qt::Key_Plus);
    EXPECT_NEAR(zoom(), 1.5, 1e-9);
    QTest::keyClick(view, Qt::Key_Plus);
    // Minus undoes the second Plus, so the zoom is back at 1.5 for the pan that follows.
    QTest::keyClick(view, Qt::Key_Minus);
    EXPECT_NEAR(zoom(), 1.5, 1e-9);
    QTest::keyClick(view, Qt::Key_Left);  // the view moves right: the left part comes in
    QTest::keyClick(view, Qt::Key_Space);
    QTest::keyClick(view, Qt::Key_0);
    EXPECT_EQ(zoom(), 1);
    ASSERT_EQ(shown.taps.size(), 2);
    EXPECT_DOUBLE_EQ(shown.taps[0].x(), 0.5);
    EXPECT_DOUBLE_EQ(shown.taps[0].y(), 0.5);
    // The pan is 40 widget pixels, which at a zoom of 1.5 is 26.7 pixels of the unzoomed picture,
    // so the centre moves from 0.5 to about 0.433.
    EXPECT_NEAR(shown.taps[1].x(), 0.5 - 40.0 / 1.5 / 400, 1e-9);
    EXPECT_NEAR(shown.taps[1].y(), 0.5, 1e-9);
    EXPECT_TRUE(shown.changes.isEmpty());

    // The form's thumbnail is no stop of the focus chain.
    Shown thumbnail(AnnotatedPicture::thumbnail());
    EXPECT_EQ(thumbnail.widget->focusPolicy(), Qt::NoFocus);
}

}  // namespace annotated_picture_test
