// The cache part of the store: the schema, the loaded sheets, the service's description of the
// spreadsheet and the checksum that writes send.
#include "store/async/async_store.h"

#include "parser/parser.h"
#include "platform/text.h"
#include "store/back/back_store.h"
#include "store/back/spreadsheet_infos.h"
#include "store/files/abstract_files_store.h"
#include "store/files/local_names.h"
#include "store/front/sheet.h"
#include "store/front/sheet_datas.h"
#include "store/front/store_exceptions.h"
#include "store/front/ui_value.h"
#include "utils/app_exception.h"
#include "utils/logger.h"

#include <algorithm>

namespace gridlark {

namespace {
// Key under which the service's description lists the schema sheet. loadMetadatas and
// computeSheetsChecksum both look it up, so the two must agree on it.
const QString kMetadatasServiceSheet = QStringLiteral("_METADATAS");
// Revision given to a sheet built while no service description lists it. It enters the checksum
// like a real revision, as "code:local|".
const QString kLocalRevision = QStringLiteral("local");

QString boolText(bool b) { return b ? QStringLiteral("true") : QStringLiteral("false"); }
}  // namespace

// ---- schema ----------------------------------------------------------------------------------

Task<void> AsyncStore::loadMetadatas(bool localOnly) {
    std::optional<SheetGrid> grid;
    // The local file is read when the service is unavailable and also when the caller asks for it,
    // so localOnly makes no service request here.
    const bool local = !backStoreAvailable() || localOnly;
    if (local) {
        grid = co_await filesStore_->loadSheetFile(LocalNames::kMetadatasSheet);
    } else {
        SheetGrid rows = co_await backStore_->getMetadatasDatasRows();
        // The service's rows are written to the local file before they are parsed, so a later
        // local load reads this same schema.
        co_await filesStore_->saveSheetFile(LocalNames::kMetadatasSheet, rows);
        grid = std::move(rows);
    }
    // No local file: the previous schema stays (none at the first start).
    if (!grid) co_return;

    // A fresh object is filled and swapped in at the end. Callers still holding the previous
    // schema keep it unchanged, and a parse that throws leaves the old cache in place.
    auto metadatas = std::make_shared<MetaDatas>();
    const Parser parser;
    metadatas->forms = parser.parseForms(*grid);
    metadatas->descriptors = parser.parseDescriptors(*grid);
    DeletedLabels deleted = parser.parseDeletedLabels(*grid);
    metadatas->deletedSheets = std::move(deleted.deletedSheets);
    metadatas->deletedColumns = std::move(deleted.deletedColumns);

    // Stays empty when the service is unavailable, when localOnly is set, or when the service's
    // description does not list the schema sheet.
    QString revision;
    if (backStoreAvailable() && !localOnly) {
        auto infos = co_await getSpreadsheetInfos();
        if (infos) {
            auto it = infos->sheets.find(kMetadatasServiceSheet);
            if (it != infos->sheets.end()) revision = it->second.revision;
        }
    }
    metadatasCache_ = MetaDatasCache{revision, std::move(metadatas)};
}

// Returns null before the first load instead of waiting, unlike getMetadatas.
std::shared_ptr<const MetaDatas> AsyncStore::cachedMetadatas() const {
    return metadatasCache_ ? metadatasCache_->metadatas : nullptr;
}

Task<std::shared_ptr<const MetaDatas>> AsyncStore::getMetadatas() {
    // Polls once a second until a schema arrives. A schema already loaded is returned even after
    // the store has stopped, because running_ is tested inside the loop.
    while (!metadatasCache_) {
        // Once stopped, nothing will load a schema any more: a waiting caller would wait forever.
        if (!running_) throw AppException(QStringLiteral("The spreadsheet is closed."));
        co_await sleepFor(std::chrono::seconds(1));
    }
    co_return std::shared_ptr<const MetaDatas>(metadatasCache_->metadatas);  // a copy: co_return moves from lvalues
}

// Waits for a schema like getMetadatas, then returns null, not an exception, for a sheet the
// schema does not know.
Task<std::shared_ptr<const SheetDescriptor>> AsyncStore::loadDescriptor(QString sheet) {
    auto metadatas = co_await getMetadatas();
    auto it = metadatas->descriptors.find(sheet);
    if (it == metadatas->descriptors.end()) co_return std::shared_ptr<const SheetDescriptor>();
    // Shares ownership with the schema, which is never edited in place.
    co_return std::shared_ptr<const SheetDescriptor>(metadatas, &it->second);
}

// ---- service description ---------------------------------------------------------------------

Task<std::shared_ptr<const SpreadsheetInfos>> AsyncStore::getSpreadsheetInfos() {
    // The description is fetched once and then reused, so it can be older than what the service
    // holds until _refreshSpreadsheetCacheAndSheet replaces it.
    if (!spreadsheetInfos_) {
        auto infos = co_await backStore_->getSpreadsheetInfos();
        spreadsheetInfos_ = std::make_shared<const SpreadsheetInfos>(std::move(infos));
    }
    co_return std::shared_ptr<const SpreadsheetInfos>(spreadsheetInfos_);
}

Task<void> AsyncStore::_refreshSpreadsheetCacheAndSheet(std::shared_ptr<const SpreadsheetInfos> infos) {
    // A caller that already has a fresh description passes it in and saves a request. Null means
    // fetch one now, whatever is cached.
    if (infos) {
        spreadsheetInfos_ = std::move(infos);
    } else {
        auto fresh = co_await backStore_->getSpreadsheetInfos();
        spreadsheetInfos_ = std::make_shared<const SpreadsheetInfos>(std::move(fresh));
    }
}

// ---- sheet caches ----------------------------------------------------------------------------

Task<void> AsyncStore::loadUIDatasSync(QString sheet, bool forceReload) {
    const qint64 started = nowMs();
    Logger::debug(QStringLiteral("loadUIDatas  ") + sheet + QStringLiteral(" forceReload ") + boolText(forceReload) +
                  QLatin1Char(' '));
    auto metadatas = co_await getMetadatas();
    auto it = metadatas->descriptors.find(sheet);
    if (it == metadatas->descriptors.end()) {
        // The sheet is no longer in the schema. A forced reload drops its old rows, while a plain
        // load leaves whatever entry exists.
        if (forceReload) sheetCaches_.erase(sheet);
        co_return;
    }
    // A reference into the schema. The local metadatas pointer keeps it valid across the awaits
    // below, even if another schema is cached meanwhile.
    const SheetDescriptor& descriptor = it->second;
    auto rawRows = co_await rawRows_->loadRawDatas(sheet, forceReload);

    QList<SheetRow> rows;
    rows.reserve(rawRows.size());
    for (const auto& raw : rawRows) {
        SheetRow row;
        row.reserve(raw.size());
        for (const auto& [code, text] : raw) {
            auto col = descriptor.columns.find(code);
            // A cell whose code has no column in the schema is kept and converted with a null
            // column, not dropped.
            const PersistentColumnDescriptor* column = col == descriptor.columns.end() ? nullptr : &col->second;
            row.insert({code, UIValue::fromRawValue(text, column, this)});
        }
        rows.push_back(std::move(row));
    }
    auto datas = std::make_shared<SheetDatas>(std::move(rows), descriptor.columns, descriptor.virtualColumns,
                                              descriptor.primaryKeyColumn, descriptor.refDisplayName);

    QString revision = kLocalRevision;
    // The test keeps this load from making a service request: getSpreadsheetInfos would fetch a
    // missing description. Without one, the revision stays "local".
    if (spreadsheetInfos_) {
        auto infos = co_await getSpreadsheetInfos();
        auto listed = infos->sheets.find(sheet);
        if (listed != infos->sheets.end()) revision = listed->second.revision;
    }
    // Read before datas is moved into the cache on the next line, since the log message still
    // needs it.
    const qsizetype count = datas->datas.size();
    // The entry is replaced whole, after the last await, so rows and revision change together.
    // Readers holding the earlier SheetDatas keep that object.
    sheetCaches_.insert_or_assign(sheet, SheetAsyncCache{revision, std::move(datas)});
    Logger::debug(QStringLiteral("loadUIDatas  ") + sheet + QStringLiteral(" nb items:") + QString::number(count) +
                  QStringLiteral(" duration:") + QString::number(nowMs() - started) + QStringLiteral("ms"));
}

Task<void> AsyncStore::_updaleLocalSheetDatas(QString sheet, bool synchronizedMode) {
    // Empties the virtual values of all cached sheets, not just the one being loaded, and does so
    // before the lock is awaited.
    _clearVirtualColumns();
    // With synchronizedMode true no lock is taken here, so keeping other loads out is up to the
    // caller.
    if (synchronizedMode) {
        co_await loadUIDatasSync(sheet, false);
    } else {
        // The guard lives to the end of this block and so covers the whole load.
        auto guard = co_await cacheLock_.lock();
        co_await loadUIDatasSync(sheet, false);
    }
}

Task<void> AsyncStore::_updaleLocalSheetsDatas(QStringList sheets, bool synchronizedMode) {
    _clearVirtualColumns();
    for (const QString& sheet : sheets) {
        if (synchronizedMode) {
            co_await loadUIDatasSync(sheet, false);
        } else {
            // Locked for each sheet in turn and released in between, so other loads can slip in.
            // If one sheet throws, those before it are already updated and those after it are
            // untouched.
            auto guard = co_await cacheLock_.lock();
            co_await loadUIDatasSync(sheet, false);
        }
    }
}

Task<void> AsyncStore::_loadUISheetDatas(QString sheet, bool synchronizedMode) {
    _clearVirtualColumns();
    if (synchronizedMode) {
        // Unlike the two methods above, this forces the raw rows to be reloaded, and a sheet gone
        // from the schema loses its cache entry.
        co_await loadUIDatasSync(sheet, true);
    } else {
        auto guard = co_await cacheLock_.lock();
        co_await loadUIDatasSync(sheet, true);
    }
}

Task<std::shared_ptr<const SheetDatas>> AsyncStore::getDatas(QString sheet) {
    // Loads on first use. For a sheet missing from the schema the load stores nothing, so the
    // getSheetDatas call below throws UnavailableSheetsException.
    if (!sheetCaches_.contains(sheet)) co_await _updaleLocalSheetDatas(sheet);
    co_return getSheetDatas(sheet);
}

// Reads the cache without loading. The caller shares ownership of the rows, so a later reload does
// not take them away.
std::shared_ptr<const SheetDatas> AsyncStore::getSheetDatas(const QString& sheet) {
    auto it = sheetCaches_.find(sheet);
    if (it == sheetCaches_.end()) {
        throw UnavailableSheetsException(QStringList{sheet}, QStringList{sheetLabelOf(sheet)});
    }
    return it->second.sheetDatas;
}

Task<void> AsyncStore::waitForStoreCachesAvailable() {
    auto metadatas = co_await getMetadatas();
    // The clock starts once the schema is there, so the wait for the schema is not part of the ten
    // seconds.
    const qint64 started = nowMs();
    QStringList sheets;
    for (const auto& [code, descriptor] : metadatas->descriptors) sheets << code;
    // Started, not awaited: the loads queue on the cache lock while this polls.
    for (const QString& sheet : sheets) {
        if (!sheetCaches_.contains(sheet)) spawn(loadForWaiting(weak_from_this(), sheet));
    }
    QStringList missing;
    while (nowMs() - started < 10'000) {
        // Rebuilt on each round, so after a timeout it names the sheets absent at the last poll. A
        // schema without sheets returns in the first round.
        missing.clear();
        for (const QString& sheet : sheets) {
            if (!sheetCaches_.contains(sheet)) missing << sheet;
        }
        if (missing.isEmpty()) co_return;
        co_await sleepFor(std::chrono::milliseconds(100));
    }
    QStringList labels;
    for (const QString& sheet : missing) {
        auto it = metadatas->descriptors.find(sheet);
        labels << (it != metadatas->descriptors.end() && !it->second.label.isEmpty() ? it->second.label : sheet);
    }
    throw UnavailableSheetsException(missing, labels);
}

// Takes its arguments by value because it runs detached from its caller. A store destroyed before
// the load starts ends it quietly; once started, self keeps the store alive until the load is
// done.
Task<void> AsyncStore::loadForWaiting(std::weak_ptr<AsyncStore> weak, QString sheet) {
    auto self = weak.lock();
    if (!self) co_return;
    co_await self->getDatas(sheet);
}

void AsyncStore::_clearVirtualColumns() {
    for (auto it = sheetCaches_.begin(); it != sheetCaches_.end(); ++it) {
        // The values are emptied inside the shared SheetDatas, so readers already holding that
        // object see them go too.
        const auto& datas = it.value().sheetDatas;
        if (datas && !datas->virtualValues.isEmpty()) datas->virtualValues = {};
    }
}

// ---- checksum --------------------------------------------------------------------------------

Task<QString> AsyncStore::computeSheetsChecksum() {
    auto infos = co_await getSpreadsheetInfos();
    QList<QPair<QString, std::optional<QString>>> entries;
    // Sheets listed by the service decide what takes part. A sheet cached here but absent from the
    // description adds nothing.
    for (const auto& [code, summary] : infos->sheets) {
        std::optional<QString> local;
        if (code == kMetadatasServiceSheet) {
            // An empty schema revision still counts as present and gives "_METADATAS:|", whereas
            // no cached schema leaves the entry out.
            if (metadatasCache_) local = metadatasCache_->revision;
        } else {
            auto cached = sheetCaches_.find(code);
            if (cached != sheetCaches_.end()) local = cached->second.revision;
        }
        entries.append({code, local});
    }
    co_return sheetsChecksumOf(std::move(entries));
}

QString AsyncStore::sheetsChecksumOf(QList<QPair<QString, std::optional<QString>>> entries) {
    // Ordinal order: UTF-16 code units one by one, a proper prefix first.
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return QString::compare(a.first, b.first, Qt::CaseSensitive) < 0; });
    QString text;
    for (const auto& [code, revision] : entries) {
        // A sheet that is not loaded is skipped entirely, without even its code.
        if (!revision) continue;
        QString transformed = *revision;
        // Revisions are brought to one spelling before hashing. With A not loaded and B at "x yZ",
        // the text is "B:xTy|".
        transformed.replace(QLatin1Char(' '), QLatin1Char('T'));
        transformed.remove(QLatin1Char('Z'));
        text += code + QLatin1Char(':') + transformed + QLatin1Char('|');
    }
    return sha256Hex(text);
}

}  // namespace gridlark
