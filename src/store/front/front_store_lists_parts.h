#pragma once
// What the view-list sources share: the columns read on every line, the threads a long walk
// uses, the state a kept list or kept rows are checked against, and the kept lists that answer
// searches typed over a loaded list.
#include "platform/memory.h"
#include "store/front/front_store.h"
#include "model/list_datas.h"
#include "model/sheet_datas.h"

#include <QFuture>
#include <QList>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace gridlark {

class StoreApi;
struct EvalVariables;

namespace listing {

// A column read on every line of a list. Lines usually hold their cells in the same order, with
// keys that share one text: the entry at the place found last is tried first, compared by the
// address of its text, before the map's lookup.
struct LineColumn {
    QString code;
    bool reference = false;
    std::ptrdiff_t position = -1;
    // The column's place in the compact cells that lines read, found last.
    std::ptrdiff_t compactPosition = -1;

    template <typename Map>
    const typename Map::mapped_type* in(const Map& map) {
        if (position >= 0 && size_t(position) < map.size()) {
            auto candidate = map.nth(size_t(position));
            const QString& key = candidate->first;
            if (key.size() == code.size() && (key.constData() == code.constData() || key == code))
                return &candidate->second;
        }
        auto found = map.find(code);
        if (found == map.end()) return nullptr;
        position = found - map.begin();
        code = found->first;
        return &found->second;
    }
    // A line's labels hold shared codes (sharedColumnCode): the one found last is compared by
    // address.
    const QString* in(const LineLabels& labels) {
        if (sharedCode) {
            if (const QString* label = labels.labelOf(sharedCode)) return label;
        }
        auto found = labels.find(code);
        if (found == labels.end()) return nullptr;
        sharedCode = found->sharedCode;
        return &found->label;
    }
    const QString* sharedCode = nullptr;
};

// From this many rows, a list of every row as it is (what the data screen loads for each sheet)
// is built away from the window thread; from fewer, a list that evaluates that many rows (a
// row's computed columns may each read many rows of other sheets). Read on the window thread;
// tests raise them to compare with the walk made there.
inline int rowsListedAway = 8192;
inline int rowsEvaluatedAway = 2048;
// The referenced keys of a list labelled on one thread: more are labelled on several. Tests
// lower it to label a short list on several threads.
inline size_t keysLabelledPerThread = 4096;

// Lines a thread reads at least: a list of fewer is read on one thread. Tests lower it to read
// short lists on several.
inline size_t linesPerThread = 4096;

// Threads that read a list of that many lines: one for a short list, never more than the cores
// this process may run on.
size_t searchThreads(size_t lines);
// The cores this process may run on (its affinity), at least one.
size_t usableCores();

// Runs part(0) to part(parts - 1), each but the first on a thread of its own (or here when no
// thread can be started), and returns once every part has run; then raises what the first part
// that failed raised (a part's thread never ends the application).
template <typename Part>
void runParts(size_t parts, Part part) {
    std::vector<std::exception_ptr> failures(parts);
    auto guarded = [&](size_t p) {
        try {
            part(p);
        } catch (...) {
            failures[p] = std::current_exception();
        }
    };
    std::vector<std::thread> threads;
    threads.reserve(parts);
    for (size_t p = 1; p < parts; ++p) {
        try {
            threads.emplace_back(guarded, p);
        } catch (const std::system_error&) {
            guarded(p);  // no thread to spare
        }
    }
    guarded(0);
    for (std::thread& thread : threads) thread.join();
    for (const std::exception_ptr& failure : failures) {
        if (failure) std::rethrow_exception(failure);
    }
}

// `list` sized to `count` default values, its storage asked for in large pages first: each small
// page of fresh memory costs a fault when first written, which dominates filling a list of a
// million lines.
template <typename List>
void resizeLarge(List& list, size_t count) {
    list.reserve(decltype(list.size())(count));
    adviseLargePages(list.data(), count * sizeof(*list.data()));
    list.resize(decltype(list.size())(count));
}

// A list of `count` elements made in parts, each part making its own elements on the thread that
// then fills them: a list of a million lines made at its full size on one thread would have that
// thread write every fresh page (the system zeroing each) before any part could start. The
// storage is asked for once, at its final size, in large pages first; nothing is made twice.
template <typename T>
class ListMadeInParts {
public:
    ListMadeInParts(size_t count, size_t parts) : made_(parts, {0, 0}) {
        if (count == 0) return;
        data_ = QArrayDataPointer<T>(QTypedArrayData<T>::allocate(qsizetype(count)));
        if (!data_.data()) throw std::bad_alloc();
        count_ = count;
        adviseLargePages(data_.data(), count * sizeof(T));
    }
    ListMadeInParts(const ListMadeInParts&) = delete;
    ListMadeInParts& operator=(const ListMadeInParts&) = delete;
    ~ListMadeInParts() {
        for (const auto& [from, to] : made_) std::destroy(begin() + from, begin() + to);
    }

    // The elements [from, to) of part `part`, made by `make(first, from, to)`, which must make each
    // of them in place (from the first on) and raise nothing once it started; what it raises first
    // leaves the part unmade. Parts make ranges of their own, in any order, on any threads.
    template <typename Make>
    T* make(size_t part, size_t from, size_t to, Make make) {
        if (from < to) {
            make(begin() + from, from, to);
            made_[part] = {from, to};
        }
        return begin() + from;
    }
    T* begin() { return data_.data(); }

