/*
 * Drives the image widget with a scripted picture loader, so that what it shows, what it keeps as
 * its state and what it asks for can be compared exactly. The loader records each call before
 * answering: small red bytes for a thumbnail, larger blue ones for the full picture, or nothing.
 * Tests build a widget under the fixture's window, wait until loading is over, then read its state
 * and that record. Taps are judged by the viewer's last shown state, which is shared between tests
 * and must be emptied before each click.
 */
#include "forms/custom_file_widget.h"
#include "forms/custom_image_form_field.h"
#include "forms/forms_support.h"
#include "forms_fixture_link.h"
#include "forms/view_image_widget.h"
#include "support/pictures.h"

#include <QBuffer>
#include <QImage>
#include <QTest>

namespace view_image_widget_test {

using namespace gridlark;
using namespace gridlark::test;

namespace {}  // namespace

class ViewImageWidgetTest : public FormsFixture {
protected:
    void SetUp() override {
        FormsFixture::SetUp();
        // "m1" has a thumbnail and a full picture; anything else cannot be loaded.
        setStoredFileLoader([this](std::shared_ptr<FrontStore>, QString value, bool,
                                   bool thumbnail) -> Task<std::optional<QByteArray>> {
            // Recorded before the value is looked at, so a load that yields nothing still counts
            // as a request.
            requests.append({value, thumbnail});
            if (value != QLatin1String("m1")) co_return std::nullopt;
            co_return thumbnail ? pngOf(8, 8, Qt::red, QImage::Format_ARGB32)
                                : pngOf(64, 64, Qt::blue, QImage::Format_ARGB32);
        });
    }
    void TearDown() override {
        // The loader holds `this`, so it is taken out before the fixture is torn down; left
        // installed, it would point at a test object that no longer exists.
        setStoredFileLoader({});
        FormsFixture::TearDown();
    }
    // The value asked for, and true for a thumbnail or false for the full picture, in call order.
    QList<QPair<QString, bool>> requests;
};

TEST_F(ViewImageWidgetTest, ThumbnailLoadsTheSmallPictureAndATapOpensTheWholeOne) {
    struct Case {
        const char* name;
        std::optional<QString> value;
        QString shown;  // once loaded
        // Differs from `value` when loading fails: "gone" goes in and no value is kept, while an
        // empty string stays an empty string and is not turned into "no value".
        std::optional<QString> keptValue;
        QList<QPair<QString, bool>> loads;
    };
    const std::vector<Case> cases = {
        {"a stored picture",
         QStringLiteral("m1"),
         QStringLiteral("picture"),
         QStringLiteral("m1"),
         {{QStringLiteral("m1"), true}}},
        {"a picture the store cannot give: the placeholder",
         QStringLiteral("gone"),
         QStringLiteral("picture"),
         std::nullopt,
         {{QStringLiteral("gone"), true}}},
        {"an empty value: an empty box, never loaded", QString(), QStringLiteral("empty"), QString(), {}},
        {"no value at all", std::nullopt, QStringLiteral("empty"), std::nullopt, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        requests.clear();
        ViewImageWidget widget(front, 100, CustomFileState(false, c.value, std::nullopt), true, window.get());
        widget.show();
        ASSERT_TRUE(waitUntil([&] { return widget.shown() != QLatin1String("loading"); }));
        // The event loop runs a little longer so that a second, late load would be in `requests`
        // before the exact comparison below.
        processEventsFor(std::chrono::milliseconds(10));
        EXPECT_EQ(widget.shown(), c.shown);
        EXPECT_EQ(widget.imageState().value, c.keptValue);
        EXPECT_FALSE(widget.imageState().modified);
        EXPECT_EQ(requests, c.loads);
        EXPECT_EQ(widget.height(), 100);
        if (c.keptValue == QStringLiteral("m1")) {
            EXPECT_EQ(widget.imageState().bytes, pngOf(8, 8, Qt::red, QImage::Format_ARGB32));
        }
        // The std::string makes this compare the text; two const char* would compare addresses.
        if (c.name == std::string("a picture the store cannot give: the placeholder")) {
            EXPECT_EQ(widget.imageState().bytes, imageNotFoundBytes());
        }
    }

    // A tap opens the viewer on the full picture, not on the thumbnail.
    requests.clear();
    ViewImageWidget widget(front, 100, CustomFileState(false, QStringLiteral("m1"), std::nullopt), true, window.get());
    widget.show();
    ASSERT_TRUE(waitUntil([&] { return widget.shown() == QLatin1String("picture"); }));
    CustomFileViewerState::lastShown() = {};
    QTest::mouseClick(&widget, Qt::LeftButton, {}, QPoint(4, 50));
    ASSERT_TRUE(waitUntil([&] { return !CustomFileViewerState::lastShown().kind.isEmpty(); }));
    EXPECT_EQ(CustomFileViewerState::lastShown().kind, QStringLiteral("image"));
    // The widget's own thumbnail load is in the list too, as ("m1", true), so the full load is
    // looked for rather than expected alone.
    EXPECT_TRUE(requests.contains(qMakePair(QStringLiteral("m1"), false)));

    // A new value from the owner starts again; the same value keeps what is shown.
    widget.setState(CustomFileState(false, QStringLiteral("m1"), std::nullopt));
    // Read without running the event loop: the change to "loading" for "gone" happens inside
    // setState itself, before the loader can answer.
    EXPECT_EQ(widget.shown(), QStringLiteral("picture"));
    widget.setState(CustomFileState(false, QStringLiteral("gone"), std::nullopt));
    EXPECT_EQ(widget.shown(), QStringLiteral("loading"));
}

TEST_F(ViewImageWidgetTest, DisabledThumbnailIgnoresTaps) {
    ViewImageWidget widget(front, 80, CustomFileState(false, QStringLiteral("m1"), std::nullopt), false, window.get());
    widget.show();
    ASSERT_TRUE(waitUntil([&] { return widget.shown() == QLatin1String("picture"); }));
    CustomFileViewerState::lastShown() = {};
    requests.clear();
    QTest::mouseClick(&widget, Qt::LeftButton, {}, QPoint(4, 40));
    // Nothing happening cannot be waited for, so the click gets 150 ms in which a viewer or a full
    // load would have appeared.
    processEventsFor(std::chrono::milliseconds(150));
    EXPECT_TRUE(CustomFileViewerState::lastShown().kind.isEmpty());
    EXPECT_TRUE(requests.isEmpty());
}

}  // namespace view_image_widget_test
