#pragma once
// The page that loads one sheet's rows from an archive made by the export page: the user picks
// the file, chooses whether its rows are added or replace every row of the sheet, and whether
// references to other sheets are verified. Closes with true once the rows are imported; after a
// failure it stays open with the file and choices unchanged.
#include "forms/route_page.h"
#include "platform/async.h"
#include "platform/file_dialogs.h"
#include "store/back/sheet_data_jobs.h"

#include <QString>
#include <memory>
#include <optional>

class QCheckBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QRadioButton;

namespace gridlark {

class FrontStore;
class MessageBox;

// What the page shows and what the import uses.
struct ImportSheetDataPageState {
    std::optional<PickedFile> file;
    SheetImportMode mode = SheetImportMode::add;
    bool checkReferences = true;
    bool busy = false;

    bool canImport() const { return !busy && file && file->bytes && !file->bytes->isEmpty(); }
};

class ImportSheetDataPage : public RoutePage {
    Q_OBJECT
public:
    ImportSheetDataPage(std::shared_ptr<FrontStore> store, QString sheet, QString sheetLabel,
                        QWidget* parent = nullptr);
    ~ImportSheetDataPage() override;

    QString title() const override;
    const ImportSheetDataPageState& state() const { return state_; }

    // The open dialog for one ".zip" file; a choice replaces the current file.
    Task<void> _pickFile();
    Task<void> _import();

protected:
    void applyTexts() override;

private:
    void setMode(SheetImportMode mode);
    void rebuild();

    std::shared_ptr<FrontStore> store_;
    QString sheet_;
    QString sheetLabel_;
    ImportSheetDataPageState state_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

    QPushButton* choose_;
    QLabel* selected_;
    QLabel* heading_;
    QRadioButton* add_;
    QRadioButton* replace_;
    MessageBox* warning_;
    QCheckBox* checkReferences_;
    QLabel* checkHint_;
    QWidget* progress_;
    QLabel* running_;
    QPushButton* import_;
};

}  // namespace gridlark
