// Write checks and removal planning on a generated spreadsheet: 100 sites, 1,000 buildings,
// 10,000 rooms and 100,000 visits naming a site, a building and a room, with a unique day per
// site and a sequence code. What a user's save, an import and a removal cost.
#include "platform/wait.h"
#include "store/async/cascade_planner.h"
#include "store/async/write_checks.h"
#include "store/files/file_update.h"
#include "model/sheet.h"
#include "model/sheet_datas.h"

#include <QCoreApplication>
#include <benchmark/benchmark.h>

namespace gridlark {
namespace {

// Each count is ten times the one before, and rows are linked by remainder: a site has 10
// buildings, a building 10 rooms and a room 10 visits.
constexpr int kSites = 100;
constexpr int kBuildings = 1000;
constexpr int kRooms = 10000;
constexpr int kVisits = 100000;

// Makes a column whose label is its code and whose key flag is set only for ID. The default
// descriptor is created anew at each call, so columns do not share one.
PersistentColumnDescriptor column(const char* code, QLatin1StringView type = ColumnType::String,
                                  const char* reference = "", bool cascade = false,
                                  TypeDescriptorPtr descriptor = std::make_shared<TypeSpecificDescriptor>()) {
    const QString c = QString::fromLatin1(code);
    return PersistentColumnDescriptor(c, QString(type), std::move(descriptor), c, QString::fromLatin1(reference),
                                      c == QLatin1String("ID"), cascade, false, false);
}

// Files the columns under their codes and uses ID as the display column, so a row's label is its
// key.
SheetDescriptor sheet(const char* label, QList<PersistentColumnDescriptor> columns) {
    SheetDescriptor d;
    d.label = QString::fromLatin1(label);
    for (PersistentColumnDescriptor& c : columns) d.columns.insert({c.columnCode, std::move(c)});
    d.refDisplayName = {QStringLiteral("ID")};
    return d;
}

// The cascade flag is set on the links from building to site, room to building, and visit to site
// and to room. The visit's BUILDING link lacks it, so the cascade from a building reaches its
// visits through their rooms.
std::shared_ptr<const MetaDatas> schema() {
    auto m = std::make_shared<MetaDatas>();
    m->descriptors.insert({QStringLiteral("SITES"), sheet("Sites", {column("ID")})});
    m->descriptors.insert({QStringLiteral("BUILDINGS"),
                           sheet("Buildings", {column("ID"), column("SITE", ColumnType::Reference, "SITES", true)})});
    m->descriptors.insert(
        {QStringLiteral("ROOMS"),
         sheet("Rooms", {column("ID"), column("BUILDING", ColumnType::Reference, "BUILDINGS", true)})});
    SheetDescriptor visits = sheet("Visits", {column("ID"), column("SITE", ColumnType::Reference, "SITES", true),
                                              column("BUILDING", ColumnType::Reference, "BUILDINGS"),
                                              column("ROOM", ColumnType::Reference, "ROOMS", true), column("DAY"),
                                              column("CODE", ColumnType::String, "", false,
                                                     std::make_shared<SequenceDescriptor>(QStringLiteral("V"), 6))});
    // A site may have only one visit per day. Generated days must therefore differ within a site.
    visits.uniqueConstraints = {UniqueConstraint{{QStringLiteral("SITE"), QStringLiteral("DAY")}}};
    m->descriptors.insert({QStringLiteral("VISITS"), visits});
    return m;
}

// The prefix keeps the keys of different sheets apart, and N keeps imported visits from meeting
// the stored V keys.
QString key(char prefix, int i) { return QLatin1Char(prefix) + QString::number(i); }

// Rows held in memory; the local and the service rows are the same here.
class BenchStore : public WriteCheckStore {
public:
    BenchStore() {
        // Stores a sheet in two forms: raw texts for getDataCache and an indexed SheetDatas for
        // getDatas. The sheet must exist in the schema, which is ready because member initializers
        // run before the constructor body.
        auto add = [this](const QString& sheet, QList<RawRow> rows) {
            const SheetDescriptor& d = meta->descriptors.at(sheet);
            QList<SheetRow> datas;
            for (const RawRow& raw : rows) {
                SheetRow row;
                for (const auto& [code, text] : raw) row.insert({code, UIValue(text)});
                datas.append(std::move(row));
            }
            cached.insert({sheet, std::make_shared<const SheetDatas>(std::move(datas), d.columns, d.virtualColumns,
                                                                     d.primaryKeyColumn, d.refDisplayName)});
            // The raw rows are moved away last, since the loop above still reads them.
            raw.insert({sheet, std::move(rows)});
        };
        QList<RawRow> sites, buildings, rooms, visits;
        for (int i = 0; i < kSites; ++i) sites.append(row({{"ID", key('S', i)}}));
        // One more building than rooms use: moving it to another site breaks nothing.
        for (int i = 0; i <= kBuildings; ++i)
            buildings.append(row({{"ID", key('B', i)}, {"SITE", key('S', i % kSites)}}));
        for (int i = 0; i < kRooms; ++i)
            rooms.append(row({{"ID", key('R', i)}, {"BUILDING", key('B', i % kBuildings)}}));
        // The building is derived from the room and the site from the building, so a visit's three
        // references agree. Visit 12345 has room R2345, building B345 and site S45, which is also
        // the site stored for B345. Its day is its own number, so no site and day pair occurs
        // twice.
        for (int i = 0; i < kVisits; ++i) {
            const int room = i % kRooms;
            const int building = room % kBuildings;
            visits.append(row({{"ID", key('V', i)},
                               {"SITE", key('S', building % kSites)},
                               {"BUILDING", key('B', building)},
                               {"ROOM", key('R', room)},
                               {"DAY", QString::number(i)},
                               {"CODE", QStringLiteral("V-%1").arg(i, 6, 10, QLatin1Char('0'))}}));
        }
        add(QStringLiteral("SITES"), sites);
        add(QStringLiteral("BUILDINGS"), buildings);
        add(QStringLiteral("ROOMS"), rooms);
        add(QStringLiteral("VISITS"), visits);
    }

