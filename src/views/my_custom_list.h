#pragma once
// The rows of one view: the count, the parent filter badge and the search over a table of row
// tiles, an empty state, and the button that adds a row or links an existing one.
#include "platform/async.h"
#include "platform/async_signal.h"
#include "model/context.h"
#include "model/list_datas.h"

#include <QHash>
#include <QColor>
#include <QPixmap>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <atomic>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

class QLabel;
class QLineEdit;
class QStackedWidget;
class QTimer;
class QToolButton;

namespace gridlark {

class CancelRemoveController;
class FrontStore;
class TableLayoutView;

class MyCustomListState : public QWidget {
    Q_OBJECT
public:
    static constexpr double kEndOfList = std::numeric_limits<double>::max();

    MyCustomListState(std::shared_ptr<FrontStore> store, Context parentContext, std::optional<QString> ownerSheet,
                      int viewIndex, QWidget* parent = nullptr);
    ~MyCustomListState() override;

    // ---- state -----------------------------------------------------------------------------------
    double savedOffset = 0;
    QString searchText;
    bool canEdit = false;
    std::optional<QString> sortColumn;
    bool sortAscending = true;
    bool applyParentFilter = true;
    std::optional<QString> parentLabel;
    bool loaded = false;
    CancelRemoveController* _cancelRemove = nullptr;

    // Every line of the view as last loaded; those a search keeps are shown.
    const ListDatas& sheet() const { return sheet_; }
    // The lines shown, by their place on the table.
    int lineCount() const { return shownRows_ ? int(shownRows_->size()) : int(sheet_.lines.size()); }
    const FilteredLine& lineAt(int index) const {
        return sheet_.lines.at(shownRows_ ? (*shownRows_)[size_t(index)] : index);
    }
    bool _isFormView() const { return parentContext_.isComplete(); }
    QString _linkColumn() const;

    // ---- operations --------------------------------------------------------------------------------
    // Runs the load with the list's settings (a search text may be given) and shows its result
    // when it is still the newest load.
    Task<void> reload(std::optional<QString> search);
    // Without a new search; the none is built here, never inside the caller's co_await.
    Task<void> reload() { return reload(std::optional<QString>()); }
    Task<void> openRow(int index, bool editMode);
    Task<void> addRow();
    Task<void> _addExisting();
    void sortBy(std::optional<QString> column);
    Task<void> _toggleParentFilter();
    Task<void> toggleDone(int index);
    Task<void> deleteRow(int index);
    Task<void> unlinkRow(int index);
    Task<void> runAction(int index, int action);
    bool isDone(int index) const;
    void _finalizeCancelRemove();
    void _showCancelRemoveSnackbar();
    // Completes once no load is running.
    Task<void> idle();

    // ---- widgets -----------------------------------------------------------------------------------
    QLineEdit* searchField() const { return search_; }
    TableLayoutView* table() const { return table_; }
    QLabel* countLabel() const { return count_; }
    QToolButton* filterBadge() const { return badge_; }
    QToolButton* floatingButton() const { return fab_; }
    QLabel* emptyText() const { return emptyText_; }
    bool showsEmptyState() const;
    // The marker colour of a referenced location row, once known (nothing before, nor for a
    // row without marker); the table draws it before the reference's label.
    std::optional<QColor> referenceDot(const QString& sheet, const QString& key);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    Task<void> firstLoad();
    // Every line of the view with the list's settings, its search texts prepared.
    Task<ListDatas> load();
    // Loads the view's lines and shows those the search text keeps, unless a newer load began.
    Task<void> loadAndShow(bool fromReload, bool toTop);
    // Shows the lines, `shown` the positions of those the search keeps (none: every line).
    void show(ListDatas data, std::optional<std::vector<int>> shown, bool fromReload);
    // Shows the lines of the loaded view that the search text keeps, found away from the window,
    // unless a later keystroke or load took its place.
    Task<void> searchShown();
    void present(bool fromReload);
    void updateHeader();
    void placeFab();
    Task<void> _loadParentLabel();
    void restoreOffset();
    std::optional<QPixmap> thumbnail(const QString& value);
    Task<void> loadThumbnail(QString value);
    Task<void> loadReferenceDot(QString sheet, QString key);

    std::shared_ptr<FrontStore> store_;
    Context parentContext_;
    std::optional<QString> ownerSheet_;
    int viewIndex_;
    // Every line of the view as last loaded (shared with the list the store keeps for the next
    // load), and where the lines a search keeps sit among them; none when every line is shown.
    // A keystroke writes those positions alone: copying tens of thousands of lines would write
    // megabytes of fresh memory, each new page costing the system's fault.
    ListDatas sheet_;
    std::optional<std::vector<int>> shownRows_;
    quint64 loadGeneration_ = 0;
    // Moves each time other lines are shown, and with each keystroke's search; the search of the
    // last keystroke, and that of the newest load, can be stopped.
    quint64 linesGeneration_ = 0;
    quint64 searchGeneration_ = 0;
    std::shared_ptr<std::atomic<bool>> searchStop_;
    std::shared_ptr<std::atomic<bool>> loadSearchStop_;
    int running_ = 0;
    // Notified when a load ends or the search delay runs out: idle() looks again.
    AsyncSignal idleChanged_;
    QTimer* searchDebounce_;
    QLineEdit* search_;
    QLabel* count_;
    QToolButton* badge_;
    QStackedWidget* body_;
    TableLayoutView* table_;
    QWidget* emptyState_;
    QLabel* emptyIcon_;
    QLabel* emptyText_;
    QToolButton* fab_;
    QHash<QString, QPixmap> thumbnails_;
    QSet<QString> thumbnailsLoading_;
    // Marker colours of referenced locations by sheet and key; nothing for a row without one.
    QHash<QString, std::optional<QColor>> dots_;
};

// The list component that the view page holds.
class MyCustomList : public QWidget {
    Q_OBJECT
public:
    MyCustomList(std::shared_ptr<FrontStore> store, Context parentContext, std::optional<QString> ownerSheet,
                 int viewIndex, QWidget* parent = nullptr);
    MyCustomListState* state() const { return state_; }

private:
    MyCustomListState* state_;
};

}  // namespace gridlark
