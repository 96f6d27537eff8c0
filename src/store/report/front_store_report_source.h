#pragma once
// The rows, labels and picture shapes of a report, read from the open spreadsheet.
#include "store/report/report_assembly.h"
#include "model/row_values.h"

#include <QHash>
#include <memory>

namespace gridlark {

class FrontStore;
struct MetaDatas;

namespace report {

class FrontStoreReportSource : public ReportRowSource {
public:
    explicit FrontStoreReportSource(std::shared_ptr<FrontStore> store);
    Task<ListDatas> loadRows(QString sheet, QString filter, std::optional<QString> sortColumn, bool ascending) override;
    Task<QString> rowLabel(QString sheet, QString key) override;
    Task<std::optional<double>> pictureRatio(QString media) override;

private:
    std::shared_ptr<FrontStore> store_;
};

// The location markers and plans of a report, read from the open spreadsheet; each plan is
// rendered once per generation, and plans are numbered in the order first asked for.
class FrontStoreMapSource : public ReportMapSource {
public:
    // The service prints a picture of up to this many pixels and leaves a larger one out: a plan
    // on such a picture is sent drawn whole, on a copy of its picture reduced to
    // kReducedPlanPixels (enough for a page at 300 dots an inch and more).
    static constexpr qint64 kPrintedPicturePixels = 40'000'000;
    static constexpr qint64 kReducedPlanPixels = 16'000'000;

    FrontStoreMapSource(std::shared_ptr<FrontStore> store, std::shared_ptr<const MetaDatas> metadatas,
                        std::shared_ptr<ReportRowSource> rows);
    void setAssembler(ReportAssembler* assembler) override { assembler_ = assembler; }

    Task<std::optional<Spot>> spotFor(QString sheet, QString rowKey) override;
    Task<std::shared_ptr<PlanEntry>> mapPlanFor(QString sheet, QString pictureColumn, QString mapRowKey,
                                                bool shownInCell) override;
    Task<void> collectLocated(Node* record, const RelationNode* level, FilteredLine row, bool followed) override;

    const QList<std::shared_ptr<PlanEntry>>& plans() const override { return plans_; }
    // Printed below a plan whose picture is too large to print (nothing when empty).
    void setPictureTooLargeNote(QString note) { pictureTooLargeNote_ = std::move(note); }

private:
    Task<std::shared_ptr<PlanEntry>> planOfSpot(QString sheet, QString rowKey);
    Task<std::shared_ptr<PlanEntry>> renderPlan(QString sheet, QString pictureColumn, QString mapRowKey);
    Task<QList<Field>> mapRowFields(QString sheet, QString pictureColumn, QString mapRowKey,
                                    std::shared_ptr<PlanEntry> plan);
    Task<void> collectOwn(const RelationNode* level, RowValues cells, QString rowKey,
                          QList<std::shared_ptr<PlanEntry>>* plans);
    Task<void> collectUnfollowed(const RelationNode* level, QString rowKey, bool followed,
                                 QList<std::shared_ptr<PlanEntry>>* plans);

    std::shared_ptr<FrontStore> store_;
    std::shared_ptr<const MetaDatas> metadatas_;
    std::shared_ptr<ReportRowSource> rows_;
    ReportAssembler* assembler_ = nullptr;
    QHash<QString, std::shared_ptr<PlanEntry>> planCache_;  // failed renderings stay as null
    QList<std::shared_ptr<PlanEntry>> plans_;
    QString pictureTooLargeNote_;
};

// Width divided by height of encoded picture bytes; 1 for a picture without height, none when
// the bytes are no picture.
std::optional<double> aspectRatioOfPicture(const QByteArray& bytes);

}  // namespace report
}  // namespace gridlark
