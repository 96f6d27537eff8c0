#pragma once
// The spreadsheet chooser's results: a model over the entries shown and a delegate that paints
// each entry as a card, so that an answer to a keystroke costs one model reset and only the cards
// in view are drawn, whatever the number of spreadsheets.
#include "store/back/spreadsheet_infos.h"

#include <QAbstractListModel>
#include <QDeadlineTimer>
#include <QFontMetrics>
#include <QHash>
#include <QList>
#include <QListView>
#include <QStyledItemDelegate>
#include <QTimer>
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
    // The height already measured, if it was.
    std::optional<int> known(const QString& text, int width) const;
    // A cheap guess at the height: the characters of each line over the average character's
    // width, at most three lines. It stands in for the height until it is measured.
    int estimate(const QString& text, int width) const;
    // The same height found by laying the whole text out.
    static int laidOut(const QFont& font, const QString& text, int width);

private:
    // The number of lines, or nothing when only laying the text out can tell.
    std::optional<int> linesByWords(const QString& text, int width);

    QFont font_;
    QFontMetrics metrics_;
    int most_;
    int space_;
    int average_;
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

    // The cards' heights are remembered per row until the next answer or width, so that the list
    // places each card exactly where it is drawn. A row whose description is not measured yet
    // takes an estimated height until `measure` and `takeMeasures` put the exact one in.
    void forgetRows();
    bool estimating() const { return estimated_ > 0; }
    // Measures the descriptions of the estimated rows in [first, end), until `deadline` passes;
    // returns the first row not looked at, `first` when the rows were laid out at another width.
    int measure(int first, int end, const QDeadlineTimer& deadline);
    // The first estimated row from `row` on, or -1.
    int nextEstimated(int row) const;
    // Puts the heights measured since the last call into the rows: true when a card changes height,
    // so that the list has to place its cards again.
    bool takeMeasures();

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
    int descriptionWidth() const;
    int descriptionHeightOf(int row, const QString& text) const;

    mutable std::optional<Measures> measures_;
    mutable DescriptionHeights* descriptionHeights_ = nullptr;
    // Per row: its description's height as the list places the card, -1 before it is asked for,
    // and its exact height, -1 until it is measured.
    struct RowHeight {
        int height = -1;
        int exact = -1;
    };
    mutable std::vector<RowHeight> rows_;
    mutable int rowsWidth_ = -1;
    // The rows laid out with an estimated height and not measured since.
    mutable int estimated_ = 0;
    // The rows measured to another height than the one the list places them by.
    mutable std::vector<int> measured_;
};

// The list of cards. The cards follow the width of the list, so a new width lays them out again.
// Laying out many cards measures only those in sight and a screen around them; the others take
// estimated heights, made exact in short slices while the application is idle, with the cards in
// sight kept in place.
class ChooseFileView : public QListView {
public:
    explicit ChooseFileView(QWidget* parent);
    int currentRow() const { return currentIndex().isValid() ? currentIndex().row() : -1; }
    void setCurrentRow(int row);
    // The width at which the cards' descriptions wrap.
    int wrapWidth() const;
    // Whether some card still has an estimated height.
    bool estimating() const;

    void doItemsLayout() override;
    void reset() override;
    void scrollTo(const QModelIndex& index, ScrollHint hint = EnsureVisible) override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;

private:
    ChooseFileDelegate* cards() const;
    // The first row whose card reaches down to `y` in the viewport, or the row count.
    int firstRowEndingBelow(int y) const;
    // Makes exact the cards in sight and within a screen of it, placing the cards again if a
    // height changed, with the first card in sight where it was.
    void settleInSight();
    // Places every card again by the heights measured meanwhile, keeping the first card in sight
    // where it was.
    void placeAgain();
    void refineSlice();

    // How long the list stays still before the idle measuring goes on after a scroll.
    static constexpr int kQuietBeforeRefining = 150;

    int laidOutWidth_ = -1;
    bool settling_ = false;
    QTimer refine_;
    QTimer resumeRefining_;
};

}  // namespace gridlark
