#include "locations/camera_page.h"
#include "locations/picture_draw_page.h"
#include "locations_fixture.h"
#include "platform/preferences.h"

#include <QBuffer>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <gtest/gtest.h>

using namespace gridlark;
using namespace gridlark::test;

namespace {

QByteArray whitePng(int width, int height) {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::white);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

class PagesTest : public LocationsFixture {
protected:
    PictureDrawPage* openDraw(QByteArray bytes) {
        drawResult = std::make_shared<std::optional<std::optional<QByteArray>>>();
        spawn([](QWidget* w, QByteArray bytes, auto out) -> Task<void> {
            std::optional<QByteArray> png = co_await PictureDrawPage::show(w, bytes, "Photo");
            *out = png;
        }(window.get(), std::move(bytes), drawResult));
        EXPECT_TRUE(waitUntil([&] { return !pages.isEmpty(); }));
        auto* page = qobject_cast<PictureDrawPage*>(pages.last().data());
        EXPECT_TRUE(waitUntil([&] { return page->isDecoded() || page->decodeError(); }));
        processEventsFor(std::chrono::milliseconds(20));
        return page;
    }
    void drawLine(QWidget* canvas, QPoint from, QPoint to, int steps = 4) {
        QTest::mousePress(canvas, Qt::LeftButton, {}, from);
        for (int i = 1; i <= steps; ++i) QTest::mouseMove(canvas, from + (to - from) * i / steps);
        QTest::mouseRelease(canvas, Qt::LeftButton, {}, to);
    }
    std::shared_ptr<std::optional<std::optional<QByteArray>>> drawResult;
};

}  // namespace

TEST_F(PagesTest, StrokesLiveInPicturePixelsAndAreBurntAtThePictureSize) {
    PictureDrawPage* page = openDraw(whitePng(1000, 500));
    QWidget* canvas = page->canvas();
    auto* ok = page->findChild<QPushButton*>("okButton");
    EXPECT_FALSE(ok->isEnabled());

    // A click that does not move past the mouse threshold leaves nothing.
    QTest::mousePress(canvas, Qt::LeftButton, {}, QPoint(100, 100));
    QTest::mouseMove(canvas, QPoint(101, 100));
    QTest::mouseRelease(canvas, Qt::LeftButton, {}, QPoint(101, 100));
    EXPECT_FALSE(page->isDirty());

    page->setPenWidth(PictureDrawPage::penWidths()[2]);  // thick: 18 pixels on 1000
    const PictureDrawPage::Fit fit = page->currentFit();
    const QPoint from = (fit.offset + QPointF(100, 250) * fit.scale).toPoint();
    const QPoint to = (fit.offset + QPointF(900, 250) * fit.scale).toPoint();
    drawLine(canvas, from, to);
    ASSERT_EQ(page->strokes().size(), 1);
    EXPECT_DOUBLE_EQ(page->strokes()[0].width, 18);
    EXPECT_NEAR(page->strokes()[0].points.first().x(), 100, 2 / fit.scale) << "the stroke starts where the button went down";
    EXPECT_TRUE(ok->isEnabled());

    // Zoomed in three times, a stroke lands on the same picture pixels.
    QTest::mouseDClick(canvas, Qt::LeftButton, {}, from);
    page->finishZoomAnimation();
    const QPointF zoomedFrom = page->viewTransform().map(fit.offset + QPointF(100, 100) * fit.scale);
    drawLine(canvas, zoomedFrom.toPoint(), (zoomedFrom + QPointF(60, 0)).toPoint());
    ASSERT_EQ(page->strokes().size(), 2);
    EXPECT_NEAR(page->strokes()[1].points.first().x(), 100, 2 / fit.scale);
    EXPECT_NEAR(page->strokes()[1].points.first().y(), 100, 2 / fit.scale);
    page->undo();

    ok->click();
    ASSERT_TRUE(waitUntil([&] { return drawResult->has_value(); }));
    ASSERT_TRUE(**drawResult);
    const QImage saved = QImage::fromData(***drawResult);
    EXPECT_EQ(saved.size(), QSize(1000, 500));
    // 18 pixels wide around y = 250: dark at 242 and 258, white at 238 and 262.
    for (int y : {242, 250, 258}) EXPECT_LT(qGreen(saved.pixel(500, y)), 100) << y;
    for (int y : {238, 262}) EXPECT_GT(qGreen(saved.pixel(500, y)), 200) << y;
}

TEST_F(PagesTest, AFailedEncodingKeepsTheStrokesAndLeavingAsksFirst) {
    PictureDrawPage* page = openDraw(whitePng(400, 300));
    drawLine(page->canvas(), QPoint(50, 50), QPoint(200, 120));
    ASSERT_TRUE(page->isDirty());
    PictureDrawPage::setEncoderForTests([](const QImage&) { return QByteArray(); });
    waitTask(page->save());
    PictureDrawPage::setEncoderForTests({});
    EXPECT_FALSE(page->isPopped());
    EXPECT_EQ(page->strokes().size(), 1);
    EXPECT_FALSE(page->isSaving());
    ASSERT_TRUE(waitUntil([&] { return snacks->isShowing(); }));
    EXPECT_EQ(snacks->text(), "PNG encoding failed");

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

TEST_F(PagesTest, WithoutACameraThePageSaysSoAndCloses) {
    Preferences::setString("camera_aspect_ratio", "r4x3");
    cameras().clear();
    auto result = std::make_shared<std::optional<std::optional<QByteArray>>>();
    auto* page = new CameraPage(window.get());
    page->setParent(nullptr);
    spawn([](QWidget* w, CameraPage* page, auto out) -> Task<void> {
        const QVariant value = co_await pushRoute(w, page);
        *out = value.typeId() == QMetaType::QByteArray ? std::optional(value.toByteArray()) : std::nullopt;
    }(window.get(), page, result));
    ASSERT_TRUE(waitUntil([&] { return !pages.isEmpty(); }));
    EXPECT_EQ(page->statusText(), "No camera is available on this computer.");
    EXPECT_FALSE(page->shutter()->isEnabled());
    EXPECT_EQ(page->aspectRatio(), PhotoAspectRatio::r4x3);
    QStringList items;
    for (const CameraPage::MenuItem& item : page->menuItems())
        items << item.text + (item.enabled ? "" : " (off)") + (item.ticked ? " *" : "");
    EXPECT_EQ(items, QStringList({"Flash off (off)", "Flash auto (off)", "Flash on (off)", "Torch (off)",
                                  "Aspect ratio 16:9", "Aspect ratio 4:3 *", "Aspect ratio 1:1"}));
    page->setAspectRatio(PhotoAspectRatio::r1x1);
    EXPECT_EQ(Preferences::getString("camera_aspect_ratio"), std::optional<QString>("r1x1"));
    QTest::keyClick(page, Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return result->has_value(); }));
    EXPECT_FALSE(**result);

    Preferences::setString("camera_aspect_ratio", "4:3");
    CameraPage other;
    EXPECT_EQ(other.aspectRatio(), PhotoAspectRatio::r16x9);
    other.findChild<QToolButton*>("cameraClose")->click();
    EXPECT_TRUE(other.isPopped());
}
