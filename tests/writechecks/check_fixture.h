#pragma once
// A small spreadsheet for the write checks and the removal planning, held in an in-memory files
// store: the sheet copies stand for the service's last rows, the queue lies on top of them.
//
//   SITES      ID, NAME                                  label NAME
//   BUILDINGS  ID, NAME, SITE -> SITES (cascade)          label NAME
//   ROOMS      ID, NAME, BUILDING -> BUILDINGS (cascade), PLAN (picture), DOC (document)
//                                                        label NAME and BUILDING, shown with " / "
//   VISITS     ID, SITE -> SITES (prevent), BUILDING -> BUILDINGS (clear),
//              ROOM -> ROOMS (cascade and clear), DAY, CODE (sequence)
//                                                        unique SITE + DAY; no label columns
//   TEAMS      ID, NAME, LEAD -> PEOPLE (cascade, leaf)  label NAME
//   PEOPLE     ID, NAME, TEAM -> TEAMS (cascade), MENTOR -> PEOPLE (leaf), BADGE -> ARCHIVE (no such
//              sheet)                                    label NAME
//   DESKS      ID, TEAM -> TEAMS (prevent), OWNER -> PEOPLE (cascade)
#include "store/async/raw_rows.h"
#include "model/row_values.h"
#include "store/async/write_checks.h"
#include "store/back/fake_back_store.h"
#include "store/files/file_update.h"
#include "store/files/web_files_store.h"
#include "model/sheet.h"
#include "model/sheet_datas.h"
#include "support/fixture_rows.h"
#include "support/test_support.h"

#include <QHash>
#include <initializer_list>
#include <utility>

namespace gridlark::test {

struct ColumnFlags {
    bool cascade = false;
    bool clear = false;
    bool prevent = false;
};

inline PersistentColumnDescriptor col(const char* code, const char* label, QLatin1StringView type = ColumnType::String,
                                      const char* reference = "", ColumnFlags flags = {},
                                      TypeDescriptorPtr descriptor = nullptr) {
    PersistentColumnOptions options;
    options.clearReferenceOnDelete = flags.clear;
    options.preventRemoveIfReferenced = flags.prevent;
    const QString c = QString::fromLatin1(code);
    return PersistentColumnDescriptor(c, QString(type),
                                      descriptor ? std::move(descriptor) : std::make_shared<TypeSpecificDescriptor>(),
                                      QString::fromLatin1(label), QString::fromLatin1(reference),
                                      c == QLatin1String("ID"), flags.cascade, false, false, options);
}

inline PersistentColumnDescriptor refCol(const char* code, const char* label, const char* reference,
                                         ColumnFlags flags = {}) {
    return col(code, label, ColumnType::Reference, reference, flags);
}

inline SheetDescriptor sheetOf(const char* label, QList<PersistentColumnDescriptor> columns,
                               QStringList labelColumns = {}) {
    SheetDescriptor d;
    d.label = QString::fromLatin1(label);
    for (PersistentColumnDescriptor& c : columns) d.columns.insert({c.columnCode, std::move(c)});
    d.primaryKeyColumn = QStringLiteral("ID");
    d.refDisplayName = std::move(labelColumns);
    return d;
}

inline std::shared_ptr<const MetaDatas> checkSchema() {
    auto m = std::make_shared<MetaDatas>();
    const QStringList name{QStringLiteral("NAME")};
    m->descriptors.insert({QStringLiteral("SITES"), sheetOf("Sites", {col("ID", "Id"), col("NAME", "Name")}, name)});
    m->descriptors.insert(
        {QStringLiteral("BUILDINGS"),
         sheetOf("Buildings",
                 {col("ID", "Id"), col("NAME", "Name"), refCol("SITE", "Site", "SITES", {.cascade = true})}, name)});
    SheetDescriptor rooms =
        sheetOf("Rooms",
                {col("ID", "Id"), col("NAME", "Name"), refCol("BUILDING", "Building", "BUILDINGS", {.cascade = true}),
                 col("PLAN", "Plan", ColumnType::Picture), col("DOC", "Doc", ColumnType::Document)},
                {QStringLiteral("NAME"), QStringLiteral("BUILDING")});
    rooms.refDisplayNameSeparator = QStringLiteral(" / ");
    m->descriptors.insert({QStringLiteral("ROOMS"), rooms});
    SheetDescriptor visits =
        sheetOf("Visits", {col("ID", "Id"), refCol("SITE", "Site", "SITES", {.prevent = true}),
                           refCol("BUILDING", "Building", "BUILDINGS", {.clear = true}),
                           refCol("ROOM", "Room", "ROOMS", {.cascade = true, .clear = true}), col("DAY", "Day"),
                           col("CODE", "Code", ColumnType::String, "", {},
                               std::make_shared<SequenceDescriptor>(QStringLiteral("V"), 3))});
    visits.uniqueConstraints = {UniqueConstraint{{QStringLiteral("SITE"), QStringLiteral("DAY")}}};
    m->descriptors.insert({QStringLiteral("VISITS"), visits});
    // The lead and the mentor are leaves: they lead to no common ancestor, so the cycles they
    // make take no part in reference pairs.
    const auto leaf = [](const char* column) {
        return ReferenceConstraintException{RefExceptionKind::leaf, {QString::fromLatin1(column)}, std::nullopt, {}};
    };
    SheetDescriptor teams = sheetOf(
        "Teams", {col("ID", "Id"), col("NAME", "Name"), refCol("LEAD", "Lead", "PEOPLE", {.cascade = true})}, name);
    teams.referenceConstraintExceptions = {leaf("LEAD")};
    m->descriptors.insert({QStringLiteral("TEAMS"), teams});
    SheetDescriptor people =
        sheetOf("People",
                {col("ID", "Id"), col("NAME", "Name"), refCol("TEAM", "Team", "TEAMS", {.cascade = true}),
                 refCol("MENTOR", "Mentor", "PEOPLE"), refCol("BADGE", "Badge", "ARCHIVE")},
                name);
    people.referenceConstraintExceptions = {leaf("MENTOR")};
    m->descriptors.insert({QStringLiteral("PEOPLE"), people});
    m->descriptors.insert(
        {QStringLiteral("DESKS"), sheetOf("Desks", {col("ID", "Id"), refCol("TEAM", "Team", "TEAMS", {.prevent = true}),
                                                    refCol("OWNER", "Owner", "PEOPLE", {.cascade = true})})});
    return m;
}

inline QStringList cells(std::initializer_list<const char*> texts) {
    QStringList out;
    for (const char* t : texts) out << QString::fromUtf8(t);
    return out;
}

inline RawRow rawRow(std::initializer_list<std::pair<const char*, const char*>> entries) {
    RawRow row;
    for (const auto& [k, v] : entries) row.insert_or_assign(QString::fromUtf8(k), QString::fromUtf8(v));
    return row;
}

// A row as a write hands it to the checks.
inline RowValues writtenRow(std::initializer_list<std::pair<const char*, const char*>> entries) {
    RowValues row;
    for (const auto& [k, v] : entries) row.insert_or_assign(QString::fromUtf8(k), QString::fromUtf8(v));
    return row;
}

// The spreadsheet's rows behind the checks: local copies read offline, the queue on top.
class RowsStore : public WriteCheckStore, public RawRowsSchemaSource {
public:
    RowsStore() {
        offline->available = false;
        // North and South hold the buildings; R12 has no building yet.
        sheet("SITES", {cells({"S1", "North"}), cells({"S2", "South"}), cells({"S3", "East"})});
        sheet("BUILDINGS", {cells({"B3", "Hall", "S1"}), cells({"B4", "Annex", "S2"}), cells({"B5", "Depot", "S1"})});
        sheet("ROOMS",
              {cells({"R7", "Lab", "B3", "_media_7", "_LOCAL_ROOMS_abc123"}), cells({"R8", "Office", "B4", "", ""}),
               cells({"R9", "Store", "B3", "", ""}), cells({"R12", "Shed", "", "", ""})});
        // V4 already shares V2's site and day; V6 and V7 name a building of another site.
        sheet("VISITS", {cells({"V1", "S1", "B3", "R7", "2024-01-01", "V-001"}),
                         cells({"V2", "S2", "B4", "R8", "2024-01-01", "V-002"}), cells({"V3", "S1", "", "", "", ""}),
                         cells({"V4", "S2", "", "", "2024-01-01", ""}), cells({"V6", "S1", "B4", "", "", ""}),
                         cells({"V7", "S2", "B5", "", "", ""})});
        sheet("TEAMS", {cells({"T1", "Red", "P1"}), cells({"T2", "Blue", "P3"})});
        sheet("PEOPLE", {cells({"P1", "Ann", "T1", "", ""}), cells({"P2", "Bob", "T1", "P1", ""}),
                         cells({"P3", "", "T2", "", ""})});
        sheet("DESKS", {cells({"D1", "T1", "P2"}), cells({"D2", "T1", "P3"})});
    }

