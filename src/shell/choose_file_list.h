#pragma once
// The spreadsheet chooser's results: a model over the entries shown and a delegate that paints
// each entry as a card, so that an answer to a keystroke costs one model reset and only the cards
// in view are drawn, whatever the number of spreadsheets.
#include "store/back/spreadsheet_infos.h"

#include <QAbstractListModel>
#include <QFontMetrics>
#include <QHash>
#include <QList>
#include <QListView>
#include <QStyledItemDelegate>
#include <optional>
#include <vector>

namespace gridlark {

class ChooseFileView;

class ChooseFileModel : public QAbstractListModel {
public:
    explicit ChooseFileModel(QObject* parent) : QAbstractListModel(parent) {}

    // Shows the entries of `answer` at the positions `order`, in that order; `withRoles` adds the
    // user's role badge (own spreadsheets).
    void setEntries(const QList<SpreadsheetInfos>& answer, std::vector<qsizetype> order, bool withRoles);
    bool withRoles() const { return withRoles_; }
    const SpreadsheetInfos& entryAt(int row) const { return answer_.at(order_[size_t(row)]); }

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

private:
    QList<SpreadsheetInfos> answer_;
    std::vector<qsizetype> order_;
    bool withRoles_ = false;
};

// How tall a description is at a width, on at most three lines. The heights are remembered per
// text and width, and the words' widths once met, so that laying ten thousand cards out does not
// lay ten thousand texts out: a text of plain words wraps as the sum of its words' widths says,
// unless a line would end within a few pixels of the width, where only laying it out can tell.
class DescriptionHeights {
public:
    explicit DescriptionHeights(const QFont& font);
    // The heights of `font` that every chooser shares, so that opening the chooser again measures
    // nothing again.
    static DescriptionHeights& shared(const QFont& font);
    int height(const QString& text, int width);
    // The same height found by laying the whole text out.
    static int laidOut(const QFont& font, const QString& text, int width);

private:
    // The number of lines, or nothing when only laying the text out can tell.
    std::optional<int> linesByWords(const QString& text, int width);

    QFont font_;
    QFontMetrics metrics_;
    int most_;
    int space_;
    QHash<QString, int> words_;
    QHash<int, QHash<QString, int>> heights_;
};

// One card: the name in bold with the role badge at its right, the description in grey on at most
// three lines, then the update time at the left and the owner's e-mail at the right, in the white
// framed box with the accent stripe of every list of the application.
class ChooseFileDelegate : public QStyledItemDelegate {
public:
    // `roleLabels` gives the badge text of each role; a role it lacks is shown as it is.
    ChooseFileDelegate(ChooseFileView* view, QHash<QString, QString> roleLabels);

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;

private:
    struct Card;
    // The name's place on the first line, and the role badge's with its text when there is one.
    struct TopLine {
        QRect name;
        QRect badge;
        QString label;
    };
    // What every card measures alike, for one font.
    struct Measures {
        QFont font;
        int height;
        int boldHeight;
        int lineSpacing;
        int spacing;
    };
    const Measures& measuresOf(const QFont& font) const;
    Card cardOf(const QStyleOptionViewItem& option, const QModelIndex& index) const;
    TopLine topLineOf(const Card& card, const SpreadsheetInfos& infos, bool withRoles, const QFontMetrics& fm) const;

    ChooseFileView* view_;
    QHash<QString, QString> roleLabels_;
    mutable std::optional<Measures> measures_;
    mutable DescriptionHeights* descriptionHeights_ = nullptr;
};

// The list of cards. The cards follow the width of the list, so a new width lays them out again.
class ChooseFileView : public QListView {
public:
    explicit ChooseFileView(QWidget* parent);
    int currentRow() const { return currentIndex().isValid() ? currentIndex().row() : -1; }
    void setCurrentRow(int row);
    // The width at which the cards' descriptions wrap.
    int wrapWidth() const;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    int laidOutWidth_ = -1;
};

}  // namespace gridlark
