/*
 * Drives the help dialog, the picture drawing page and the camera page with synthetic mouse, touch
 * and key events, then checks their state, their texts and the bytes they return. A drawing test
 * opens its page through one helper, which starts a coroutine, waits for decoding to end and hands
 * back the live page; the page's result arrives later in a shared slot. Window, page list and
 * snack bar come from the fixture. The installed language and the stub encoder would outlast a
 * step, so the tests that change them put them back.
 */
#include "locations/camera_page.h"
#include "locations/locations_widgets.h"
#include "locations/picture_draw_page.h"
#include "locations_fixture.h"
#include "platform/preferences.h"
#include "support/pictures.h"

#include <QBuffer>
#include <QDialog>
#include <QLabel>
#include <QLayout>
#include <QScrollArea>
#include <QScrollBar>
#include <QPushButton>
#include <QTest>
#include <QTouchEvent>
#include <QToolButton>
#include <gtest/gtest.h>

namespace draw_and_camera_pages_test {

using namespace gridlark;
using namespace gridlark::test;

namespace {

// Adds to the fixture what the drawing tests share: opening a page on given bytes, drawing a
// straight line with the mouse, and the slot for the page's result.
class PagesTest : public LocationsFixture {
protected:
    PictureDrawPage* openDraw(QByteArray bytes) {
        // Each opening gets a new slot, and the coroutine holds its own reference to it. A page
        // that closes late therefore writes into its own slot, not into that of the page opened
        // after it.
        drawResult = std::make_shared<std::optional<std::optional<QByteArray>>>();
        // The lambda captures nothing and takes all it needs as parameters: these are copied into
        // the coroutine's frame, while captures would die with the temporary lambda at the first
        // suspension.
        spawn([](QWidget* w, QByteArray bytes, auto out) -> Task<void> {
            const QString title = QStringLiteral("Photo");
            std::optional<QByteArray> png = co_await PictureDrawPage::show(w, bytes, title);
            *out = png;
        }(window.get(), std::move(bytes), drawResult));
        // EXPECT and not ASSERT, because a fatal assertion returns without a value and does not
        // compile in a function that returns a page.
        EXPECT_TRUE(waitUntil([&] { return !pages.isEmpty(); }));
        auto* page = qobject_cast<PictureDrawPage*>(pages.last().data());
        // Decoding ends either in a picture or in an error, and both end the wait, so tests with
        // unreadable bytes can use this helper too.
        EXPECT_TRUE(waitUntil([&] { return page->isDecoded() || page->decodeError(); }));
        processEventsFor(std::chrono::milliseconds(20));
        return page;
    }
    // Multiplying before dividing makes the last move land exactly on the end point. From (50, 50)
    // to (200, 120) in 4 steps, the second move goes to (125, 85).
    void drawLine(QWidget* canvas, QPoint from, QPoint to, int steps = 4) {
        QTest::mousePress(canvas, Qt::LeftButton, {}, from);
        for (int i = 1; i <= steps; ++i) QTest::mouseMove(canvas, from + (to - from) * i / steps);
        QTest::mouseRelease(canvas, Qt::LeftButton, {}, to);
    }
    // Three states: the outer optional is empty while the page is open, the inner one is empty
    // when it closed without a picture, and otherwise the bytes are the PNG.
    std::shared_ptr<std::optional<std::optional<QByteArray>>> drawResult;
};

}  // namespace

// A scroll range of 0 shows that the text fits, and the bound on the height shows that the box is
// not simply oversized. The second half only writes screenshots and needs GRIDLARK_SCREENSHOT_DIR.
TEST_F(PagesTest, TheHelpBoxIsAsTallAsItsLinesAndScrollsNothingThatFits) {
    openHelpDialog(window.get(), QStringLiteral("Edit the markers"),
                   {QStringLiteral("Tap the picture to place a marker."), QStringLiteral("Drag a marker to move it.")});
    QDialog* help = nullptr;
    ASSERT_TRUE(waitUntil(
        [&] { return (help = window->findChild<QDialog*>(QStringLiteral("helpDialog"))) && help->isVisible(); }));
    processEventsFor(std::chrono::milliseconds(50));
    auto* scroll = help->findChild<QScrollArea*>();
    ASSERT_NE(scroll, nullptr);
    EXPECT_EQ(scroll->verticalScrollBar()->maximum(), 0);
    EXPECT_FALSE(scroll->verticalScrollBar()->isVisible());
    // No more than its lines, the title and the button ask for (with the layout's spacing).
    const int needed = help->layout()->totalHeightForWidth(help->width()) +
                       scroll->widget()->heightForWidth(scroll->viewport()->width());
    // The box may exceed the sum by 8 units: with 200 needed, 208 passes and 209 fails.
    EXPECT_LE(help->height(), needed + 8) << help->height() << " for " << needed;
    help->reject();
    const QString dir = qEnvironmentVariable("GRIDLARK_SCREENSHOT_DIR");
    if (dir.isEmpty()) return;
    // Pictures of the markers page's own help, its longest, in both languages.
    for (const bool french : {false, true}) {
        // The first branch names the base pointer type because the two make_shared calls give
        // unrelated types, and the conditional needs one that both convert to.
        std::shared_ptr<const AppLocalizations> loc =
            french ? std::shared_ptr<const AppLocalizations>(std::make_shared<AppLocalizationsFr>())
                   : std::make_shared<AppLocalizationsEn>();
        AppLocalizations::install(window.get(), loc);
        openHelpDialog(window.get(), loc->locationsPurposeEditSelect(),
                       {loc->locationsHelpRectangle(), loc->locationsHelpName(), loc->locationsHelpShape(),
                        loc->locationsHelpSaveSelect(), loc->locationsHelpWithRecord()});
        QDialog* shown = nullptr;
        ASSERT_TRUE(waitUntil([&] {
            // A dialog rejected earlier may still be a child of the window, so all of that name
            // are searched and only a visible one counts.
            for (QDialog* d : window->findChildren<QDialog*>(QStringLiteral("helpDialog")))
                if (d->isVisible()) shown = d;
            return shown != nullptr;
        }));
        processEventsFor(std::chrono::milliseconds(50));
        // Gives help_dialog_en.png and help_dialog_fr.png. Saving does not create the folder, so
        // it must exist.
        shown->grab().save(dir + QStringLiteral("/help_dialog_%1.png").arg(french ? "fr" : "en"));
        shown->reject();
        processEventsFor(std::chrono::milliseconds(20));
    }
    // The loop ends in French, so English is installed again.
    AppLocalizations::install(window.get(), std::make_shared<AppLocalizationsEn>());
}

TEST_F(PagesTest, StrokesLiveInPicturePixelsAndAreBurntAtThePictureSize) {
    PictureDrawPage* page = openDraw(pngOf(1000, 500, Qt::white));
    QWidget* canvas = page->canvas();
    auto* ok = page->findChild<QPushButton*>("okButton");
    EXPECT_FALSE(ok->isEnabled());

    // A click that does not move past the mouse threshold leaves nothing.
    QTest::mousePress(canvas, Qt::LeftButton, {}, QPoint(100, 100));
    QTest::mouseMove(canvas, QPoint(101, 100));
    QTest::mouseRelease(canvas, Qt::LeftButton, {}, QPoint(101, 100));
    EXPECT_FALSE(page->isDirty());

    page->setPenWidth(PictureDrawPage::penWidths()[2]);  // thick: 18 pixels on 1000
    // A picture point p lies on the canvas at offset + p * scale. With scale 0.5 and offset (0,
    // 100), picture point (100, 250) is at (50, 225). Reading the fit from the page keeps the test
    // independent of the window's size.
    const PictureDrawPage::Fit fit = page->currentFit();
    const QPoint from = (fit.offset + QPointF(100, 250) * fit.scale).toPoint();
    const QPoint to = (fit.offset + QPointF(900, 250) * fit.scale).toPoint();
    drawLine(canvas, from, to);
    ASSERT_EQ(page->strokes().size(), 1);
    EXPECT_DOUBLE_EQ(page->strokes()[0].width, 18);
    // The tolerance is two canvas units turned into picture pixels, 4 pixels at scale 0.5, since
    // the mouse position was rounded to whole units.
    EXPECT_NEAR(page->strokes()[0].points.first().x(), 100, 2 / fit.scale)
        << "the stroke starts where the button went down";
    EXPECT_TRUE(ok->isEnabled());

    // Zoomed in three times, a stroke lands on the same picture pixels.
    QTest::mouseDClick(canvas, Qt::LeftButton, {}, from);
    // The view transform has to be final before it is used below; halfway through the animation
    // the mapped point would be wrong by the time the stroke is drawn.
    page->finishZoomAnimation();
    // Two mappings in order: the fit takes the picture point to the unzoomed canvas, then the view
    // transform takes it to where the zoomed view shows it.
    const QPointF zoomedFrom = page->viewTransform().map(fit.offset + QPointF(100, 100) * fit.scale);
    drawLine(canvas, zoomedFrom.toPoint(), (zoomedFrom + QPointF(60, 0)).toPoint());
    ASSERT_EQ(page->strokes().size(), 2);
    EXPECT_NEAR(page->strokes()[1].points.first().x(), 100, 2 / fit.scale);
    EXPECT_NEAR(page->strokes()[1].points.first().y(), 100, 2 / fit.scale);
    // The undo key takes the last stroke back, as the undo button does.
    window->activateWindow();
    // A shortcut reaches only the active window, so the key press has to wait for activation.
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    QTest::keyClick(canvas, Qt::Key_Z, Qt::ControlModifier);
    ASSERT_TRUE(waitUntil([&] { return page->strokes().size() == 1; }));  // a shortcut clicks animated

    ok->click();
    ASSERT_TRUE(waitUntil([&] { return drawResult->has_value(); }));
    // The first star follows the shared pointer, the second opens the outer optional, and the
    // third, below, opens the inner one to reach the bytes.
    ASSERT_TRUE(**drawResult);
    const QImage saved = QImage::fromData(***drawResult);
    EXPECT_EQ(saved.size(), QSize(1000, 500));
    // 18 pixels wide around y = 250: dark at 242 and 258, white at 238 and 262.
    for (int y : {242, 250, 258}) EXPECT_LT(qGreen(saved.pixel(500, y)), 100) << y;
    // The stroke covers 241 to 259. The samples lie one pixel inside and three outside, and x =
    // 500 is midway between the ends, far from the caps.
    for (int y : {238, 262}) EXPECT_GT(qGreen(saved.pixel(500, y)), 200) << y;
}

TEST_F(PagesTest, OneFingerDrawsAndASecondFingerDropsTheStrokeSoAPinchNeverDraws) {
    PictureDrawPage* page = openDraw(pngOf(400, 300, Qt::white));
    QWidget* canvas = page->canvas();
    // Static, so the device is registered once per process and serves again if the test is
    // repeated.
    static QPointingDevice* const screen = QTest::createTouchDevice();
    const PictureDrawPage::Fit fit = page->currentFit();
    // Expected points are computed from the rounded canvas position that was really sent, which is
    // why a tolerance of 0.01 is enough here.
    auto inPicture = [&](QPointF p) { return PictureDrawPage::toPicture(p, fit); };
    auto at = [&](double x, double y) { return (fit.offset + QPointF(x, y) * fit.scale).toPoint(); };
    // With false, nothing is sent until commit(), so the changes of two fingers can travel in one
    // event.
    auto touch = QTest::touchEvent(canvas, screen, false);

    // One finger: nothing until it has gone 36 units, then the stroke runs from where it went down.
    touch.press(0, at(50, 50)).commit();
    touch.move(0, at(50, 50) + QPoint(20, 0)).commit();
    EXPECT_FALSE(page->strokeInProgress());
    touch.move(0, at(50, 50) + QPoint(40, 0)).commit();
    touch.move(0, at(150, 60)).commit();
    touch.release(0, at(150, 60)).commit();
    ASSERT_EQ(page->strokes().size(), 1);
    const QList<QPointF> drawn = page->strokes()[0].points;
    // Five events give three points: where the finger went down, one on the way and where it
    // ended. The release at the same place adds none.
    ASSERT_EQ(drawn.size(), 3);
    EXPECT_NEAR(drawn[0].x(), inPicture(at(50, 50)).x(), 0.01);
    EXPECT_NEAR(drawn[0].y(), inPicture(at(50, 50)).y(), 0.01);
    EXPECT_NEAR(drawn[2].x(), inPicture(at(150, 60)).x(), 0.01);
    for (const QPointF& p : drawn) EXPECT_TRUE(QRectF(0, 0, 400, 300).contains(p)) << p.x() << "," << p.y();

    // A second finger during a stroke drops it; the pinch that follows draws nothing, and lifting
    // both fingers, in either order, commits nothing.
    for (const bool firstLeavesFirst : {true, false}) {
        touch.press(0, at(60, 150)).commit();
        // 100 picture pixels pass the 36-unit threshold at any scale above 0.36; the assertion
        // below confirms that a stroke did start.
        touch.move(0, at(160, 150)).commit();
        ASSERT_TRUE(page->strokeInProgress());
        touch.stationary(0).press(1, at(200, 200)).commit();
        EXPECT_FALSE(page->strokeInProgress());
        touch.move(0, at(100, 150)).move(1, at(300, 250)).commit();
        touch.move(0, at(80, 140)).move(1, at(320, 260)).commit();
        EXPECT_FALSE(page->strokeInProgress());
        if (firstLeavesFirst) {
            touch.release(0, at(80, 140)).stationary(1).commit();
            // The finger that stays down moves far beyond the threshold, yet must not start a
            // stroke: after a pinch, drawing resumes only with a new press.
            touch.move(1, at(200, 100)).commit();
            touch.release(1, at(200, 100)).commit();
        } else {
            touch.stationary(0).release(1, at(320, 260)).commit();
            touch.move(0, at(20, 20)).commit();
            touch.release(0, at(20, 20)).commit();
        }
        EXPECT_FALSE(page->strokeInProgress());
        EXPECT_EQ(page->strokes().size(), 1) << "nothing committed after a pinch";
    }

    // A cancelled touch keeps nothing of its stroke; the committed ones stay.
    touch.press(0, at(60, 200)).commit();
    touch.move(0, at(160, 200)).commit();
    ASSERT_TRUE(page->strokeInProgress());
    QTouchEvent cancel(QEvent::TouchCancel, screen);
    // sendEvent delivers the event before it returns, so the state can be checked at once.
    QCoreApplication::sendEvent(canvas, &cancel);
    EXPECT_FALSE(page->strokeInProgress());
    touch.release(0, at(160, 200)).commit();  // the system's own record of the finger ends too
    EXPECT_EQ(page->strokes().size(), 1);

    // Drawing goes on as before afterwards.
    touch.press(0, at(50, 250)).commit();
    touch.move(0, at(200, 250)).commit();
    touch.release(0, at(200, 250)).commit();
    EXPECT_EQ(page->strokes().size(), 2);
}

TEST_F(PagesTest, AFailedEncodingKeepsTheStrokesAndLeavingAsksFirst) {
    PictureDrawPage* page = openDraw(pngOf(400, 300, Qt::white));
    drawLine(page->canvas(), QPoint(50, 50), QPoint(200, 120));
    ASSERT_TRUE(page->isDirty());
    // Empty bytes stand for a failed encoding. The setter is static and so reaches every page; the
    // stub must stay until save() has finished and be removed before another page saves.
    PictureDrawPage::setEncoderForTests([](const QImage&) { return QByteArray(); });
    waitTask(page->save());
    PictureDrawPage::setEncoderForTests({});
    EXPECT_FALSE(page->isPopped());
    EXPECT_EQ(page->strokes().size(), 1);
    EXPECT_FALSE(page->isSaving());
    ASSERT_TRUE(waitUntil([&] { return snacks->isShowing(); }));
    EXPECT_EQ(snacks->text(), "PNG encoding failed");

    // The scripted answer refuses to leave, so the first request keeps the page open. The second
    // finds no strokes and must not ask, hence one recorded request in all.
    scriptedConfirmations().nextAnswers = {false};
    page->requestBack();
    processEventsFor(std::chrono::milliseconds(20));
    EXPECT_FALSE(page->isPopped());
    page->clearStrokes();
    page->requestBack();
    EXPECT_TRUE(page->isPopped()) << "nothing to lose after Clear";
    EXPECT_EQ(scriptedConfirmations().requests.size(), 1);

    PictureDrawPage* broken = openDraw(QByteArray("not a picture"));
    EXPECT_TRUE(broken->decodeError());
    EXPECT_FALSE(broken->findChild<QPushButton*>("okButton")->isEnabled());
}

// A PNG whose header says `width` x `height` and that holds the pixels of a 1 x 1 picture: its
// size is read from it, and nothing more could be decoded.
QByteArray pngHeaderOf(quint32 width, quint32 height) {
    QByteArray bytes = pngOf(1, 1);
    // Writes the value with its highest byte first, as PNG requires: 20000 is 0x4E20 and becomes
    // 00 00 4E 20.
    auto put = [&](int at, quint32 value) {
        for (int i = 0; i < 4; ++i) bytes[at + i] = char(value >> (24 - 8 * i));
    };
    // The 8-byte signature, 4-byte length and 4-byte type come first, so the width starts at byte
    // 16 and the height at byte 20.
    put(16, width);
    put(20, height);
    quint32 crc = 0xFFFFFFFF;  // of the chunk's type and data, bytes 12 to 28
    for (int i = 12; i < 29; ++i) {
        crc ^= quint8(bytes[i]);
        // 0 - (crc & 1) is all ones when the low bit is set and zero otherwise, so the polynomial
        // is mixed in only for a set bit, without a branch.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
    }
    // The checksum covers width and height, so it must be computed after both are written; with
    // the old one a decoder could reject the header before looking at the size.
    put(29, ~crc);
    return bytes;
}

TEST_F(PagesTest, ALargePhotoIsDrawnOnAndAPictureThatIsNotSaysWhyInTheUsersLanguage) {
    struct Case {
        const char* what;
        QByteArray bytes;
        bool french;
        QString shown;  // the body's text; empty when the picture is decoded
    };
    // 6000 x 6000 is 144 MB decoded, over the toolkit's own limit of 128 MB.
    const std::vector<Case> cases = {
        {"a 36-megapixel photo", pngOf(6000, 6000, Qt::white), false, {}},
        {"a picture of 400 megapixels", pngHeaderOf(20000, 20000), false,
         "This picture is too large to draw on (20000 × 20000 pixels)."},
        {"a picture of 400 megapixels, in French", pngHeaderOf(20000, 20000), true,
         "Cette image est trop grande pour dessiner dessus (20000 × 20000 pixels)."},
        {"bytes that are no picture", QByteArray("not a picture"), false, "This picture cannot be read.\n"},
        {"bytes that are no picture, in French", QByteArray("not a picture"), true,
         "Cette image ne peut pas être lue.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The language is installed before the page opens, so that the error text is made in it.
        AppLocalizations::install(
            window.get(), c.french ? std::shared_ptr<const AppLocalizations>(std::make_shared<AppLocalizationsFr>())
                                   : std::make_shared<AppLocalizationsEn>());
        PictureDrawPage* page = openDraw(c.bytes);
        auto* text = page->findChild<QLabel*>("decodeError");
        if (c.shown.isEmpty()) {
            EXPECT_TRUE(page->isDecoded());
            EXPECT_EQ(page->picture().size(), QSize(6000, 6000));
            EXPECT_FALSE(text);
        } else {
            ASSERT_TRUE(text);
            // The decoder's own words, when it has any, follow on the next line.
            EXPECT_TRUE(text->text().startsWith(c.shown)) << text->text().toStdString();
            EXPECT_FALSE(page->findChild<QPushButton*>("okButton")->isEnabled());
        }
        // Nothing was drawn, so the page closes without asking. It must be gone before the next
        // case, because openDraw takes the last page as soon as the list has one.
        page->requestBack();
        EXPECT_TRUE(waitUntil([&] { return page->isPopped(); }));
    }
    AppLocalizations::install(window.get(), std::make_shared<AppLocalizationsEn>());
}

TEST_F(PagesTest, WithoutACameraThePageSaysSoAndCloses) {
    // The preference and the empty camera list must be in place before the page is constructed.
    Preferences::setString("camera_aspect_ratio", "r4x3");
    cameras().clear();
    auto result = std::make_shared<std::optional<std::optional<QByteArray>>>();
    auto* page = new CameraPage(window.get());
    page->setParent(nullptr);
    spawn([](QWidget* w, CameraPage* page, auto out) -> Task<void> {
        // Closing without a photo still fills the outer optional, with an empty inner one, so
        // has_value() tells a closed page from an open one.
        const QVariant value = co_await pushRoute(w, page);
        *out = value.typeId() == QMetaType::QByteArray ? std::optional(value.toByteArray()) : std::nullopt;
    }(window.get(), page, result));
    ASSERT_TRUE(waitUntil([&] { return !pages.isEmpty(); }));
    EXPECT_EQ(page->statusText(), "No camera is available on this computer.");
    EXPECT_FALSE(page->shutter()->isEnabled());
    EXPECT_EQ(page->aspectRatio(), PhotoAspectRatio::r4x3);
    QStringList items;
    // Each entry becomes one string, so a single comparison checks order, text, enabled state and
    // tick: a disabled entry ends in "(off)", the ticked one in "*".
    for (const CameraPage::MenuItem& item : page->menuItems())
        items << item.text + (item.enabled ? "" : " (off)") + (item.ticked ? " *" : "");
    EXPECT_EQ(items, QStringList({"Flash off (off)", "Flash auto (off)", "Flash on (off)", "Torch (off)",
                                  "Aspect ratio 16:9", "Aspect ratio 4:3 *", "Aspect ratio 1:1"}));
    page->setAspectRatio(PhotoAspectRatio::r1x1);
    EXPECT_EQ(Preferences::getString("camera_aspect_ratio"), std::optional<QString>("r1x1"));
    QTest::keyClick(page, Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return result->has_value(); }));
    EXPECT_FALSE(**result);

    // "4:3" is the label, not the stored name "r4x3", so the page falls back to 16:9.
    Preferences::setString("camera_aspect_ratio", "4:3");
    CameraPage other;
    EXPECT_EQ(other.aspectRatio(), PhotoAspectRatio::r16x9);
    other.findChild<QToolButton*>("cameraClose")->click();
    EXPECT_TRUE(other.isPopped());
}

}  // namespace draw_and_camera_pages_test
