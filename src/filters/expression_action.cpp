/*
 * Turns a piece of text into an icon by painting it when a size is asked for. The QIcon owns the
 * engine, and the pixmap route ends in the same paint method as direct painting, so both give the
 * same picture.
 */
#include "filters/expression_action.h"

#include <QFont>
#include <QGuiApplication>
#include <QIconEngine>
#include <QPainter>
#include <QPalette>
#include <QPixmap>

namespace gridlark {

namespace {

class GlyphIconEngine : public QIconEngine {
public:
    explicit GlyphIconEngine(QString glyph) : glyph_(std::move(glyph)) {}

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State) override {
        painter->save();
        QFont font = painter->font();
        // Three quarters of the height: 24 gives 18. A height of 1 would round down to 0, which
        // QFont does not accept.
        font.setPixelSize(qMax(1, rect.height() * 3 / 4));
        font.setBold(true);
        painter->setFont(font);
        const QPalette palette = QGuiApplication::palette();
        painter->setPen(
            palette.color(mode == QIcon::Disabled ? QPalette::Disabled : QPalette::Active, QPalette::WindowText));
        painter->drawText(rect, Qt::AlignCenter, glyph_);
        painter->restore();
    }

    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        QPixmap pm(size);
        // A new QPixmap holds undefined pixels, and paint draws nothing but the text.
        pm.fill(Qt::transparent);
        QPainter p(&pm);
        paint(&p, QRect(QPoint(0, 0), size), mode, state);
        return pm;
    }

    QIconEngine* clone() const override { return new GlyphIconEngine(glyph_); }
    QString key() const override { return QStringLiteral("gridlark-glyph"); }

private:
    QString glyph_;
};

}  // namespace

QIcon glyphIcon(const QString& glyph) { return QIcon(new GlyphIconEngine(glyph)); }

}  // namespace gridlark