    static RawRow row(std::initializer_list<std::pair<const char*, QString>> cells) {
        RawRow r;
        for (const auto& [code, value] : cells) r.insert({QString::fromLatin1(code), value});
        return r;
    }
    // A row as a write hands it to the checks.
    static RowValues written(std::initializer_list<std::pair<const char*, QString>> cells) {
        // Builds the same cells as row() and copies them into the type the checks take.
        const RawRow r = row(cells);
        return RowValues(r.begin(), r.end());
    }

    std::shared_ptr<const MetaDatas> cachedMetadatas() const override { return meta; }
    // The first request for a sheet puts its rows in the caller's memo, and later ones with that
    // memo are answered from it. The unnamed flag is ignored. Parameters are taken by value so
    // that the coroutine holds its own copies, even if the caller's temporaries are gone.
    Task<QList<RawRow>> getDataCache(std::shared_ptr<RawRowsMemo> memo, QString sheet, bool) override {
        QList<RawRow> rows;
        auto known = memo->find(sheet);
        if (known != memo->end()) {
            rows = known->second;
            co_return rows;
        }
        // Needs a sheet that the constructor added; getDatas, by contrast, answers an unknown name
        // with a null pointer.
        rows = raw.at(sheet);
        memo->insert({sheet, rows});
        co_return rows;
    }
    Task<std::shared_ptr<const SheetDatas>> getDatas(QString sheet) override {
        auto it = cached.find(sheet);
        co_return it == cached.end() ? std::shared_ptr<const SheetDatas>() : it->second;
    }
    // No updates are pending, so the checks see the generated rows alone.
    Task<QList<FileUpdate>> loadSheetUpdates() override { co_return QList<FileUpdate>(); }

