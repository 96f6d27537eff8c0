#pragma once
// The body of the data management screen: one grid per sheet and, along the bottom, the strip of
// sheet tabs with scroll arrows, a menu per sheet and an add button. It changes no data: every
// action is a callback. What it keeps across reloads is presentation: the selected tab, and the
// selected cell and scroll position of each sheet's grid, by sheet id.
#include "data_editor/viewer/sheet_grid.h"

#include <QHash>
#include <QPointF>
#include <QWidget>

class QHBoxLayout;
class QLabel;
class QScrollArea;
class QStackedWidget;
class QToolButton;

namespace gridlark::grid {

struct ViewerCallbacks {
    GridCallbacks grid;
    // Completes with whether the rows were written (a failure has been shown already).
    std::function<Task<bool>(SheetPtr)> onLoadSampleData;
    std::function<Task<void>(SheetList, SheetPtr current, Notify)> onAddSheet;
    std::function<Task<void>(SheetList, SheetPtr, int index, Notify)> onDeleteSheet;
    std::function<Task<void>(SheetPtr)> onClearSheet;
    std::function<Task<void>(SheetPtr)> onEditSheet;
    std::function<Task<void>(SheetList, SheetPtr, int index, QString direction, Notify)> onMoveSheet;
    std::function<Task<void>(SheetPtr)> onExportSheetData;
    std::function<Task<void>(SheetPtr)> onGenerateSheetPdf;
    std::function<Task<void>(SheetList, SheetPtr, int index, Notify)> onImportData;
};

class SheetTab;

class TabbedSheetViewer : public QWidget {
    Q_OBJECT
public:
    TabbedSheetViewer(SheetList sheets, ViewerCallbacks callbacks, std::shared_ptr<FrontStore> store,
                      QWidget* parent = nullptr);
    ~TabbedSheetViewer() override;

    // The reloaded sheets; `index` is the tab to select, -1 for no preference.
    void updateSheets(SheetList sheets, int index = -1);
    const SheetList& sheets() const { return sheets_; }
    int currentIndex() const { return currentIndex_; }
    void setCurrentIndex(int index);
    // The sheet of the selected tab (the last one past the end); throws without sheets.
    SheetPtr currentSheet() const;
    SheetGrid* gridOf(const QString& sheetId) const { return grids_.value(sheetId); }
    SheetGrid* currentGrid() const;
    std::optional<QString> rememberedCell(const QString& sheetId) const;
    std::optional<QPointF> rememberedOffset(const QString& sheetId) const;

    // The strip: tabs, arrows, hint, add button.
    QList<QWidget*> tabs() const;
    QToolButton* leftArrow() const { return left_; }
    QToolButton* rightArrow() const { return right_; }
    QToolButton* addButton() const { return add_; }
    QWidget* hint() const { return hint_; }
    void showMenu(int index, QPoint globalPosition);
    QMenu* openMenu() const;
    void scrollTabs(int direction);
    bool canScrollTabs(int direction) const;

    void notifyUpdate(std::optional<QString> selectedCell, std::optional<QString> sheetId);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    friend class SheetTab;
    void rebuild();
    void rebuildTabs();
    void refreshArrows();
    void revealSelectedTab();
    SheetGridFields gridFields(const SheetPtr& sheet);
    Notify notifier();
    Task<void> runAction(QString which, int index);
    void failure(const QString& text);

    SheetList sheets_;
    ViewerCallbacks callbacks_;
    std::shared_ptr<FrontStore> store_;
    int currentIndex_ = 0;
    QHash<QString, QString> selectedCells_;
    QHash<QString, QPointF> scrollOffsets_;
    QHash<QString, SheetGrid*> grids_;
    QStackedWidget* stack_;
    QWidget* strip_;
    QToolButton* left_;
    QToolButton* right_;
    QScrollArea* tabArea_;
    QWidget* tabsHost_;
    QHBoxLayout* tabsLayout_;
    QWidget* hint_;
    QToolButton* add_;
    QList<SheetTab*> tabs_;
    QPointer<QMenu> menu_;
};

}  // namespace gridlark::grid
