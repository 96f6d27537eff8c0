/*
 * Shows text whose web addresses can be clicked. The text is cut into plain and link spans, which
 * the constructor turns into escaped rich text with numbered links. A click maps the number back
 * to its address and passes it to open, which launches it or shows a notice.
 */
#include "forms/linkified_text.h"

#include "forms/forms_support.h"
#include "l10n/app_localizations.h"
#include "platform/url_launcher.h"

#include <QRegularExpression>
#include <QUrl>

namespace gridlark {

namespace {

const QRegularExpression& linkPattern() {
    static const QRegularExpression pattern(QStringLiteral(R"((?:https?://|www\.)[^\s<>"]+)"),
                                            QRegularExpression::CaseInsensitiveOption);
    return pattern;
}

bool trailingPunctuation(QChar c) {
    static const QString set = QStringLiteral(".,;:!?)]}'\"\u00BB");
    return set.contains(c);
}

}  // namespace

bool LinkifiedText::hasLink(const QString& text) {
    for (const Span& span : spans(text))
        if (span.link) return true;
    return false;
}

// The spans joined in order give back the input exactly, and an empty text gives an empty list.
QList<LinkifiedText::Span> LinkifiedText::spans(const QString& text) {
    QList<Span> out;
    qsizetype start = 0;
    auto it = linkPattern().globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        QString address = match.captured(0);
        while (!address.isEmpty() && trailingPunctuation(address.back())) address.chop(1);
        if (address.isEmpty()) continue;
        const qsizetype begin = match.capturedStart(0);
        if (begin > start) out.append({text.mid(start, begin - start), false});
        out.append({address, true});
        // Continues after the trimmed address, not after the match. A match at 4 of 11 characters
        // ending in ")." gives a 9-character link and start 13, so both marks fall into the next
        // plain span.
        start = begin + address.size();
    }
    if (start < text.size()) out.append({text.mid(start), false});
    return out;
}

LinkifiedText::LinkifiedText(const QString& text, QWidget* parent) : QLabel(parent) {
    setObjectName(QStringLiteral("linkifiedText"));
    setWordWrap(true);
    setTextInteractionFlags(Qt::TextBrowserInteraction);
    // Keeps the label from opening links itself, so that linkActivated fires and the click reaches
    // open.
    setOpenExternalLinks(false);
    const QList<Span> parts = spans(text);
    // Only an empty text has no spans; a text without links has one plain span and continues
    // below.
    if (parts.isEmpty()) {
        setTextFormat(Qt::PlainText);
        setText(text);
        return;
    }
    const QString color = palette().color(QPalette::Highlight).name();
    QString html;
    int index = 0;
    QStringList addresses;
    for (const Span& span : parts) {
        // Escaping makes characters such as < and & appear literally instead of being parsed as
        // markup.
        const QString escaped = span.text.toHtmlEscaped();
        if (span.link) {
            // The link carries an index into addresses, not the address. Colour and text are
            // filled in by one arg call, so a percent sequence in the text is not taken for a
            // placeholder.
            html += QStringLiteral("<a href=\"link:%1\" style=\"color:%2; text-decoration: underline;\">%3</a>")
                        .arg(index++)
                        .arg(color, escaped);
            addresses.append(span.text);
        } else {
            html += escaped;
        }
    }
    setTextFormat(Qt::RichText);
    // Rich text would fold runs of blanks and drop line breaks: the text keeps its layout, as
    // the plain label of a text without links does.
    setText(QStringLiteral("<span style=\"white-space: pre-wrap;\">%1</span>").arg(html));
    connect(this, &QLabel::linkActivated, this, [this, addresses](const QString& link) {
        // Skips the five characters of "link:", so "link:2" selects the third address.
        const int i = link.mid(5).toInt();
        if (i >= 0 && i < addresses.size()) open(addresses[i]);
    });
}

void LinkifiedText::open(const QString& address) {
    const QString full =
        address.startsWith(QLatin1String("www."), Qt::CaseInsensitive) ? QStringLiteral("https://") + address : address;
    // Strict parsing rejects a malformed address instead of repairing it; that and a launcher's
    // refusal both lead to the notice, which shows the address as written.
    const QUrl url(full, QUrl::StrictMode);
    if (url.isValid() && urlLauncher()->openExternal(url)) return;
    showNotice(this, catalogueOf(this).formCannotOpenLink(address));
}

}  // namespace gridlark
