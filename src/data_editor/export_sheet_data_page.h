#pragma once
// The page that saves one sheet's rows and media as an archive where the user chooses; the
// archive is what the import page reads back. Closes with true once the archive is written; a
// cancelled save dialog leaves it open without a word.
#include "forms/route_page.h"
#include "platform/async.h"

#include <QString>
#include <memory>

class QLabel;
class QProgressBar;
class QPushButton;

namespace gridlark {

class FrontStore;

class ExportSheetDataPage : public RoutePage {
    Q_OBJECT
public:
    ExportSheetDataPage(std::shared_ptr<FrontStore> store, QString sheet, QString sheetLabel,
                        QWidget* parent = nullptr);
    ~ExportSheetDataPage() override;

    QString title() const override;
    bool busy() const { return busy_; }
    // The name proposed in the save dialog: the label made safe for a file name, "-data.zip".
    static QString archiveName(const QString& sheetLabel);

    Task<void> _export();

protected:
    void applyTexts() override;

private:
    void rebuild();

    std::shared_ptr<FrontStore> store_;
    QString sheet_;
    QString sheetLabel_;
    bool busy_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    QLabel* description_;
    QWidget* progress_;
    QLabel* running_;
    QPushButton* export_;
};

// Lets the data grid open the two pages (once, at start-up).
void registerSheetDataPages();

}  // namespace gridlark
