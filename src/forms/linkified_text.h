#pragma once
// A read-only, selectable text in which every web address is a link that opens in the
// system's browser.
#include <QLabel>
#include <QList>
#include <QString>

namespace gridlark {

class LinkifiedText : public QLabel {
    Q_OBJECT
public:
    struct Span {
        QString text;
        bool link = false;
        friend bool operator==(const Span&, const Span&) = default;
    };

    explicit LinkifiedText(const QString& text, QWidget* parent = nullptr);

    static bool hasLink(const QString& text);
    // The text cut into plain and link spans; trailing punctuation stays plain.
    static QList<Span> spans(const QString& text);
    // Opens an address ("www." gets "https://"); says so in a snack bar when nothing opens it.
    void open(const QString& address);
};

}  // namespace gridlark
