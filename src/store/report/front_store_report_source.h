#pragma once
// The rows, labels and picture shapes of a report, read from the open spreadsheet.
#include "store/report/report_assembly.h"

#include <memory>

namespace gridlark {

class FrontStore;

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

// Width divided by height of encoded picture bytes; 1 for a picture without height, none when
// the bytes are no picture.
std::optional<double> aspectRatioOfPicture(const QByteArray& bytes);

}  // namespace report
}  // namespace gridlark
