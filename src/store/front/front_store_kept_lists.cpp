// Lists kept for the loads and searches of the same request: a load answers with the request's
// list, and a search from its whole list, kept from its last load over the same rows, labels,
// computed values and schema, instead of walking the rows again.
#include "store/front/front_store_lists_parts.h"

#include "platform/worker.h"
#include "store/front/front_store_list_search.h"

#include "model/sheet.h"
#include "model/sheet_datas.h"
#include "model/ui_value.h"
#include "store/view_lists/list_search.h"

#include <QFuture>
#include <QList>
#include <QPromise>
#include <QThreadPool>
#include <QTimer>
#include <qcoro/qcorofuture.h>

#include <algorithm>
#include <exception>
#include <memory>

namespace gridlark {

bool listing::readsTheClock(const QString& condition, const MetaDatas& metadatas) {
    auto reads = [](const QString& text) {
        return text.contains(QLatin1String("NOW"), Qt::CaseInsensitive) ||
               text.contains(QLatin1String("TODAY"), Qt::CaseInsensitive);
    };
    if (reads(condition)) return true;
    for (const auto& [code, descriptor] : metadatas.descriptors) {
        for (const auto& [virtualCode, column] : descriptor.virtualColumns)
            if (reads(column.expression)) return true;
    }
    return false;
}

std::vector<SheetGeneration> listing::loadedSheets(const MetaDatas& metadatas, StoreApi& store) {
    std::vector<SheetGeneration> sheets;
    sheets.reserve(metadatas.descriptors.size());
    for (const auto& [code, descriptor] : metadatas.descriptors) {
        SheetGeneration loaded;
        try {
            if (auto datas = store.getSheetDatas(code)) loaded = {datas.get(), datas->generation()};
        } catch (const std::exception&) {
            // A sheet that cannot be read counts as not loaded.
        }
        sheets.push_back(loaded);
    }
    return sheets;
}

namespace {

using listing::loadedSheets;

// A request's whole list, kept with its search texts for the searches typed over it, with what
// it was loaded from: the store, the request, the schema and every loaded sheet as they were,
// and the listed sheet's computed values it read.
struct KeptSearchList {
    std::weak_ptr<const AsyncStore> store;
    std::optional<QString> sheet;
    int index = -1;
    Context context;
    LoadListOptions options;
    std::shared_ptr<const MetaDatas> metadatas;
    std::vector<SheetGeneration> sheets;
    // The listed sheet (one of `sheets`) and its computed values' storage when the list was kept:
    // forgetting them (after an edit, a reload) makes a new list of them.
    const SheetDatas* listed = nullptr;
    const void* computed = nullptr;
    ListDatas list;
    // The words of the last search answered line by line while the search texts were not built
    // yet, and the lines it found: a search that only adds to those words reads those lines
    // alone until the texts are there.
    QStringList lastWords;
    std::vector<int> lastFound;

