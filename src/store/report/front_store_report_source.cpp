/*
 * Supplies a report with rows, reference labels, picture proportions and location plans from the
 * open store. Requests for a plan, whether they name the map row or a row pinned on it, meet in
 * mapPlanFor, which renders on the first request and answers later ones from planCache_. Rendering
 * loads the map with its pins, draws either a marker layer or a complete image, registers the plan
 * in plans_ and last fills in the map row's fields. collectLocated gathers the plans belonging to
 * one record; it searches child levels only once setAssembler has been called.
 */
#include "store/report/front_store_report_source.h"

#include "store/engines/annotation_engine.h"
#include "store/annotations/annotation_loader.h"
#include "store/annotations/annotation_plan_renderer.h"
#include "store/files/abstract_files_store.h"
#include "store/front/front_store.h"
#include "model/ui_value.h"
#include "platform/logger.h"
#include "platform/picture_decoding.h"
#include "platform/worker.h"
#include "utils/user_error.h"

#include <QBuffer>
#include <QImageReader>
#include <QImageWriter>
#include <QPainter>

namespace gridlark::report {

FrontStoreReportSource::FrontStoreReportSource(std::shared_ptr<FrontStore> store) : store_(std::move(store)) {}

// Builds a form on the spot that names the stored and the virtual columns, so that computed values
// are requested along with the cells, and carries the filter as its condition. A sheet without
// descriptor gets a form without columns. Exceptions from the store reach the caller here, unlike
// in pictureRatio.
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

// Only the proportions count, so the thumbnail is loaded instead of the full picture. A missing,
// empty or unreadable file gives none, and a failed load is logged rather than passed on.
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

FrontStoreMapSource::FrontStoreMapSource(std::shared_ptr<FrontStore> store, std::shared_ptr<const MetaDatas> metadatas,
                                         std::shared_ptr<ReportRowSource> rows)
    : store_(std::move(store)), metadatas_(std::move(metadatas)), rows_(std::move(rows)) {}

namespace {

// Reduces a row to its stored texts by column code, the form in which mapRowKeyOf takes the cells.
RowValues rawCells(const SheetRow& row) {
    RowValues cells;
    for (const auto& [code, value] : row) cells[code] = value.rawValue();
    return cells;
}

}  // namespace

// Goes from the sheet's pin column to the row, its cell and the annotation point parsed from the
// raw text, whose colour makes the spot. A step that finds nothing ends in none, so a row not
// placed on a map simply has no spot.
Task<std::optional<Spot>> FrontStoreMapSource::spotFor(QString sheet, QString rowKey) {
    if (sheet.isEmpty() || rowKey.isEmpty()) co_return std::nullopt;
    try {
        const auto pin = AnnotationEngine::pinColumnOf(metadatas_->descriptors, sheet);
        if (!pin) co_return std::nullopt;
        const std::shared_ptr<const SheetDatas> datas = store_->getDatas(sheet);
        const SheetRow* row = datas ? datas->getDataByPrimaryKey(rowKey) : nullptr;
        if (!row) co_return std::nullopt;
        auto cell = row->find(pin->column);
        if (cell == row->end()) co_return std::nullopt;
        const auto point = AnnotationPoint::tryParse(cell->second.rawValue());
        if (!point) co_return std::nullopt;
        co_return Spot{point->argb()};
    } catch (...) {
        UserError::getAndLogErrorMsg(std::current_exception());
        co_return std::nullopt;
    }
}

// Records that ask for the same map row and picture column receive the same PlanEntry, not a copy.
// Empty keys and picture columns that are no map are turned away before the cache is touched.
Task<std::shared_ptr<PlanEntry>> FrontStoreMapSource::mapPlanFor(QString sheet, QString pictureColumn,
                                                                 QString mapRowKey, bool shownInCell) {
    if (pictureColumn.isEmpty() || mapRowKey.isEmpty()) co_return std::shared_ptr<PlanEntry>();
    if (!AnnotationEngine::isMap(metadatas_->descriptors, sheet, pictureColumn)) co_return std::shared_ptr<PlanEntry>();
    const QString key = sheet + QLatin1Char('|') + pictureColumn + QLatin1Char('|') + mapRowKey;
    std::shared_ptr<PlanEntry> plan;
    auto known = planCache_.constFind(key);
    // A null entry means the map was tried and gave no plan. The comparison with constEnd tells it
    // from a map not yet asked for, so a failing map is not loaded again for each record.
    if (known != planCache_.constEnd()) {
        plan = known.value();
    } else {
        try {
            auto rendering = renderPlan(sheet, pictureColumn, mapRowKey);
            plan = co_await std::move(rendering);
        } catch (...) {
            UserError::getAndLogErrorMsg(std::current_exception());
        }
        planCache_.insert(key, plan);
    }
    // The flag is only ever raised here: a later request with false, such as the one from
    // planOfSpot, leaves a plan marked as shown in a cell.
    if (plan && shownInCell) plan->shownInCell = true;
    co_return plan;
}

// Goes from a located row to the plan it is pinned on: the pin column works out the map row's key
// from the row's own cells, and mapFor names the map's sheet and picture column. Both are needed
// before mapPlanFor can be asked.
Task<std::shared_ptr<PlanEntry>> FrontStoreMapSource::planOfSpot(QString sheet, QString rowKey) {
    try {
        const auto pin = AnnotationEngine::pinColumnOf(metadatas_->descriptors, sheet);
        if (!pin) co_return std::shared_ptr<PlanEntry>();
        const std::shared_ptr<const SheetDatas> datas = store_->getDatas(sheet);
        const SheetRow* row = datas ? datas->getDataByPrimaryKey(rowKey) : nullptr;
        if (!row) co_return std::shared_ptr<PlanEntry>();
        const auto mapRowKey = pin->mapRowKeyOf(rawCells(*row));
        const auto map = AnnotationEngine::mapFor(metadatas_->descriptors, sheet, pin->column);
        if (!mapRowKey || !map) co_return std::shared_ptr<PlanEntry>();
        auto finding = mapPlanFor(map->sheet, map->pictureColumn, *mapRowKey, false);
        co_return co_await std::move(finding);
    } catch (...) {
        UserError::getAndLogErrorMsg(std::current_exception());
        co_return std::shared_ptr<PlanEntry>();
    }
}

namespace {

struct WholePlan {
    QByteArray bytes;
    double aspectRatio = 1;
};

// A plan on a picture too large for the service to print, drawn whole here: the picture decoded
// reduced and the markers painted over it at that size, as the service lays its marker layer
// over a picture, stretched to it. A JPEG stays a JPEG (a photograph or a scan in colour), any
// other picture becomes a PNG (a drawing compresses well so). None when the picture cannot be
// decoded even reduced.
Task<std::optional<WholePlan>> drawWholePlanOf(QByteArray picture, QList<MapPin> pins) {
    // Has to be tested before the bytes are moved into the lambda below. JPEG files start with FF
    // D8 FF.
    const bool jpeg = picture.startsWith("\xff\xd8\xff");
    // Decoding and, further down, encoding run on a worker, since both take long for a picture of
    // millions of pixels.
    auto decode = [bytes = std::move(picture)] {
        const QImage image = decodePictureWithin(bytes, FrontStoreMapSource::kReducedPlanPixels);
        if (image.isNull()) return image;
        // QPainter cannot paint on an indexed image, so the picture is brought into a 32-bit
        // format first, with an alpha channel only where the source has one.
        return image.convertToFormat(image.hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied
                                                             : QImage::Format_RGB32);
    };
    auto decoding = runOnWorker(std::move(decode));
    QImage image = co_await std::move(decoding);
    if (image.isNull()) co_return std::nullopt;
    // Only the markers' own squares are painted: a few milliseconds however large the picture.
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    AnnotationPlanRenderer::paintMarkers(painter, QSizeF(image.size()), pins);
    // The painter has to release the image before it is moved into the encoder.
    painter.end();
    // Computed while image still holds the picture, which the next statement moves away. An image
    // that is not null has at least one row, so the divisor is not zero.
    const double ratio = double(image.width()) / double(image.height());
    auto encode = [image = std::move(image), jpeg] {
        QByteArray out;
        QBuffer buffer(&out);
        buffer.open(QIODevice::WriteOnly);
        QImageWriter writer(&buffer, jpeg ? QByteArrayLiteral("jpeg") : QByteArrayLiteral("png"));
        if (jpeg) writer.setQuality(90);
        // A failed write can leave part of a file in the buffer; clearing it lets the emptiness
        // test below recognise the failure.
        if (!writer.write(image)) out.clear();
        return out;
    };
    auto encoding = runOnWorker(std::move(encode));
    QByteArray bytes = co_await std::move(encoding);
    if (bytes.isEmpty()) co_return std::nullopt;
    co_return WholePlan{std::move(bytes), ratio};
}

}  // namespace

// Three outcomes: pins without a picture become a complete image at 4:3; a picture within the
// print limit gets a marker layer in its own proportions; a larger one is drawn together with its
// markers. Without picture and pins, or when the thumbnail cannot be read, the result is null and
// no plan number is used.
Task<std::shared_ptr<PlanEntry>> FrontStoreMapSource::renderPlan(QString sheet, QString pictureColumn,
                                                                 QString mapRowKey) {
    auto loading = AnnotationLoader::loadMap(store_, metadatas_, AnnotationMap{sheet, pictureColumn}, mapRowKey);
    const LoadedMap loaded = co_await std::move(loading);
    double ratio = 4.0 / 3.0;
    std::optional<WholePlan> whole;
    bool pictureTooLarge = false;
    if (!loaded.picture) {
        if (loaded.pins.isEmpty()) co_return std::shared_ptr<PlanEntry>();
    } else {
        auto reading = store_->loadFile(*loaded.picture, true, PictureFormat::thumbnail);
        const std::optional<QByteArray> bytes = co_await std::move(reading);
        if (!bytes || bytes->isEmpty()) co_return std::shared_ptr<PlanEntry>();
        auto measuring = AnnotationPlanRenderer::aspectRatioOf(*bytes);
        ratio = co_await std::move(measuring);
        // The service would leave a picture over its limit out of the report, printing the
        // markers alone: such a plan is drawn whole here, from a reduced copy of its picture.
        auto fetching = store_->loadFile(*loaded.picture, true);
        const std::optional<QByteArray> picture = co_await std::move(fetching);
        const QSize size = picture ? pictureHeaderSize(*picture) : QSize();
        // The product is formed in 64 bits because 50000 x 50000 would overflow a 32-bit int. 8000
        // x 6000 is 48 million pixels and is drawn whole; 8000 x 5000 is exactly 40 million and
        // keeps its marker layer. An unreadable size also leads to the marker layer.
        if (size.isValid() && qint64(size.width()) * size.height() > kPrintedPicturePixels) {
            auto drawing = drawWholePlanOf(*picture, loaded.pins);
            whole = co_await std::move(drawing);
            // When no reduced copy can be made, the plan goes on with the marker layer, and this
            // flag brings the note that explains it.
            pictureTooLarge = !whole;
            if (pictureTooLarge)
                Logger::error(QStringLiteral("The picture of the plan ") + mapRowKey +
                              QStringLiteral(" is too large to print and cannot be decoded reduced"));
        }
    }
    QByteArray png;
    if (whole) {
        png = std::move(whole->bytes);
        // The proportions of the reduced copy replace those of the thumbnail, so that they match
        // the image actually sent.
        ratio = whole->aspectRatio;
    } else {
        auto drawing = AnnotationPlanRenderer::renderOverlay(loaded.pins, !loaded.picture, ratio);
        png = co_await std::move(drawing);
    }
    auto plan = std::make_shared<PlanEntry>();
    // The first plan becomes "plan0", the next "plan1". No await lies between reading the size and
    // the append below, so renderings interleaved on one thread cannot take the same number.
    plan->key = QStringLiteral("plan%1").arg(plans_.size());
    plan->mapKey = sheet + QLatin1Char('.') + pictureColumn;
    plan->title = loaded.title.isEmpty() ? mapRowKey : loaded.title;
    plan->aspectRatio = ratio;
    plan->pictureTooLarge = pictureTooLarge;
    if (pictureTooLarge) plan->pictureNote = pictureTooLargeNote_;
    // A plan drawn whole is sent as a complete image, as a map without picture is.
    plan->overlay = PdfOverlay{whole ? QString() : loaded.picture.value_or(QString()), std::move(png)};
    plans_.append(plan);
    // Comes after the overlay and the ratio are set, because mapRowFields copies both into the
    // field that shows the plan.
    auto filling = mapRowFields(sheet, pictureColumn, mapRowKey, plan);
    plan->fields = co_await std::move(filling);
    co_return plan;
}

// Lists the map row's cells as printable fields in schema order, leaving out the key and the
// annotation columns. The picture column is replaced by the plan itself. If the row is not found,
// its cells count as empty and the plan is still listed.
Task<QList<Field>> FrontStoreMapSource::mapRowFields(QString sheet, QString pictureColumn, QString mapRowKey,
                                                     std::shared_ptr<PlanEntry> plan) {
    QList<Field> fields;
    auto planField = [&](const QString& code, const QString& label) {
        Field field{code, label, QString(), plan->overlay.media};
        field.picture = true;
        field.mapPlan = plan;
        field.pictureSize = PictureSize::large;
        field.aspectRatio = plan->aspectRatio;
        return field;
    };
    try {
        auto descriptor = metadatas_->descriptors.find(sheet);
        // Caught below, where the answer becomes the plan field alone.
        if (descriptor == metadatas_->descriptors.end()) throw std::runtime_error("map sheet missing");
        const std::shared_ptr<const SheetDatas> datas = store_->getDatas(sheet);
        // row points into datas, which this coroutine keeps alive across the awaits in the loop.
        const SheetRow* row = datas ? datas->getDataByPrimaryKey(mapRowKey) : nullptr;
        for (const auto& [code, column] : descriptor->second.columns) {
            if (code == descriptor->second.primaryKeyColumn || column.type == ColumnType::Annotation) continue;
            QString raw;
            if (row) {
                auto cell = row->find(code);
                if (cell != row->end()) raw = cell->second.rawValue();
            }
            // Tested before the empty cell is, because a map without picture has a plan to show
            // all the same.
            if (code == pictureColumn) {
                fields.append(planField(code, column.label));
                continue;
            }
            Field field{code, column.label, QString()};
            if (raw.trimmed().isEmpty()) {
                field.picture = column.type == ColumnType::Picture;
            } else if (column.type == ColumnType::Reference) {
                auto labelling = store_->getReferenceLabel(column.reference, raw);
                const QString label = co_await std::move(labelling);
                // Where no label is found, the stored key is printed, so the reference does not
                // look empty.
                field.text = label.isEmpty() ? raw : label;
                auto finding = spotFor(column.reference, raw);
                field.spot = co_await std::move(finding);
            } else if (column.type == ColumnType::Picture) {
                field.picture = true;
                field.media = raw;
                auto measuring = rows_->pictureRatio(raw);
                field.aspectRatio = co_await std::move(measuring);
            } else if (column.type == ColumnType::Document) {
                // A document is only marked as present; its stored value is not printed.
                field.text = QStringLiteral("X");
            } else {
                field.text = UIValue::fromRawValue(raw, &column).getFormattedValue().text;
            }
            fields.append(std::move(field));
        }
    } catch (...) {
        UserError::getAndLogErrorMsg(std::current_exception());
        bool hasPlan = false;
        // Fields finished before the failure are kept. The plan is added only if the loop had not
        // reached its column, and then with the column code as label.
        for (const Field& field : fields) hasPlan = hasPlan || field.mapPlan == plan;
        if (!hasPlan) fields.append(planField(pictureColumn, pictureColumn));
    }
    co_return fields;
}

// The row's own plans come first, then those found through child rows. record and level have to
// outlive the awaits, since the plans are written through a pointer. Nothing here removes repeats:
// two references to spots on one map add the same plan twice.
Task<void> FrontStoreMapSource::collectLocated(Node* record, const RelationNode* level, FilteredLine row,
                                               bool followed) {
    RowValues cells;
    for (const auto& [code, value] : row.values) cells[code] = value.rawValue();
    auto own = collectOwn(level, cells, row.id, &record->plans);
    co_await std::move(own);
    auto unfollowed = collectUnfollowed(level, row.id, followed, &record->plans);
    co_await std::move(unfollowed);
}

// Covers the two ways in which a level leads to a map: a reference column pointing to a located
// row, and a map sheet whose rows refer to this row.
Task<void> FrontStoreMapSource::collectOwn(const RelationNode* level, RowValues cells, QString rowKey,
                                           QList<std::shared_ptr<PlanEntry>>* plans) {
    for (const LocationRef& ref : level->locationRefs) {
        auto cell = cells.find(ref.column);
        if (cell == cells.end() || cell->second.trimmed().isEmpty()) continue;
        auto finding = planOfSpot(ref.sheet, cell->second);
        if (auto plan = co_await std::move(finding)) plans->append(plan);
    }
    // The map rows are found by comparing their reference with this key, so without a key only the
    // located references count.
    if (rowKey.isEmpty()) co_return;
    for (const MapChild& child : level->mapChildren) {
        // Caught for each map child separately, so that one sheet that fails to load does not cost
        // the record the plans of the others.
        try {
            auto loading =
                rows_->loadRows(child.option->sheet, columnEquality(child.column, rowKey), std::nullopt, true);
            const ListDatas mapRows = co_await std::move(loading);
            for (const FilteredLine& mapRow : mapRows.lines) {
                auto finding = mapPlanFor(child.option->sheet, child.option->pictureColumn, mapRow.id, false);
                if (auto plan = co_await std::move(finding)) plans->append(plan);
            }
        } catch (...) {
            UserError::getAndLogErrorMsg(std::current_exception());
        }
    }
}

// Searches the child levels for plans. With followed set, selected children are passed over and
// only the others are searched; below those, the recursion passes false, so that their whole
// subtree is covered.
Task<void> FrontStoreMapSource::collectUnfollowed(const RelationNode* level, QString rowKey, bool followed,
                                                  QList<std::shared_ptr<PlanEntry>>* plans) {
    if (rowKey.isEmpty() || !assembler_) co_return;
    for (const auto& childPtr : level->children) {
        const RelationNode* child = childPtr.get();
        if (followed && child->selected) continue;
        // A level already on its own path would lead round in a circle, and a subtree without
        // location references cannot yield a plan, so neither has its rows loaded.
        if (child->onPath || !child->relation || !child->subtreeHasLocationReferences()) continue;
        auto loading = assembler_->loadBranch(child, rowKey);
        const std::optional<ReportAssembler::Branch> branch = co_await std::move(loading);
        if (!branch) continue;
        // The branch names its rows by position: lines of 0 and 2 select the first and third row
        // of the list.
        for (int i : branch->lines) {
            const FilteredLine& line = branch->list->lines[i];
            RowValues cells;
            for (const auto& [code, value] : line.values) cells[code] = value.rawValue();
            auto own = collectOwn(child, cells, line.id, plans);
            co_await std::move(own);
            auto deeper = collectUnfollowed(child, line.id, false, plans);
            co_await std::move(deeper);
        }
    }
}

std::optional<double> aspectRatioOfPicture(const QByteArray& bytes) {
    QBuffer buffer;
    buffer.setData(bytes);
    // QBuffer accepts setData only while it is closed, so the buffer is opened after it is filled.
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    const QSize size = reader.size();
    if (!size.isValid()) return std::nullopt;
    // QSize counts a height of 0 as valid, so this case has to be caught before the division.
    if (size.height() == 0) return 1.0;
    return double(size.width()) / double(size.height());
}

}  // namespace gridlark::report
