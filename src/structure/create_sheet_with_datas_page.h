#pragma once
// The page that creates a new sheet of the open spreadsheet from a CSV file, in five steps:
// the sheet's label and the file, whether the file's first row holds titles, the column
// names, the identifier column and a confirmation. The file is read off the UI thread with a
// progress bar and a way to stop; the import runs through CreateSheetWithDatasImporter. The page
// closes with true once the sheet exists, with false when the user leaves it.
#include "forms/route_page.h"
#include "platform/async.h"
#include "platform/file_dialogs.h"
#include "structure/create_sheet_with_datas_importer.h"

#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <atomic>
#include <memory>
#include <optional>

class QLabel;
class QLineEdit;
class QTimer;
class QVBoxLayout;

namespace gridlark {

class AppLocalizations;
class BusyButton;
class FrontStore;
class CreateSheetWithDatasState;

// Lets the data management screen open the page (once, at start-up).
void registerCreateSheetWithDatasPage();

class CreateSheetWithDatas : public RoutePage {
    Q_OBJECT
public:
    explicit CreateSheetWithDatas(std::shared_ptr<FrontStore> store, QWidget* parent = nullptr);
    ~CreateSheetWithDatas() override;

    // Pushes the page above `from`; true once a sheet was created.
    static Task<bool> open(QWidget* from, std::shared_ptr<FrontStore> store);

    void requestBack() override;
    CreateSheetWithDatasState* state() const { return state_; }

private:
    CreateSheetWithDatasState* state_;
};

// The rows read from the file; empty until the first step is passed.
struct StepDatas {
    QList<QStringList> rows;
};

class CreateSheetWithDatasState : public QObject {
    Q_OBJECT
public:
    CreateSheetWithDatasState(CreateSheetWithDatas* page, std::shared_ptr<FrontStore> store);
    ~CreateSheetWithDatasState() override;

    // The largest file the wizard reads (32 MiB). Its rows go to the service in one request,
    // which takes a limited size, and a file's rows take several times its size in memory
    // while they are laid out and sent: a larger file is refused before it is read.
    static constexpr qint64 kMaxFileBytes = 32 * 1024 * 1024;

    int currentStep = 0;
    QString sheetCode;
    QString sheetLabel;
    bool hasLabels = false;
    bool createPrimaryKey = true;
    std::optional<QString> error;
    // Absent until the column names are first shown; each label with the file column it holds
    // (-1 for a label added by hand).
    std::optional<QStringList> columnLabels;
    QList<int> labelSources;
    int identifierColumnIndex = 0;
    std::optional<PickedFile> file;
    // The character that splits the file's cells: found from its first lines when it is read,
    // until the user chooses one for this file.
    QChar separator = QLatin1Char(',');
    bool separatorChosen = false;
    bool busy = false;
    QString labelText;
    StepDatas stepDatas;
    // Rows an import would leave out for their identifier; none until counted.
    std::optional<int> droppedRows;

    // True when the label at `index`, trimmed and in lower case, is not empty and equals an
    // earlier one.
    bool _isDuplicateColumnLabelAt(int index) const;

    // The continue and back buttons of the current step.
    Task<void> next();
    void back();
    Task<void> chooseFile();
    // Reads the file again split by `chosen` (the choice on the structure step).
    Task<void> changeSeparator(QChar chosen);
    void clearFile();
    void addLabel();
    void removeLabel(int index);
    void setLabel(int index, const QString& text);
    // Stops a file read under way.
    void cancelReading();

    void redraw();

private:
    struct ReadProgress {
        std::atomic<qint64> done{0};
        std::atomic<qint64> total{0};
        std::atomic<bool> cancelled{false};
    };

    void stepDatasUpdate();
    Task<void> update();
    Task<void> readFile();
    void countDroppedRows();
    Task<void> countDropped(int generation, CreateSheetWithDatasImporter importer);
    void updateLabelMarks();
    void updateReadProgress();

    QWidget* buildStep(int step, const AppLocalizations& l);
    QWidget* buildChoseSheetStep(const AppLocalizations& l);
    QWidget* buildDataStructureStep(const AppLocalizations& l);
    QWidget* buildLabelsStep(const AppLocalizations& l);
    QWidget* buildNormalizationStep(const AppLocalizations& l);
    QWidget* buildConfirmStep(const AppLocalizations& l);
    QWidget* getErrorWidget(QWidget* parent);
    QWidget* buildReadingRow(QWidget* parent, const AppLocalizations& l);
    QWidget* buildSeparatorRow(QWidget* parent, const AppLocalizations& l);
    QWidget* buildControls(int step, const AppLocalizations& l);

    QPointer<CreateSheetWithDatas> page_;
    std::shared_ptr<FrontStore> store_;
    QVBoxLayout* column_ = nullptr;
    QWidget* content_ = nullptr;
    QList<QLabel*> labelMarks_;
    QTimer* progressTimer_ = nullptr;
    std::shared_ptr<ReadProgress> reading_;
    QWidget* readingRow_ = nullptr;
    int importGeneration_ = 0;
    int countGeneration_ = 0;
};

}  // namespace gridlark
