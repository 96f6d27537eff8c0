/*
 * Checks the icons drawn from the bundled font and the colours of the theme. The icon tests render
 * glyphs and measure their pixels; most theme tests work on the colour values alone, through
 * contrast ratios and hues. The last one joins the two ways: it builds real buttons, grabs their
 * pictures and compares the painted fill with the theme's colour. No test relies on another having
 * run.
 */
#include "locations/locations_widgets.h"
#include "support/test_support.h"
#include "ui/button_style.h"
#include "ui/confirm_dialog.h"
#include "ui/icons.h"
#include "ui/shell_widgets.h"
#include "ui/theme.h"

#include <QFile>
#include <QImage>
#include <QPushButton>
#include <QSet>
#include <functional>

namespace icons_theme_test {

using namespace gridlark;

namespace {

// Share of the pixels of `image` that are drawn (not transparent).
double inkShare(const QImage& image) {
    // Alpha runs from 0 to 255, so the threshold of 64 leaves out the faint edges of antialiasing.
    // In an image of 24 by 24, 576 pixels, 58 inked ones give a share of about 0.10.
    qsizetype inked = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (qAlpha(image.pixel(x, y)) > 64) ++inked;
    return double(inked) / double(image.width() * image.height());
}

}  // namespace

TEST(Icons, EveryRoleIsDrawnFromTheBundledFontAndLeavesInk) {
    ASSERT_TRUE(QFile::exists(Icons::fontResource()));
    ASSERT_TRUE(Icons::available());
    QSet<char32_t> codePoints;
    // Two roles that must look different: were both drawn as the same fallback glyph, the pictures
    // would be equal.
    const QImage copy = Icons::pixmap(IconRole::copy, 32, Qt::black).toImage();
    const QImage check = Icons::pixmap(IconRole::check, 32, Qt::black).toImage();
    EXPECT_NE(copy, check);
    for (IconRole role : Icons::allRoles()) {
        SCOPED_TRACE(Icons::name(role).toStdString());
        EXPECT_FALSE(codePoints.contains(Icons::codePoint(role))) << "two roles share a glyph";
        codePoints.insert(Icons::codePoint(role));
        const QIcon icon = Icons::icon(role, Qt::black);
        EXPECT_FALSE(icon.isNull());
        const QImage image = icon.pixmap(QSize(24, 24)).toImage();
        // For an image of 24 by 24 the bounds below mean at least 12 and at most 547 inked pixels
        // out of 576.
        const double ink = inkShare(image);
        // A glyph that is missing draws nothing; a square box would ink the whole frame.
        EXPECT_GT(ink, 0.02);
        EXPECT_LT(ink, 0.95);
        // The outline may pass the 24-unit square by half a unit on each side, from -0.5 to 24.5,
        // which leaves room for curves that touch the edge.
        const QRectF bounds = Icons::path(role, 24).boundingRect();
        EXPECT_TRUE(QRectF(-0.5, -0.5, 25, 25).contains(bounds)) << "outside its square";
    }
}

TEST(Icons, TheIconColourFollowsThePaletteOrTheGivenColourAndFadesWhenDisabled) {
    const QImage given = Icons::icon(IconRole::check, theme::successColor()).pixmap(QSize(32, 32)).toImage();
    const QImage disabled =
        Icons::icon(IconRole::check, theme::successColor()).pixmap(QSize(32, 32), QIcon::Disabled).toImage();
    bool sawGiven = false;
    int strongest = 0;
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
            const QColor c = given.pixelColor(x, y);
            // Only fully opaque pixels can carry the exact colour, as the edges are partly
            // transparent; one match is enough.
            if (c.alpha() == 255 && c.rgb() == theme::successColor().rgb()) sawGiven = true;
            // Keeps the highest alpha of the disabled icon, so that even its most solid pixel has
            // to be faded, not just its edges.
            strongest = std::max(strongest, disabled.pixelColor(x, y).alpha());
        }
    }
    EXPECT_TRUE(sawGiven);
    EXPECT_LT(strongest, 200);
}

TEST(Theme, StateColoursReadOnEveryLightBackgroundAndWhiteReadsOnTheirFills) {
    struct Pair {
        const char* name;
        QColor foreground;
        QColor background;
    };
    // Ends up with 36 pairs: 7 text colours on 4 backgrounds make 28, then come 4 fills and 4
    // tints.
    QList<Pair> pairs;
    const std::pair<const char*, QColor> texts[] = {
        {"success", theme::successColor()},      {"warning", theme::warningColor()}, {"failure", theme::failureColor()},
        {"error text", theme::errorTextColor()}, {"muted", theme::mutedTextColor()}, {"heading", theme::headingColor()},
        {"top text", theme::topTextColor()},
    };
    const QColor backgrounds[] = {theme::lightestBackgroundColor(), theme::dialogBackgroundColor(),
                                  theme::topBackgroundColor(), theme::darkestLightBackgroundColor()};
    for (const auto& [name, colour] : texts)
        for (const QColor& background : backgrounds) pairs.append({name, colour, background});
    const std::pair<const char*, QColor> fills[] = {
        {"success fill", theme::successBackgroundColor()},
        {"failure fill", theme::failureBackgroundColor()},
        {"plain fill", theme::plainBackgroundColor()},
        {"destructive", theme::destructiveColor()},
    };
    // Here the listed colour is the background and onStateColor() is the text, the reverse of the
    // pairs above.
    for (const auto& [name, colour] : fills) pairs.append({name, theme::onStateColor(), colour});
    // A tint is paired only with the text colours named here, not with the whole list.
    pairs.append({"warning on its tint", theme::warningColor(), theme::warningTintColor()});
    pairs.append({"success on its tint", theme::successColor(), theme::successTintColor()});
    pairs.append({"failure on its tint", theme::failureColor(), theme::failureTintColor()});
    pairs.append({"muted on its tints", theme::mutedTextColor(), theme::warningTintColor()});
    for (const Pair& p : pairs) {
        SCOPED_TRACE(std::string(p.name) + " on " + p.background.name().toStdString());
        EXPECT_GE(theme::contrastRatio(p.foreground, p.background), theme::kMinimumTextContrast);
    }
}

