#pragma once
// The dialog in which a signed-in user finds a spreadsheet to open: the user's own ones or the
// public ones of a language, narrowed by a search text. It opens nothing itself: the tapped
// entry goes to the opener's resolver, and the dialog closes with the resolver's answer.
#include "platform/async.h"
#include "store/back/spreadsheet_infos.h"

#include <QDialog>
#include <QList>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QButtonGroup;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QStackedWidget;

namespace gridlark {

class ChooseFileModel;
class ChooseFileView;
class FrontStore;

class ChooseFileDialog : public QDialog {
    Q_OBJECT
public:
    using Resolver = std::function<Task<std::optional<SpreadsheetInfos>>(SpreadsheetInfos)>;

    ChooseFileDialog(std::shared_ptr<FrontStore> frontStore, Resolver resolveSpreadsheet, bool showPublic,
                     QWidget* parent);

    // Shows the dialog over `parent` and completes with the resolved spreadsheet, or nothing
    // when the user leaves it.
    static Task<std::optional<SpreadsheetInfos>> show(QWidget* parent, std::shared_ptr<FrontStore> frontStore,
                                                      Resolver resolveSpreadsheet, bool showPublic);

    using QDialog::show;
    static QString supportedLanguage(const QString& code);
    const std::optional<SpreadsheetInfos>& result() const { return result_; }
    // What the list shows now, in its order.
    const QList<SpreadsheetInfos>& entries() const;
    bool isLoading() const { return loading_; }
    bool publicMode() const { return publicMode_; }
    QString language() const { return language_; }
    // Sort order of the list: newest update first, entries of one time in their first order.
    static void sortNewestFirst(QList<SpreadsheetInfos>& list);
    // The same order given as positions: those of `rows` in `list`, newest first.
    static std::vector<qsizetype> newestFirst(const QList<SpreadsheetInfos>& list, const std::vector<qsizetype>& rows);

    void setPublicMode(bool publicMode);
    void setLanguage(const QString& code);
    Task<void> selectFile(SpreadsheetInfos infos);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void onTextChanged();
    Task<void> loadSuggestions(QString query);
    void refresh();

    std::shared_ptr<FrontStore> frontStore_;
    Resolver resolve_;
    // The last answer as the service gave it, and the positions of the entries shown in it.
    QList<SpreadsheetInfos> answer_;
    std::vector<qsizetype> order_;
    // The entries shown as a list, made when asked for.
    mutable std::optional<QList<SpreadsheetInfos>> entries_;
    bool loading_ = true;
    QString error_;
    QString lastQuery_;
    bool publicMode_ = false;
    QString language_;
    bool initialized_ = false;
    bool selecting_ = false;
    // Counts loads: only the newest one shows its result.
    quint64 generation_ = 0;
    // Counts the answers shown, so that the list is reset once per answer.
    quint64 entriesVersion_ = 0;
    quint64 shownVersion_ = 0;
    std::optional<SpreadsheetInfos> result_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

    QLineEdit* search_;
    QPushButton* own_;
    QPushButton* public_;
    QWidget* languages_;
    QPushButton* english_;
    QPushButton* french_;
    QStackedWidget* body_;
    QProgressBar* progress_;
    QLabel* message_;
    ChooseFileView* list_;
    ChooseFileModel* model_;

public:
    ~ChooseFileDialog() override { *alive_ = false; }
};

// The question asked before a public spreadsheet on which the user has no right is opened:
// true for a copy, false for read-only, nothing when the user leaves it.
Task<std::optional<bool>> askPublicSpreadsheet(QWidget* parent);

}  // namespace gridlark
