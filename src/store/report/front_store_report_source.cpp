#include "store/report/front_store_report_source.h"

#include "store/files/abstract_files_store.h"
#include "store/front/front_store.h"
#include "utils/user_error.h"

#include <QBuffer>
#include <QImageReader>

namespace gridlark::report {

FrontStoreReportSource::FrontStoreReportSource(std::shared_ptr<FrontStore> store) : store_(std::move(store)) {}

Task<ListDatas> FrontStoreReportSource::loadRows(QString sheet, QString filter, std::optional<QString> sortColumn,
                                                 bool ascending) {
    auto describing = store_->loadDescriptor(sheet);
    const std::shared_ptr<const SheetDescriptor> descriptor = co_await std::move(describing);
    FormDescriptor view;
    view.sheetName = sheet;
    view.condition = filter;
    if (descriptor) {
        for (const auto& [code, column] : descriptor->columns) view.columns << code;
        for (const auto& [code, column] : descriptor->virtualColumns) view.columns << code;
    }
    LoadListOptions options;
    options.overrideForm = view;
    options.sort = sortColumn.has_value();
    options.sortColumnName = sortColumn;
    options.sortAscending = ascending;
    auto loading = store_->loadList(sheet, -1, QString(), Context{}, options);
    co_return co_await std::move(loading);
}

Task<QString> FrontStoreReportSource::rowLabel(QString sheet, QString key) {
    auto labelling = store_->getReferenceLabel(sheet, key);
    co_return co_await std::move(labelling);
}

Task<std::optional<double>> FrontStoreReportSource::pictureRatio(QString media) {
    try {
        auto loading = store_->loadFile(media, true, PictureFormat::thumbnail);
        const std::optional<QByteArray> bytes = co_await std::move(loading);
        if (!bytes || bytes->isEmpty()) co_return std::nullopt;
        co_return aspectRatioOfPicture(*bytes);
    } catch (...) {
        UserError::getAndLogErrorMsg(std::current_exception());
        co_return std::nullopt;
    }
}

std::optional<double> aspectRatioOfPicture(const QByteArray& bytes) {
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    const QSize size = reader.size();
    if (!size.isValid()) return std::nullopt;
    if (size.height() == 0) return 1.0;
    return double(size.width()) / double(size.height());
}

}  // namespace gridlark::report
