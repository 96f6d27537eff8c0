#pragma once
// The grid's cells by column type: how each one is painted (the grid paints its cells, it builds
// no widget per cell) and the editors that picture, document, paragraph and reference cells
// open in a dialog. A cell writes nothing: its editor reports the new value to the grid.
#include "data_editor/viewer/grid_model.h"
#include "platform/async.h"
#include "platform/ordered_map.h"
#include "model/custom_file_state.h"

#include <QColor>
#include <QPalette>
#include <QRectF>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

class QFont;
class QPainter;
class QStaticText;
class QWidget;

namespace gridlark {
class AppLocalizations;
class FrontStore;
struct FormSuggestionItem;

// The catalogue of the window holding `context`, English when it has none.
const AppLocalizations& gridLoc(const QWidget* context);
}  // namespace gridlark

namespace gridlark::grid {

struct CellBorder {
    double width = 1;
    QColor color;
    friend bool operator==(const CellBorder&, const CellBorder&) = default;
};

class CellUtils {
public:
    static QColor getCellBackgroundColor(const QPalette& palette, bool columnSelected, bool locked, bool rowSelected,
                                         bool selected);
    static CellBorder getCellBorder(const QPalette& palette, bool columnSelected, bool rowSelected, bool selected);
};

// What one cell shows.
struct CellView {
    ColumnType type = ColumnType::text;
    QString text;          // the stored text, or the editable text while the cell is edited
    QString shown;         // the formatted text of a number or date
    bool invalid = false;  // the stored number or date does not read
    QString label;         // reference label
    bool pinned = false;
    QColor dotColor;     // of a located reference's dot; grey when not given
    bool error = false;  // a computed cell whose expression failed
    bool editing = false;
    bool selected = false;
    bool locked = false;
    bool rowSelected = false;
    bool columnSelected = false;
};

// The shown texts of a grid's cells, cut to their width and laid out once: a scrolled viewport
// then lays out only the cells that came into view.
class CellTextCache {
public:
    CellTextCache();
    ~CellTextCache();
    CellTextCache(const CellTextCache&) = delete;
    CellTextCache& operator=(const CellTextCache&) = delete;
    // The first line of `text`, ended with "…" when wider than `width`, in the cell font.
    const QStaticText& line(const QString& text, double width, bool italic);
    const QFont& font(bool italic) const;
    void clear();

private:
    struct Data;
    std::unique_ptr<Data> d_;
};

void paintCell(QPainter& painter, const QRectF& rect, const CellView& cell, const QPalette& palette,
               CellTextCache* texts = nullptr);

// A number or date is never shown cut, where a cut reads as another value: when its text is
// wider than the cell it shows as a row of "#" and the whole text is offered as a tooltip.
// Returns the whole text for such a cell of that width, nothing when the cell shows its text
// as it is.
std::optional<QString> cellValueNotFitting(const CellView& cell, double cellWidth);

// ---- editors -------------------------------------------------------------------------------------

// The paragraph editor: completes with the text when "OK" is pressed, nothing otherwise.
Task<std::optional<QString>> showParagraphEditDialog(QWidget* parent, QString value, int linesCount);
// The clear question of a located reference: true when "Clear" is chosen.
Task<bool> showPinnedReferenceMenu(QWidget* parent, QString label);
// The picture or document of a cell: locked cells only view it; otherwise a new file can be
// chosen or the file removed. Completes with the change, nothing when closed.
Task<std::optional<CustomFileState>> showFileCellDialog(QWidget* parent, std::shared_ptr<FrontStore> store,
                                                        QString value, bool locked, bool picture);

// The error of a computed cell: the text before the last blank line, then the last part apart.
struct ErrorMessageParts {
    QString body;
    std::optional<QString> last;
};
ErrorMessageParts splitErrorMessage(const QString& message);
Task<void> showErrorMessageDialog(QWidget* parent, QString message);

// Opens a dialog without a nested event loop and completes with its result code.
Task<int> runDialog(QWidget* dialog);

}  // namespace gridlark::grid