    // Has to be initialized here or earlier than the constructor body, which looks up each sheet's
    // descriptor in it.
    std::shared_ptr<const MetaDatas> meta = schema();
    OrderedMap<QString, QList<RawRow>> raw;
    OrderedMap<QString, std::shared_ptr<const SheetDatas>> cached;
};

// One instance serves all the benchmarks. Each uses it before its loop, so the first to run builds
// the rows outside the timed part.
BenchStore& store() {
    static BenchStore instance;
    return instance;
}

// A user saves one visit: a new day, the same room.
void BM_SaveOneVisit(benchmark::State& state) {
    WriteChecks checks(&store());
    // The written row leaves out SITE and BUILDING. The stored V500 belongs to S0, as 500 % 100 =
    // 0, and no stored visit has the day "new", so the pair is free.
    const RowValues values =
        BenchStore::written({{"ID", key('V', 500)}, {"DAY", QStringLiteral("new")}, {"ROOM", key('R', 500)}});
    for (auto _ : state) waitTask(checks._checkConstraints(QStringLiteral("VISITS"), values, false));
}
BENCHMARK(BM_SaveOneVisit)->Unit(benchmark::kMillisecond);

// A building moves to another site: every visit is tested for a pair the move would break.
void BM_MoveBuildingToAnotherSite(benchmark::State& state) {
    WriteChecks checks(&store());
    // B1000 is the extra building that no room names. It is stored under S0, as 1000 % 100 = 0, so
    // writing S1 is a real move.
    const RowValues values = BenchStore::written({{"ID", key('B', kBuildings)}, {"SITE", key('S', 1)}});
    for (auto _ : state) waitTask(checks._checkConstraints(QStringLiteral("BUILDINGS"), values, false));
}
BENCHMARK(BM_MoveBuildingToAnotherSite)->Unit(benchmark::kMillisecond);

// An import of 1,000 new visits against the service's copy, the memos shared over the rows.
void BM_ImportThousandVisits(benchmark::State& state) {
    WriteChecks checks(&store());
    QList<RowValues> imported;
    QSet<QString> keys;
    for (int i = 0; i < 1000; ++i) {
        // The factor 7 spreads the rows over 1,000 different rooms, up to R6993, without wrapping.
        // Row 200 gets R1400, B400 and S0, which agree with the stored rows.
        const int room = (i * 7) % kRooms;
        const int building = room % kBuildings;
        imported.append(BenchStore::written({{"ID", key('N', i)},
                                             {"SITE", key('S', building % kSites)},
                                             {"BUILDING", key('B', building)},
                                             {"ROOM", key('R', room)},
                                             {"DAY", QStringLiteral("n%1").arg(i)}}));
        // Collects the keys of the whole import up front, so the check of each row is given all of
        // them and not just its own.
        keys.insert(key('N', i));
    }
    for (auto _ : state) {
        // New memos in each pass make every import pay once for reading and indexing the sheets.
        // The rows of a pass then share them, because the options hold pointers to the same memos.
        ConstraintCheckOptions options;
        options.datasCache = std::make_shared<RawRowsMemo>();
        options.byPkCache = std::make_shared<RowsByKeyMemo>();
        options.uniqueIndexCache = std::make_shared<UniqueIndexMemo>();
        options.importSelfPks = keys;
        options.submittedScope = false;
        for (const RowValues& row : imported)
            waitTask(checks._checkConstraints(QStringLiteral("VISITS"), row, true, options));
    }
}
BENCHMARK(BM_ImportThousandVisits)->Unit(benchmark::kMillisecond);

// Removing a site: 10 buildings, 100 rooms and 1,000 visits go with it; then the check.
void BM_PlanSiteRemoval(benchmark::State& state) {
    WriteChecks checks(&store());
    CascadePlanner planner(&store(), &checks);
    for (auto _ : state) {
        // Planning adds to the plan, so each pass needs an empty one.
        auto plan = std::make_shared<RemovalPlan>();
        // Creates the container for references to clear; the benchmark that removes all rooms
        // leaves it unset.
        plan->referencesToClear.emplace();
        auto memo = std::make_shared<RawRowsMemo>();
        // S7 owns B7, B107 and so on up to B907. The plan must be filled before the next call,
        // which checks the items gathered here, and both use one memo so that sheets already
        // fetched are reused.
        waitTask(planner.prepareCascadeRemove(plan, store().meta, QStringLiteral("SITES"), key('S', 7), false, memo));
        waitTask(planner.checkRemovePrevented(plan->items, false, memo));
        benchmark::DoNotOptimize(plan->items.size());
    }
}
BENCHMARK(BM_PlanSiteRemoval)->Unit(benchmark::kMillisecond);

// Removing every room as one removal (emptying the sheet): 10,000 rooms and 100,000 visits.
void BM_PlanAllRoomsRemoval(benchmark::State& state) {
    WriteChecks checks(&store());
    CascadePlanner planner(&store(), &checks);
    for (auto _ : state) {
        // One plan and one memo serve all 10,000 rooms, so the rows gathered for one room stay in
        // the plan while the next is added.
        auto plan = std::make_shared<RemovalPlan>();
        auto memo = std::make_shared<RawRowsMemo>();
        for (int i = 0; i < kRooms; ++i) {
            waitTask(
                planner.prepareCascadeRemove(plan, store().meta, QStringLiteral("ROOMS"), key('R', i), false, memo));
        }
        // Runs once after the loop, so it judges the complete set of rows to be removed and not
        // each room on its own.
        waitTask(planner.checkRemovePrevented(plan->items, false, memo));
        benchmark::DoNotOptimize(plan->items.size());
    }
}
BENCHMARK(BM_PlanAllRoomsRemoval)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace gridlark

int main(int argc, char** argv) {
    // The core application is enough here, as nothing is drawn.
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    // Initialize has already taken out the flags it knows, so anything left over is a mistyped
    // option and ends the run with code 1.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
