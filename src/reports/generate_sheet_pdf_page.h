#pragma once
// The page on which the user prints a sheet as a hierarchical PDF report: the levels of the
// report (the sheet, then the sheets that reference it) with their options, the named
// configurations of the sheet, and the Generate button.
#include "platform/async.h"
#include "platform/ordered_map.h"
#include "model/pdf_configuration.h"
#include "model/pdf_overlay.h"
#include "store/report/relation_tree.h"
#include "ui/icons.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

class QHBoxLayout;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QToolButton;
class QVBoxLayout;

namespace gridlark {

using ReportOverlays = OrderedMap<QString, PdfOverlay>;
// Renders a report document as a PDF: the sheet's code, the document, the plans it refers to.
using ReportPdfRequest = std::function<Task<QByteArray>(QString sheet, QString html, ReportOverlays overlays)>;

class AppLocalizations;
class FrontStore;
struct MetaDatas;
namespace grid {
class Sheet;
}

class GenerateSheetPdfPage : public QWidget {
    Q_OBJECT
public:
    // For one row when `rowKey` is set and not empty, else for the whole sheet.
    GenerateSheetPdfPage(std::shared_ptr<grid::Sheet> sheet, std::shared_ptr<FrontStore> store,
                         std::optional<QString> rowKey, QWidget* parent = nullptr);
    ~GenerateSheetPdfPage() override;

    // Where the PDF is rendered; the store's request to the service unless replaced.
    void setPdfRequest(ReportPdfRequest request) { pdfRequest_ = std::move(request); }

    bool loading() const { return loading_; }
    bool generating() const { return generating_; }
    bool storing() const { return storing_; }
    RelationNode* root() const { return root_.get(); }
    const QList<PdfConfiguration>& configurations() const { return configurations_; }
    const std::optional<QString>& selectedConfiguration() const { return selectedConfiguration_; }
    bool canGenerate() const;

    // The levels of a fresh tree with the first stored configuration applied.
    Task<void> loadRelationTree();
    // Opens that panel of the level, or closes it when it is the open one; at most one is open.
    void openPanel(RelationNode* level, LevelPanel panel);
    // Unticking a level unticks every level below it.
    void setSelected(RelationNode* level, bool value);
    Task<void> selectConfiguration(std::optional<QString> name);
    Task<void> saveConfiguration(QString name);
    Task<void> saveConfigurationAs();
    Task<void> deleteConfiguration();
    // Applies `edit` to the configuration list stored now and writes the schema; true when done.
    Task<bool> storeConfigurations(std::function<QList<PdfConfiguration>(QList<PdfConfiguration>)> edit);
    // Synchronises, assembles, renders, asks for the PDF and offers to save it.
    Task<void> generate();
    // Gives the running generation up: the page is idle again at once, the PDF request ends (the
    // service stops rendering it) and nothing is saved or said.
    void cancelGeneration();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void rebuild();
    void scheduleRebuild();
    void refreshIndicators();
    QWidget* buildBody(QWidget* parent);
    QWidget* configurationBar(QWidget* parent);
    void buildLevel(RelationNode* level, int depth, QVBoxLayout* column);
    QWidget* levelRow(RelationNode* level, int depth);
    QWidget* groupRow(RelationNode* level, int depth);
    // A row's layout: a line for its head (indented) that placeControls completes.
    static QHBoxLayout* rowHead(QWidget* row, int indent);
    void placeControls(QWidget* row, QHBoxLayout* line, QWidget* controls) const;
    // The width of a level's drop-downs: their full width unless the page is too narrow for it.
    int dropDownWidth() const;
    QWidget* conditionPanel(RelationNode* level, int depth);
    QWidget* conditionSummary(RelationNode* level, int depth);
    QWidget* columnsPanel(RelationNode* level, int depth);
    QWidget* inlinePanel(RelationNode* level, int depth);
    QWidget* mapsToggle(RelationNode* level, bool groupLevel);
    QWidget* mapsPanel(RelationNode* level, int depth, bool groupLevel);
    QWidget* panelFrame(int depth, bool root);
    QToolButton* toggle(IconRole icon, const QString& tip, bool on, const QColor& colour);
    Task<std::unique_ptr<RelationNode>> freshTree(const PdfConfiguration* configuration);
    void showError(std::exception_ptr error);
    const AppLocalizations& loc() const;

    std::shared_ptr<grid::Sheet> sheet_;
    std::shared_ptr<FrontStore> store_;
    QString rowKey_;
    ReportPdfRequest pdfRequest_;

    bool generating_ = false;
    // Counts generations started and given up: a generation whose number is no longer this one
    // was cancelled and leaves the page alone.
    int generation_ = 0;
    std::shared_ptr<RelationNode> root_;
    bool loading_ = true;
    std::shared_ptr<const MetaDatas> loadedMetadatas_;
    int availableWidth_ = 600;
    std::optional<IncomingRelations> incomingRelations_;
    QList<PdfConfiguration> configurations_;
    std::optional<QString> selectedConfiguration_;
    bool storing_ = false;
    // Only the newest tree request applies its result.
    int treeRequest_ = 0;

    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    bool rebuildPending_ = false;
    QScrollArea* scroll_ = nullptr;
    QVBoxLayout* column_ = nullptr;
    QWidget* content_ = nullptr;
    QPushButton* generate_ = nullptr;
    QHash<RelationNode*, QToolButton*> conditionToggles_;
};

// Opens the page over `from` and completes when it is left.
Task<void> openGenerateSheetPdfPage(QWidget* from, std::shared_ptr<grid::Sheet> sheet,
                                    std::shared_ptr<FrontStore> store, std::optional<QString> rowKey);

}  // namespace gridlark

namespace gridlark {
// Lets the data management screen open the report page (once, at start-up).
void registerReportPages();
}  // namespace gridlark