    void sheet(const char* code, SheetGrid grid) {
        waitTask(files->saveSheetFile(QString::fromLatin1(code), std::move(grid)));
    }
    void queue(QList<FileUpdate> updates) { waitTask(files->saveAllSheetUpdates(std::move(updates))); }

    // ---- the schema, for the rows and as the store's cache ---------------------------------------

    Task<std::shared_ptr<const MetaDatas>> getMetadatas() override {
        std::shared_ptr<const MetaDatas> copy = schema;
        co_return copy;
    }
    std::shared_ptr<const MetaDatas> cachedMetadatas() const override { return cached; }

    // ---- what the checks read ----------------------------------------------------------------

    Task<QList<RawRow>> getDataCache(std::shared_ptr<RawRowsMemo> memo, QString sheet, bool withQueued) override {
        if (!memo->contains(sheet)) ++reads[sheet];
        co_return co_await rows.getDataCache(std::move(memo), std::move(sheet), withQueued);
    }
    Task<std::shared_ptr<const SheetDatas>> getDatas(QString sheet) override {
        auto it = schema->descriptors.find(sheet);
        if (it == schema->descriptors.end()) co_return std::shared_ptr<const SheetDatas>();
        const SheetDescriptor& d = it->second;
        QList<SheetRow> datas;
        const QList<RawRow> raws = co_await rows.loadRawDatas(sheet, false);
        for (const RawRow& raw : raws) {
            SheetRow row;
            for (const auto& [code, text] : raw) {
                auto column = d.columns.find(code);
                row.insert({code, UIValue::fromRawValue(text, column == d.columns.end() ? nullptr : &column->second)});
            }
            datas.append(std::move(row));
        }
        co_return std::make_shared<const SheetDatas>(std::move(datas), d.columns, d.virtualColumns, d.primaryKeyColumn,
                                                     d.refDisplayName);
    }
    Task<QList<FileUpdate>> loadSheetUpdates() override { co_return co_await files->loadSheetUpdates(); }

    std::shared_ptr<const MetaDatas> schema = checkSchema();
    std::shared_ptr<const MetaDatas> cached = schema;
    std::shared_ptr<WebFilesStore> files = std::make_shared<WebFilesStore>();
    std::shared_ptr<FakeBackStore> offline = std::make_shared<FakeBackStore>();
    RawRows rows{files, offline, this};
    // Sheet code -> reads that missed the memo.
    QHash<QString, int> reads;
};

}  // namespace gridlark::test