    bool isRequest(const AsyncStore* s, const std::optional<QString>& listed, int i, const Context& c,
                   const LoadListOptions& o) const {
        // Whether the search texts are prepared changes no line.
        return store.lock().get() == s && sheet == listed && index == i && context == c &&
               options.applyParentFilter == o.applyParentFilter && options.overrideForm == o.overrideForm &&
               options.sort == o.sort && options.sortColumnName == o.sortColumnName &&
               options.sortAscending == o.sortAscending;
    }
    // Whether the rows, labels and schema it was loaded from are still those of its store.
    bool isCurrent(const AsyncStore* s, const std::shared_ptr<const MetaDatas>& m,
                   const std::vector<SheetGeneration>& loaded) const {
        // The listed sheet is still loaded when every sheet is as it was.
        return store.lock().get() == s && metadatas == m && sheets == loaded &&
               listed->virtualValues.constData() == computed;
    }
};

// The request alone, as kept lists are compared with it.
KeptSearchList requestAlone(const std::shared_ptr<AsyncStore>& store, const std::optional<QString>& sheet, int index,
                            const Context& context, const LoadListOptions& options) {
    KeptSearchList request;
    request.store = store;
    request.sheet = sheet;
    request.index = index;
    request.context = context;
    request.options = options;
    return request;
}

// The kept lists of every open store, used by the UI thread only. A list loaded before any row,
// label or schema changed would answer with what was there; such lists, and those of closed
// stores, are let go (with the cells they hold alive) at the next search or kept list.
QList<std::shared_ptr<KeptSearchList>>& keptSearchLists() {
    static QList<std::shared_ptr<KeptSearchList>> lists;
    return lists;
}

// Whether to drop a kept list: when so, its lines (the last hold on them, unless a screen still
// shows them) are let go away from the window.
bool dropKeptList(KeptSearchList& kept, bool drop) {
    if (drop) FrontStore::releaseLines(std::move(kept.list.lines));
    return drop;
}

// The lines at the found positions, in order, copied by a few threads each into its own run of
// the list: most of the copy's time is the first write to each page of fresh memory (in large
// pages where the system has them), and the system zeroes pages for each thread at once.
QList<FilteredLine> copyFoundLines(const QList<FilteredLine>& lines, const std::vector<int>& found) {
    const size_t parts = listing::searchThreads(found.size());
    listing::ListMadeInParts<FilteredLine> made(found.size(), parts);
    const size_t step = (found.size() + parts - 1) / parts;
    listing::runParts(parts, [&](size_t part) {
        const size_t from = std::min(found.size(), part * step);
        const size_t to = std::min(found.size(), from + step);
        made.make(part, from, to, [&](FilteredLine* at, size_t first, size_t end) {
            size_t k = first;
            try {
                for (; k < end; ++k) new (at + (k - first)) FilteredLine(lines.at(found[k]));
            } catch (...) {
                std::destroy(at, at + (k - first));
                throw;
            }
        });
    });
    return made.take();
}

void dropOutdatedSearchLists(const AsyncStore& store, const std::shared_ptr<const MetaDatas>& metadatas,
                             const std::vector<SheetGeneration>& sheets) {
    keptSearchLists().removeIf([&](const std::shared_ptr<KeptSearchList>& kept) {
        const std::shared_ptr<const AsyncStore> owner = kept->store.lock();
        return dropKeptList(*kept, !owner || (owner.get() == &store && !kept->isCurrent(&store, metadatas, sheets)));
    });
}

void keepSearchList(std::shared_ptr<KeptSearchList> kept, const AsyncStore& store) {
    dropOutdatedSearchLists(store, kept->metadatas, kept->sheets);
    keptSearchLists().removeIf([&](const std::shared_ptr<KeptSearchList>& other) {
        return dropKeptList(*other, other->isRequest(&store, kept->sheet, kept->index, kept->context, kept->options));
    });
    // A screen searches one or two lists at a time.
    constexpr qsizetype kKeptLists = 3;
    if (keptSearchLists().size() >= kKeptLists) dropKeptList(*keptSearchLists().takeFirst(), true);
    keptSearchLists().append(std::move(kept));
}

// The lines the last search of a request answered from its rows found (or a later search found
// among them), with the words it searched and what the lines were made from: they are the lines
// of the request's whole list that hold those words, in its order, for as long as the schema and
// every loaded sheet stay as they were. A later search whose every earlier word lies within one
// of its words finds its lines among them: a line holding its words holds the earlier ones. It
// answers the keystrokes that follow the first without waiting for the whole list, and reads
// fewer lines than the whole list's texts until those are built.
struct FoundLines {
    KeptSearchList request;  // the request alone
    std::shared_ptr<const MetaDatas> metadatas;
    std::vector<SheetGeneration> madeFrom;
    QStringList words;
    ListDatas list;

