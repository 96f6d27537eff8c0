/*
 * Draws icons as vector outlines taken from the bundled font. GlyphBook loads the outlines on
 * first use and shares them with the icon engine, the pixmaps and the paths handed to widgets. The
 * engine picks a colour for the icon's mode, then paints directly or through the global pixmap
 * cache. The role's numeric value indexes both the role table and the outlines, so their order
 * must match the enum.
 */
#include "ui/icons.h"

#include <QFile>
#include <QGuiApplication>
#include <QIconEngine>
#include <QPainter>
#include <QPalette>
#include <QPixmapCache>
#include <QRawFont>
#include <QScreen>
#include <QTransform>
#include <array>
#include <optional>

namespace gridlark {

namespace {

struct RoleEntry {
    char32_t codePoint;
    const char* name;
};

// Expanded from the same list as IconRole, so entry i describes the role with value i; adding or
// moving a role in the list keeps them in step.
constexpr RoleEntry kRoles[] = {
#define GRIDLARK_ICON_ENTRY(role, codePoint, name) {codePoint, name},
    GRIDLARK_ICON_ROLES(GRIDLARK_ICON_ENTRY)
#undef GRIDLARK_ICON_ENTRY
};
constexpr std::size_t kRoleCount = std::size(kRoles);

// The glyph outlines, read once from the bundled font at a reference size and scaled into the
// unit square; painting an icon then only scales a path.
class GlyphBook {
public:
    // Built on the first call and kept until exit, so a font that failed to load is not tried
    // again.
    static const GlyphBook& instance() {
        static const GlyphBook book;
        return book;
    }

    bool complete() const { return complete_; }
    const QPainterPath& unitPath(IconRole role) const { return paths_[static_cast<std::size_t>(role)]; }

private:
    static constexpr qreal kReferencePixels = 96;

    GlyphBook() {
        QFile file(Icons::fontResource());
        // Leaving early keeps complete_ false and the paths empty; painting then draws nothing.
        if (!file.open(QIODevice::ReadOnly)) return;
        const QRawFont font(file.readAll(), kReferencePixels);
        if (!font.isValid()) return;
        complete_ = true;
        for (std::size_t i = 0; i < kRoleCount; ++i) {
            const char32_t cp = kRoles[i].codePoint;
            const QList<quint32> glyphs = font.glyphIndexesForString(QString::fromUcs4(&cp, 1));
            // Glyph index 0 is the font's "missing glyph". Such a role keeps an empty path while
            // the loop goes on, so one gap does not cost the other icons.
            if (glyphs.size() != 1 || glyphs.front() == 0) {
                complete_ = false;
                continue;
            }
            // The icons are drawn on a square em box that sits on the baseline.
            QPainterPath path = font.pathForGlyph(glyphs.front());
            // QTransform applies the last call to a point first: the outline moves down by the
            // ascent, then shrinks. With an ascent of 96, a point at y = -96 (above the baseline)
            // lands on 0 and the baseline lands on 1.
            QTransform toUnit;
            toUnit.scale(1.0 / kReferencePixels, 1.0 / kReferencePixels);
            toUnit.translate(0, font.ascent());
            paths_[i] = toUnit.map(path);
            if (paths_[i].isEmpty()) complete_ = false;
        }
    }

    std::array<QPainterPath, kRoleCount> paths_;
    bool complete_ = false;
};

void paintGlyph(QPainter* painter, const QRectF& rect, IconRole role, const QColor& color) {
    const QPainterPath& unit = GlyphBook::instance().unitPath(role);
    if (unit.isEmpty()) return;
    // The largest centred square keeps the icon's proportions: in a 40 by 24 rectangle the side is
    // 24 and the left margin 8.
    const qreal side = std::min(rect.width(), rect.height());
    QTransform place;
    place.translate(rect.x() + (rect.width() - side) / 2, rect.y() + (rect.height() - side) / 2);
    place.scale(side, side);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(Qt::NoPen);
    painter->setBrush(color);
    painter->drawPath(place.map(unit));
    painter->restore();
}

// Holds just a role and an optional fixed colour; without one, the colour comes from the
// application palette at each paint, so an existing icon follows a palette change.
class FontIconEngine : public QIconEngine {
public:
    FontIconEngine(IconRole role, std::optional<QColor> color) : role_(role), color_(color) {}

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State) override {
        paintGlyph(painter, rect, role_, colorFor(mode));
    }

    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        return scaledPixmap(size, mode, state, 1.0);
    }

    QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State, qreal scale) override {
        const QColor color = colorFor(mode);
        const QSize device = (QSizeF(size) * scale).toSize();
        // The key holds what decides the pixels: role, device size and colour with its alpha. Size
        // 24 at scale 2 and size 48 at scale 1 therefore share one entry, and a faded icon gets
        // its own.
        const QString key = QStringLiteral("gridlark-icon-%1-%2x%3-%4")
                                .arg(static_cast<int>(role_))
                                .arg(device.width())
                                .arg(device.height())
                                .arg(color.rgba(), 0, 16);
        QPixmap pm;
        if (!QPixmapCache::find(key, &pm)) {
            pm = QPixmap(device);
            pm.fill(Qt::transparent);
            QPainter p(&pm);
            paintGlyph(&p, QRectF(QPointF(0, 0), QSizeF(device)), role_, color);
            // The painter must let go of the pixmap before it is cached and copied.
            p.end();
            QPixmapCache::insert(key, pm);
        }
        // Set after the cache lookup because the ratio is not in the key; the change detaches this
        // copy and leaves the cached one alone.
        pm.setDevicePixelRatio(scale);
        return pm;
    }

    QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override { return size; }
    QIconEngine* clone() const override { return new FontIconEngine(role_, color_); }
    QString key() const override { return QStringLiteral("gridlark-font-icon"); }
    QString iconName() override { return Icons::name(role_); }
    bool isNull() override { return GlyphBook::instance().unitPath(role_).isEmpty(); }

private:
    QColor colorFor(QIcon::Mode mode) const {
        const QPalette palette = QGuiApplication::palette();
        // A fixed colour ignores selection and hover; only the disabled mode alters it, to 38%
        // opacity.
        if (color_) {
            if (mode != QIcon::Disabled) return *color_;
            QColor faded = *color_;
            faded.setAlphaF(0.38f);
            return faded;
        }
        switch (mode) {
        case QIcon::Disabled: return palette.color(QPalette::Disabled, QPalette::WindowText);
        case QIcon::Selected: return palette.color(QPalette::Active, QPalette::HighlightedText);
        case QIcon::Normal:
        case QIcon::Active: break;
        }
        return palette.color(QPalette::Active, QPalette::WindowText);
    }

    IconRole role_;
    std::optional<QColor> color_;
};

}  // namespace

QString Icons::fontResource() { return QStringLiteral(":/gridlark/icons/MaterialIcons-Regular.ttf"); }

bool Icons::available() { return GlyphBook::instance().complete(); }

QIcon Icons::icon(IconRole role) { return QIcon(new FontIconEngine(role, std::nullopt)); }

QIcon Icons::icon(IconRole role, const QColor& color) { return QIcon(new FontIconEngine(role, color)); }

// Size 18 on a screen of ratio 2 gives 36 by 36 device pixels that still take up 18 logical ones.
// Without a screen the ratio is 1.
QPixmap Icons::pixmap(IconRole role, int size, const QColor& color) {
    const QScreen* screen = QGuiApplication::primaryScreen();
    const qreal ratio = screen ? screen->devicePixelRatio() : 1.0;
    FontIconEngine engine(role, color);
    return engine.scaledPixmap(QSize(size, size), QIcon::Normal, QIcon::Off, ratio);
}

QPainterPath Icons::path(IconRole role, qreal size) {
    QTransform scale;
    scale.scale(size, size);
    return scale.map(GlyphBook::instance().unitPath(role));
}

QString Icons::name(IconRole role) { return QString::fromLatin1(kRoles[static_cast<std::size_t>(role)].name); }

char32_t Icons::codePoint(IconRole role) { return kRoles[static_cast<std::size_t>(role)].codePoint; }

// Relies on the enum's values running from 0 without gaps, which holds as long as the list assigns
// none explicitly.
QList<IconRole> Icons::allRoles() {
    QList<IconRole> roles;
    roles.reserve(static_cast<qsizetype>(kRoleCount));
    for (std::size_t i = 0; i < kRoleCount; ++i) roles.append(static_cast<IconRole>(i));
    return roles;
}

}  // namespace gridlark