TEST(Theme, StateColoursKeepTheirHues) {
    // Amber, green and red stay recognisable once darkened.
    struct Hue {
        const char* name;
        QColor colour;
        int low;
        int high;
    };
    // Hues are degrees on the colour circle. The red range starts at 0, so a red leaning to
    // violet, at 355, fails; so does a grey, whose hue Qt gives as -1.
    const Hue hues[] = {
        {"warning", theme::warningColor(), 30, 45},
        {"success", theme::successColor(), 100, 140},
        {"success fill", theme::successBackgroundColor(), 100, 140},
        {"failure", theme::failureColor(), 0, 10},
        {"failure fill", theme::failureBackgroundColor(), 0, 10},
    };
    for (const Hue& h : hues) {
        SCOPED_TRACE(h.name);
        EXPECT_GE(h.colour.hue(), h.low);
        EXPECT_LE(h.colour.hue(), h.high);
        // Saturation goes up to 255, so a washed-out colour fails even when its hue is in range.
        EXPECT_GT(h.colour.saturation(), 150);
    }
}

TEST(Theme, ContrastRatioMatchesKnownPairs) {
    struct Case {
        QColor a;
        QColor b;
        double expected;
    };
    // The ratio is (lighter + 0.05) / (darker + 0.05) on relative luminance: white on black gives
    // 1.05 / 0.05 = 21, and a colour on itself gives 1.
    const Case cases[] = {
        {Qt::black, Qt::white, 21.0},
        {Qt::white, Qt::white, 1.0},
        {QColor(0x77, 0x77, 0x77), Qt::white, 4.48},
        {QColor(0xFF, 0xA0, 0x00), QColor(0xEE, 0xEE, 0xEE), 1.76},
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(theme::contrastRatio(c.a, c.b), c.expected, 0.01);
        // Swapping the colours must not change the ratio, so callers need not know which one is
        // lighter.
        EXPECT_NEAR(theme::contrastRatio(c.b, c.a), c.expected, 0.01);
    }
}

// Every filled button of the application comes from one style: the fill its helper paints is one
// of the theme's filled colours, and white text reads on it at 4.5:1 or more, as on the shades
// it takes under the pointer and while pressed. The app bar keeps its own orange.
TEST(Theme, FilledButtonsShareOneStyleAndTheirWhiteTextReads) {
    EXPECT_EQ(theme::appbarColor(), QColor::fromRgba(0xFFF57C00));
    // hueF() runs from 0 to 1, so 0.01 allows a drift of 3.6 degrees.
    EXPECT_NEAR(theme::filledButtonColor().hueF(), theme::appbarColor().hueF(), 0.01)
        << "the app bar's orange, darkened";
    const QColor fills[] = {theme::filledButtonColor(), theme::secondaryFilledButtonColor(), theme::destructiveColor()};
    for (const QColor& fill : fills) {
        SCOPED_TRACE(fill.name().toStdString());
        // darker(112) divides the HSV value by 1.12 and darker(130) by 1.3: a value of 200 becomes
        // about 179 and 154.
        for (const QColor& shade : {fill, fill.darker(112), fill.darker(130)})
            EXPECT_GE(theme::contrastRatio(theme::onStateColor(), shade), theme::kMinimumTextContrast);
    }

    struct Maker {
        const char* name;
        // The widget passed in becomes the button's parent and owns it, so nothing here deletes
        // the button.
        std::function<QPushButton*(QWidget*)> make;
        QColor expected;
    };
    const Maker makers[] = {
        {"filled",
         [](QWidget* parent) {
             auto* b = new QPushButton(QStringLiteral("Save"), parent);
             b->setStyleSheet(theme::filledButtonStyle());
             return b;
         },
         theme::filledButtonColor()},
        {"pill of a page's action bar",
         [](QWidget* parent) { return pillButton(parent, QStringLiteral("Save & select"), "pill"); },
         theme::filledButtonColor()},
        {"destructive confirmation",
         [](QWidget* parent) {
             auto* b = new QPushButton(QStringLiteral("Delete"), parent);
             styleAsDestructive(b);
             return b;
         },
         theme::destructiveColor()},
        {"destructive main button",
         [](QWidget* parent) {
             auto* b = new BusyButton(QStringLiteral("Delete"), parent);
             b->setDestructive();
             return static_cast<QPushButton*>(b);
         },
         theme::destructiveColor()},
    };
    for (const Maker& maker : makers) {
        SCOPED_TRACE(maker.name);
        QWidget holder;
        QPushButton* button = maker.make(&holder);
        // Takes the larger of the size hint and 120 by 36 in each direction, so a short label
        // still leaves bare fill at the sampled pixel.
        button->resize(button->sizeHint().expandedTo(QSize(120, 36)));
        holder.resize(200, 60);
        holder.show();
        const QImage image = button->grab().toImage();
        // Inside the rounded corners and beside the text: the fill itself.
        const QColor painted = image.pixelColor(6, image.height() / 2);
        // Compared through rgb() because == on QColor also tells apart equal colours stored in
        // different specs, such as HSV and RGB.
        EXPECT_EQ(painted.rgb(), maker.expected.rgb()) << painted.name().toStdString();
        EXPECT_GE(theme::contrastRatio(theme::onStateColor(), painted), theme::kMinimumTextContrast);
    }
}

}  // namespace icons_theme_test