    bool isCurrent(const AsyncStore* store, const std::shared_ptr<const MetaDatas>& m,
                   const std::vector<SheetGeneration>& loaded) const {
        return request.store.lock().get() == store && metadatas == m && madeFrom == loaded;
    }
};

QList<std::shared_ptr<FoundLines>>& foundLinesOfSearches() {
    static QList<std::shared_ptr<FoundLines>> found;
    return found;
}

// Whether a line holding every word of `words` holds every word of `earlier`.
bool narrowsWords(const QStringList& words, const QStringList& earlier) {
    if (earlier.isEmpty()) return false;
    return std::all_of(earlier.begin(), earlier.end(), [&](const QString& e) {
        return std::any_of(words.begin(), words.end(), [&](const QString& w) { return w.contains(e); });
    });
}

// Keeps the lines a search found for the later searches of the request that narrow it, in place
// of what the request kept before; lines made from other sheets or another schema, or for a
// closed store, are let go.
void keepFoundLines(std::shared_ptr<FoundLines> found, const AsyncStore& store) {
    const std::vector<SheetGeneration> loaded = found->madeFrom;
    foundLinesOfSearches().removeIf([&](const std::shared_ptr<FoundLines>& other) {
        const std::shared_ptr<const AsyncStore> owner = other->request.store.lock();
        const bool drop = !owner || (owner.get() == &store && !other->isCurrent(&store, found->metadatas, loaded)) ||
                          other->request.isRequest(&store, found->request.sheet, found->request.index,
                                                   found->request.context, found->request.options);
        if (drop) FrontStore::releaseLines(std::move(other->list.lines));
        return drop;
    });
    // A screen searches one or two lists at a time.
    constexpr qsizetype kKept = 3;
    if (foundLinesOfSearches().size() >= kKept)
        FrontStore::releaseLines(std::move(foundLinesOfSearches().takeFirst()->list.lines));
    foundLinesOfSearches().append(std::move(found));
}

// The lines found by the last search of the request, when the new words narrow its words and
// nothing they were made from changed since.
std::shared_ptr<FoundLines> foundLinesNarrowedBy(const AsyncStore& store, const std::optional<QString>& sheet,
                                                 int index, const Context& context, const LoadListOptions& options,
                                                 const std::shared_ptr<const MetaDatas>& metadatas,
                                                 const std::vector<SheetGeneration>& loaded, const QStringList& words) {
    for (const std::shared_ptr<FoundLines>& found : std::as_const(foundLinesOfSearches())) {
        if (found->request.isRequest(&store, sheet, index, context, options) &&
            found->isCurrent(&store, metadatas, loaded) && narrowsWords(words, found->words))
            return found;
    }
    return nullptr;
}

// A whole list being built after a search was answered from its rows, for the keystrokes that
// follow: a later search of the same request waits for it rather than walking the rows again.
struct FollowingList {
    KeptSearchList request;  // the request alone
    QFuture<void> done;
};

QList<std::shared_ptr<FollowingList>>& followingLists() {
    static QList<std::shared_ptr<FollowingList>> lists;
    return lists;
}

std::optional<QFuture<void>> followingList(const AsyncStore& store, const std::optional<QString>& sheet, int index,
                                           const Context& context, const LoadListOptions& options) {
    for (const std::shared_ptr<FollowingList>& following : std::as_const(followingLists()))
        if (following->request.isRequest(&store, sheet, index, context, options)) return following->done;
    return std::nullopt;
}

// Lets go of the lines searches of the request found.
void letFoundLinesGo(const KeptSearchList& request) {
    const std::shared_ptr<const AsyncStore> store = request.store.lock();
    foundLinesOfSearches().removeIf([&](const std::shared_ptr<FoundLines>& found) {
        const bool drop =
            found->request.isRequest(store.get(), request.sheet, request.index, request.context, request.options);
        if (drop) FrontStore::releaseLines(std::move(found->list.lines));
        return drop;
    });
}

// The same once the whole list's texts, being built, answer the searches instead.
Task<void> letFoundLinesGoOnceTextsBuilt(std::shared_ptr<FollowingList> following, QFuture<void> building) {
    if (building.isValid() && !building.isFinished()) co_await building;
    letFoundLinesGo(following->request);
}

// Builds the whole list (kept by the load, its search texts built after) and lets the waiting
// searches go on, whatever happens.
Task<void> buildFollowingList(std::weak_ptr<AsyncStore> owner, std::shared_ptr<FollowingList> following,
                              std::shared_ptr<QPromise<void>> promise) {
    struct Done {
        std::shared_ptr<FollowingList> following;
        std::shared_ptr<QPromise<void>> promise;
        // Whether the whole list's texts are being built: the lines searches found go once they are.
        bool textsFollow = false;
        ~Done() {
            followingLists().removeAll(following);
            promise->finish();
            if (!textsFollow) letFoundLinesGo(following->request);
        }
    } done{following, promise};
    std::shared_ptr<AsyncStore> store = owner.lock();
    if (!store) co_return;
    const KeptSearchList& request = following->request;
    Task<listing::LoadedLines> loading =
        listing::loadLines(store, request.sheet, request.index, request.context, request.options, nullptr);
    listing::LoadedLines loaded = co_await std::move(loading);
    for (const std::shared_ptr<KeptSearchList>& kept : std::as_const(keptSearchLists())) {
        if (!kept->isRequest(store.get(), request.sheet, request.index, request.context, request.options)) continue;
        if (!kept->list.searchIndex) FrontStore::prepareSearch(kept->list);
        spawn(letFoundLinesGoOnceTextsBuilt(following, listing::searchTextsBuilding(*kept->list.searchIndex)));
        done.textsFollow = true;
    }
}

// Builds the request's whole list once the window is back to its events: the search that asked
// for it is answered first.
void followWithWholeList(const std::shared_ptr<AsyncStore>& store, const std::optional<QString>& sheet, int index,
                         const Context& context, const LoadListOptions& options) {
    if (followingList(*store, sheet, index, context, options)) return;
    auto following = std::make_shared<FollowingList>();
    following->request = requestAlone(store, sheet, index, context, options);
    auto promise = std::make_shared<QPromise<void>>();
    promise->start();
    following->done = promise->future();
    followingLists().append(following);
    std::weak_ptr<AsyncStore> owner = store;
    QTimer::singleShot(0, [owner, following, promise] { spawn(buildFollowingList(owner, following, promise)); });
}

}  // namespace

int listing::wholeListsFollowing() { return int(followingLists().size()); }

int listing::foundLinesKept() { return int(foundLinesOfSearches().size()); }

void listing::keepList(const std::shared_ptr<AsyncStore>& store, const ListRequest& request, const QString& condition,
                       const std::shared_ptr<const MetaDatas>& metadatas, std::vector<SheetGeneration> madeFrom,
                       const SheetDatas& listed, const ListDatas& list) {
    if (list.lines.size() < linesKept) return;
    if (request.options.prepareSearch) FrontStore::prepareSearch(list);
    // Kept for the loads and searches of the same request: the lines are shared with the caller's
    // list (as long as neither changes them) and so are the texts being built.
    if (readsTheClock(condition, *metadatas)) return;
    auto kept = std::make_shared<KeptSearchList>();
    kept->store = store;
    kept->sheet = request.sheet;
    kept->index = request.index;
    kept->context = request.context;
    kept->options = request.options;
    kept->metadatas = metadatas;
    kept->sheets = std::move(madeFrom);
    kept->listed = &listed;
    kept->computed = listed.virtualValues.constData();
    kept->list = list;
    // The sheets as they are now: a list made from sheets edited since is never kept.
    if (!kept->isCurrent(store.get(), metadatas, loadedSheets(*metadatas, *store))) return;
    keepSearchList(std::move(kept), *store);
}

std::optional<ListDatas> listing::keptList(const std::shared_ptr<AsyncStore>& store, const ListRequest& request,
                                           const std::shared_ptr<const MetaDatas>& metadatas,
                                           const SheetDatas& listed) {
    const std::vector<SheetGeneration> loaded = loadedSheets(*metadatas, *store);
    for (const std::shared_ptr<KeptSearchList>& kept : std::as_const(keptSearchLists())) {
        if (kept->listed != &listed ||
            !kept->isRequest(store.get(), request.sheet, request.index, request.context, request.options) ||
            !kept->isCurrent(store.get(), metadatas, loaded))
            continue;
        if (request.options.prepareSearch && !kept->list.searchIndex) FrontStore::prepareSearch(kept->list);
        return kept->list;
    }
    return std::nullopt;
}

void FrontStore::releaseLines(QList<FilteredLine> lines) {
    // The lines may share their cells with copies held elsewhere: each share is counted
    // atomically, so the last holder frees them on whichever thread it lets go.
    if (lines.size() < listing::rowsListedAway) return;
    workerPool()->start([lines = std::move(lines)]() mutable { lines = QList<FilteredLine>(); });
}

Task<ListDatas> listing::searchList(std::shared_ptr<AsyncStore> store, std::optional<QString> sheet, int index,
                                    QString search, Context context, LoadListOptions options) {
    auto metadatas = co_await store->getMetadatas();
    co_await store->waitForStoreCachesAvailable();
    const QStringList words = ListSearch::words(search);
    // The whole list, kept from the last load of the same request over the same rows, else
    // loaded (and kept when long) with its search texts built beside.
    const std::vector<SheetGeneration> loadedNow = loadedSheets(*metadatas, *store);
    dropOutdatedSearchLists(*store, metadatas, loadedNow);
    std::shared_ptr<KeptSearchList> kept;
    for (const std::shared_ptr<KeptSearchList>& candidate : std::as_const(keptSearchLists()))
        if (candidate->isRequest(store.get(), sheet, index, context, options)) kept = candidate;
    // Until the whole list's texts are built, a search that narrows the last one answered reads
    // the lines that one found.
    std::shared_ptr<FoundLines> narrowed;
    if (!kept || !kept->list.searchIndex || !FrontStore::searchPrepared(kept->list))
        narrowed = foundLinesNarrowedBy(*store, sheet, index, context, options, metadatas, loadedNow, words);
    // A whole list following an earlier search of the same request is waited for.
    if (!kept && !narrowed) {
        if (std::optional<QFuture<void>> following = followingList(*store, sheet, index, context, options)) {
            QFuture<void> done = *following;
            co_await done;
            dropOutdatedSearchLists(*store, metadatas, loadedSheets(*metadatas, *store));
            for (const std::shared_ptr<KeptSearchList>& candidate : std::as_const(keptSearchLists()))
                if (candidate->isRequest(store.get(), sheet, index, context, options)) kept = candidate;
        }
    }
    ListDatas whole;
    if (narrowed) {
        whole = narrowed->list;
    } else if (kept) {
        whole = kept->list;
    } else {
        // Kept for the next keystrokes; its texts are built once this search is answered. A list
        // whose rows are walked on worker threads makes only the lines that hold the words, and
        // the whole list follows.
        LoadListOptions loading = options;
        loading.keepForSearch = true;
        auto rowSearch = std::make_shared<RowSearch>();
        rowSearch->text = search;
        std::optional<QString> listedSheet = sheet;
        Context listedContext = context;
        Task<LoadedLines> loadingFound = loadLines(store, listedSheet, index, listedContext, loading, rowSearch);
        LoadedLines loaded = co_await std::move(loadingFound);
        if (loaded.searched) {
            ++searchesAnsweredFromRows;
            if (loaded.lasting) {
                auto found = std::make_shared<FoundLines>();
                found->request = requestAlone(store, sheet, index, context, options);
                found->metadatas = std::move(loaded.metadatas);
                found->madeFrom = std::move(loaded.madeFrom);
                found->words = words;
                found->list = loaded.list;
                keepFoundLines(std::move(found), *store);
            }
            followWithWholeList(store, sheet, index, context, loading);
            co_return std::move(loaded.list);
        }
        whole = std::move(loaded.list);
        for (const std::shared_ptr<KeptSearchList>& candidate : std::as_const(keptSearchLists()))
            if (candidate->isRequest(store.get(), sheet, index, context, options)) kept = candidate;
    }
    const bool building = whole.searchIndex && !FrontStore::searchPrepared(whole);
    // While the texts are being built, a search that only adds to the words of the last one
    // answered line by line reads the lines that one found.
    const bool narrows = building && kept && narrowsWords(words, kept->lastWords);
    std::vector<int> found;
    if (narrowed) {
        ++searchesNarrowedFromAnswers;
        if (whole.lines.size() < listing::rowsListedAway) {
            found = searchEachLine(whole, search);
        } else {
            auto readEach = [whole, search] { return searchEachLine(whole, search); };
            Task<std::vector<int>> reading = runBesideWorkers(std::move(readEach));
            found = co_await std::move(reading);
        }
    } else if (!whole.searchIndex || narrows) {
        // No texts yet: each line is read once for this search (what building the texts of every
        // line first would cost, without keeping them); the texts are built on a worker thread
        // afterwards, for the keystrokes that follow.
        std::optional<std::vector<int>> among;
        if (narrows) among = kept->lastFound;
        if (whole.lines.size() < listing::rowsListedAway) {
            found = searchEachLine(whole, search, among ? &*among : nullptr);
        } else {
            auto readEach = [whole, search, among = std::move(among)] {
                return searchEachLine(whole, search, among ? &*among : nullptr);
            };
            Task<std::vector<int>> reading = runBesideWorkers(std::move(readEach));
            found = co_await std::move(reading);
        }
        if (kept) {
            kept->lastWords = words;
            kept->lastFound = found;
        }
    } else {
        // Texts still being built on a worker thread are awaited, and a long list's texts read
        // beside the window, not on it.
        Task<std::optional<std::vector<int>>> reading = FrontStore::searchLinesAway(whole, search);
        std::optional<std::vector<int>> read = co_await std::move(reading);
        found = std::move(*read);
    }
    ListDatas result;
    result.primaryKeyColumn = whole.primaryKeyColumn;
    result.columns = whole.columns;
    result.virtualColumns = whole.virtualColumns;
    result.form = whole.form;
    result.doneColumn = whole.doneColumn;
    result.actions = whole.actions;
    result.conditionError = whole.conditionError;
    // A copy of a line that reads compact cells shares them and its computed cells with the kept
    // line; a search that keeps every line shares the whole list.
    if (found.size() == size_t(whole.lines.size())) {
        result.lines = whole.lines;
    } else if (found.size() < size_t(listing::rowsListedAway)) {
        result.lines.reserve(qsizetype(found.size()));
        for (const int i : found) result.lines.append(whole.lines.at(i));
    } else {
        // Copying many lines takes the window past a frame: done on a worker thread, each copy
        // counting its share of the cells atomically.
        auto copy = [lines = whole.lines, found = std::move(found)] { return copyFoundLines(lines, found); };
        Task<QList<FilteredLine>> copying = runBesideWorkers(std::move(copy));
        result.lines = co_await std::move(copying);
    }
    // The texts of a list searched line by line are built once its lines are handed over.
    if (kept && !kept->list.searchIndex) FrontStore::prepareSearch(kept->list);
    // The next keystroke reads the fewer lines this one found, unless the lines it narrowed were
    // let go meanwhile (the whole list's texts built while this one read): kept again, nothing
    // would let them go.
    if (narrowed && foundLinesOfSearches().contains(narrowed)) {
        auto fewer = std::make_shared<FoundLines>(*narrowed);
        fewer->words = words;
        fewer->list = result;
        keepFoundLines(std::move(fewer), *store);
    }
    co_return result;
}

}  // namespace gridlark