    // The list, once its parts made every element (in order, without a gap).
    QList<T> take() {
        std::sort(made_.begin(), made_.end());
        size_t end = 0;
        for (const auto& [from, to] : made_) {
            if (from == to) continue;
            if (from != end) throw std::logic_error("a list made in parts has a gap");
            end = to;
        }
        if (end != count_) throw std::logic_error("a list made in parts has a gap");
        made_.clear();
        data_.size = qsizetype(count_);
        return QList<T>(std::exchange(data_, QArrayDataPointer<T>()));
    }

private:
    QArrayDataPointer<T> data_;
    size_t count_ = 0;
    std::vector<std::pair<size_t, size_t>> made_;
};

// Whether the condition, or a virtual column it may read, may read the time of day: its rows
// are then never remembered. Any virtual column of any sheet counts, as "#" paths reach them.
bool readsTheClock(const QString& condition, const MetaDatas& metadatas);

// Every sheet of the schema as loaded now (none for one that is not loaded).
std::vector<SheetGeneration> loadedSheets(const MetaDatas& metadatas, StoreApi& store);

// The values of a virtual column computed ahead of the walk over a list's rows; a row without
// one is evaluated as usual. A fold gives a number for nearly every row: a million rows hold
// their numbers in eight bytes each (a value would take four times that, all of it fresh memory
// written once), the few other values apart.
class FoldedAhead {
public:
    QString code;

    // Room for `rows` rows, none of them known.
    void resize(size_t rows);
    // Sets the value of a row; on several threads at once for different rows, `others` being the
    // calling thread's own (joined by addOthers once every thread is done).
    void set(int row, const EvalValue& value, std::vector<std::pair<int, EvalValue>>& others);
    void addOthers(std::vector<std::pair<int, EvalValue>> others);
    // The value of a row; none when the row was not folded ahead.
    EvalValue value(int row) const;
    bool known(int row) const { return kinds_[size_t(row)] != kUnknown; }

private:
    enum Kind : char { kUnknown, kReal, kInt, kOther };
    std::vector<quint64> bits_;  // by row: the real's or the integer's bits
    std::vector<char> kinds_;    // by row
    // The rows of another kind of value, in order.
    std::vector<std::pair<int, EvalValue>> others_;
};

// The listed virtual columns that fold the rows of one backward hop without a condition,
// computed for every row at once (see the definition), but for the rows whose value `computed`
// (the sheet's computed values, by row) holds. `variables` is bound to a row of the sheet.
// `keepInputs`: whether the numbers read and the rows found are kept on the folded sheet for the
// next folds (see the definition).
std::vector<FoldedAhead> foldAhead(const SheetDatas& datas, const QList<RowVirtualValues>& computed,
                                   const QStringList& forcedVirtuals, EvalVariables& variables, bool keepInputs = true);

// Once a folder is read, on a worker: the folds of the list of every column of each sheet long
// enough to be walked away, made and kept on the sheet as that list's walk keeps them, so that a
// search typed first over that list finds them made. Its inputs are not kept: the folds alone
// take a few bytes a row.
void foldListsAheadOnceOpened(const std::shared_ptr<AsyncStore>& store);
// The folds being made that way (read on any thread).
int listsFoldingAhead();

// The request a list was loaded for, as a kept list is looked up by it.
struct ListRequest {
    std::optional<QString> sheet;
    int index = -1;
    Context context;
    LoadListOptions options;
};

// From this many lines, a list whose rows were evaluated, or that a screen searches, is kept for
// the loads and searches of the same request (a screen loads its list again after each return
// to it; evaluating a million rows takes seconds). Read on the window thread; tests lower it.
inline qsizetype linesKept = 2000;

// Keeps the list for the later loads of the same request and for the searches typed over it,
// unless its condition (`condition`) or a computed column reads the clock; `madeFrom` is every
// loaded sheet as the list's rows were read. For a screen that searches the list it loaded
// (`prepareSearch`), a long list's search texts are built on a worker thread.
void keepList(const std::shared_ptr<AsyncStore>& store, const ListRequest& request, const QString& condition,
              const std::shared_ptr<const MetaDatas>& metadatas, std::vector<SheetGeneration> madeFrom,
              const SheetDatas& listed, const ListDatas& list);

// The list kept for the same request, when every row, label and schema it was made from is as it
// was and the listed sheet's computed values were not forgotten since; its search texts are built
// on a worker thread if the request prepares them.
std::optional<ListDatas> keptList(const std::shared_ptr<AsyncStore>& store, const ListRequest& request,
                                  const std::shared_ptr<const MetaDatas>& metadatas, const SheetDatas& listed);

// The builds of search texts on a worker thread that stopped because no list held them any more.
inline std::atomic<int> searchTextBuildsStopped{0};

// Completes once the search texts being built on a worker thread are there (at once when none
// are being built), the window going on meanwhile.
Task<void> searchTextsBuilt(std::shared_ptr<SearchTextIndex> texts);
// The build of the search texts on a worker thread, to be awaited without holding them.
QFuture<void> searchTextsBuilding(const SearchTextIndex& texts);

// The positions, in order, of the list's lines (or of those `among` gives, in order) whose shown
// texts hold every word of the search, each line read as it comes: for a list searched once
// before its search texts are built, at a cost like building them but with nothing kept.
// Long lists are read by a few threads; the lines are only read.
std::vector<int> searchEachLine(const ListDatas& list, const QString& search, const std::vector<int>* among = nullptr);

// The lines of the request's whole list that hold the search's words.
Task<ListDatas> searchList(std::shared_ptr<AsyncStore> store, std::optional<QString> sheet, int index, QString search,
                           Context context, LoadListOptions options);

}  // namespace listing
}  // namespace gridlark
