// Searching a loaded list as the user types: each line's shown texts lower-cased once into one
// buffer (read on a few threads), then every keystroke scans that buffer, a keystroke that only
// adds to the words of the one before scanning the lines that one kept.
#include "store/front/front_store.h"

#include "store/front/front_store_lists_parts.h"
#include "store/front/list_word_scan.h"
#include "model/sheet.h"
#include "model/sheet_datas.h"
#include "model/ui_value.h"
#include "store/view_lists/list_search.h"

#include <QFuture>
#include <qcoro/qcorofuture.h>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <numeric>
#include <string_view>
#include <thread>

namespace gridlark {

using listing::LineColumn;
using listing::searchThreads;

namespace {

// Appends the joined texts of a line lower-cased as ListSearch::haystack lower-cases them text
// by text (case mapping works character by character and the line feed between texts stays),
// as UTF-8: a word occurs in a text exactly where its UTF-8 bytes occur in the text's. ASCII and
// the accented letters of Latin-1 are lower-cased here; any other letter goes through the full
// case mapping.
void appendLowerCasedUtf8(QByteArray& out, const QString& joined) {
    const QChar* data = joined.constData();
    const qsizetype n = joined.size();
    const qsizetype at = out.size();
    // Grown by doubling: a resize past the capacity reallocates to the exact size.
    if (at + 2 * n > out.capacity()) out.reserve(std::max(2 * out.capacity(), at + 2 * n));
    out.resize(at + 2 * n);
    char* target = out.data() + at;
    qsizetype written = 0;
    for (qsizetype i = 0; i < n; ++i) {
        char16_t c = data[i].unicode();
        if (c < 0x80) {
            target[written++] = char(c >= u'A' && c <= u'Z' ? c + (u'a' - u'A') : c);
        } else if (c < 0x100) {
            if (c >= 0xC0 && c <= 0xDE && c != 0xD7) c += 0x20;
            target[written++] = char(0xC0 | (c >> 6));
            target[written++] = char(0x80 | (c & 0x3F));
        } else {
            out.resize(at);
            out += joined.toLower().toUtf8();
            return;
        }
    }
    out.resize(at + written);
}

// The lower-cased search texts that one thread reads, one after the other, and for each line
// read where its text is in them.
struct SearchTexts {
    struct Span {
        qsizetype line = 0;
        qsizetype start = 0;
        qsizetype length = 0;
    };
    QByteArray pool;
    std::vector<Span> spans;
};

// Appends a stored cell's UTF-8 text lower-cased as appendLowerCasedUtf8 lower-cases a text:
// ASCII and the accented letters of Latin-1 in place, any other letter through the full case
// mapping.
void appendLowerCasedStoredUtf8(QByteArray& out, QUtf8StringView text) {
    const char* data = text.data();
    const qsizetype n = text.size();
    const qsizetype at = out.size();
    if (at + n > out.capacity()) out.reserve(std::max(2 * out.capacity(), at + n));
    out.resize(at + n);
    char* target = out.data() + at;
    for (qsizetype i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(data[i]);
        if (c < 0x80) {
            target[i] = char(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
        } else if ((c == 0xC2 || c == 0xC3) && i + 1 < n) {
            // U+0080 to U+00FF: the capitals U+00C0 to U+00DE (but U+00D7) are C3 80 to C3 9E.
            auto next = static_cast<unsigned char>(data[i + 1]);
            if (c == 0xC3 && next >= 0x80 && next <= 0x9E && next != 0x97) next += 0x20;
            target[i] = char(c);
            target[i + 1] = char(next);
            ++i;
        } else {
            out.resize(at);
            out += QString::fromUtf8(text).toLower().toUtf8();
            return;
        }
    }
}

// Reads the search texts of the lines at positions [first, last) of the reading order. The
// lines' values are only read, never given their shown form: another thread (the one that shows
// the list) may be reading them at the same time.
void readSearchTexts(const QList<FilteredLine>& lines, std::vector<LineColumn> columns,
                     const std::pair<std::uintptr_t, qsizetype>* first,
                     const std::pair<std::uintptr_t, qsizetype>* last, SearchTexts& out) {
    // Room for the texts at once, from the size of the lines' stored rows: growing would copy
    // them over and over, and room never written costs no memory.
    qsizetype perLine = 32;
    if (first != last) {
        if (const CompactCells* compact = lines[first->second].values.compactCells();
            compact && compact->rowCount() > 0)
            perLine = qsizetype(compact->heldBytes() / size_t(compact->rowCount())) + 64;
    }
    out.pool.reserve((last - first) * perLine);
    out.spans.reserve(size_t(last - first));
    // The shown forms of numbers and dates, by column and raw text: most columns hold far fewer
    // different values than lines, and formatting one costs much more than finding it. A column
    // whose first values seldom repeat (a computed total: under one in four found again) is
    // formatted value by value: filling the memo would cost more than it saves.
    constexpr qsizetype kShownMemoLimit = 1 << 16;
    constexpr int kMemoTrial = 8192;
    struct ShownMemo {
        QHash<QString, QString> byRaw;
        int lookups = 0;
        int hits = 0;
        bool used = true;
    };
    std::vector<ShownMemo> shownByRaw(columns.size());
    QString shown;
    // The shown text of a number or date value with that raw text, formatted on a copy: the
    // value itself may be read by another thread.
    auto shownText = [&](size_t c, const UIValue& value, const QString& raw) -> const QString& {
        ShownMemo& memo = shownByRaw[c];
        if (memo.used) {
            ++memo.lookups;
            auto known = memo.byRaw.constFind(raw);
            if (known != memo.byRaw.constEnd()) {
                ++memo.hits;
                return known.value();
            }
            if (memo.lookups == kMemoTrial && memo.hits * 4 < memo.lookups) {
                memo.used = false;
                memo.byRaw = {};
            }
        }
        shown = value.withRawValue(raw).getFormattedValue().text;
        if (memo.used && memo.byRaw.size() < kShownMemoLimit) memo.byRaw.insert(raw, shown);
        return shown;
    };
    for (auto it = first; it != last; ++it) {
        const qsizetype i = it->second;
        const FilteredLine& line = lines[i];
        const CompactCells* compact = line.values.compactCells();
        const qsizetype start = out.pool.size();
        // The texts are joined by a line feed, as ListSearch::haystack joins them, empty ones left out.
        auto separate = [&] {
            if (out.pool.size() > start) out.pool.append('\n');
        };
        for (size_t c = 0; c < columns.size(); ++c) {
            LineColumn& column = columns[c];
            if (column.reference) {
                const QString* label = column.in(line.referenceLabels);
                if (!label || label->isEmpty()) continue;
                separate();
                appendLowerCasedUtf8(out.pool, *label);
                continue;
            }
            if (compact) {
                const int position = compact->position(column.code, column.compactPosition);
                if (position >= 0) {
                    column.compactPosition = position;
                    const QUtf8StringView raw = compact->utf8(line.values.compactRow(), position);
                    if (raw.isEmpty()) continue;
                    const UIValue& prototype = compact->prototype(position);
                    if (prototype.kind() == UIValue::Kind::plain) {
                        separate();
                        appendLowerCasedStoredUtf8(out.pool, raw);
                    } else if (const QString& text = shownText(c, prototype, QString::fromUtf8(raw)); !text.isEmpty()) {
                        separate();
                        appendLowerCasedUtf8(out.pool, text);
                    }
                    continue;
                }
            }
            const UIValue* value = compact ? line.values.heldValue(column.code) : column.in(line.values);
            if (!value || value->rawValue().isEmpty()) continue;
            // A plain value shows its raw text.
            const QString& text =
                value->kind() == UIValue::Kind::plain ? value->rawValue() : shownText(c, *value, value->rawValue());
            if (text.isEmpty()) continue;
            separate();
            appendLowerCasedUtf8(out.pool, text);
        }
        out.spans.push_back({i, start, out.pool.size() - start});
    }
}

// Whether the line's text holds every word (each as UTF-8).
bool holdsEveryWord(std::string_view text, const std::vector<QByteArray>& words) {
    const QByteArrayView line(text.data(), qsizetype(text.size()));
    for (const QByteArray& word : words)
        if (!listing::holdsWord(line, word)) return false;
    return true;
}

}  // namespace

// Threads that read the search texts of a list of that many lines: one for a short list.
size_t listing::searchThreads(size_t lines) {
    constexpr size_t linesPerThread = 4096;
    const size_t cores = std::max(1u, std::thread::hardware_concurrency());
    return std::clamp<size_t>(lines / linesPerThread, 1, std::min<size_t>(cores, 4));
}

// The lower-cased shown texts of a list's lines, one after the other as UTF-8, and what the last
// search found: a search that only adds to the words of the one before (the next keystroke)
// scans the lines that one kept.
struct SearchTextIndex {
    // Running while the texts are built on a worker thread: the texts below are read only once
    // it has finished.
    QFuture<void> building;
    // The build on the worker thread failed: the texts are built again where they are needed,
    // and that build reports the failure.
    bool failed = false;
    // The texts as the threads that read them laid them out, each line's where it lies.
    std::vector<QByteArray> pools;
    std::vector<std::string_view> texts;
    QStringList lastWords;
    std::vector<int> lastFound;
    bool searched = false;

    std::string_view text(int line) const { return texts[size_t(line)]; }

    std::vector<int> filter(const QString& search) {
        const QStringList words = ListSearch::words(search);
        const int count = int(texts.size());
        std::vector<int> found;
        if (words.isEmpty()) {
            found.resize(size_t(count));
            std::iota(found.begin(), found.end(), 0);
            return found;
        }
        // A line holding every new word holds every earlier word that is part of a new one.
        bool narrows = searched && !lastWords.isEmpty();
        for (const QString& earlier : std::as_const(lastWords)) {
            narrows = narrows &&
                      std::any_of(words.begin(), words.end(), [&](const QString& w) { return w.contains(earlier); });
        }
        std::vector<QByteArray> needles;
        for (const QString& word : words) needles.push_back(word.toUtf8());
        if (narrows) {
            found.reserve(lastFound.size());
            for (int line : lastFound)
                if (holdsEveryWord(text(line), needles)) found.push_back(line);
        } else {
            found.reserve(size_t(count));
            for (int line = 0; line < count; ++line)
                if (holdsEveryWord(text(line), needles)) found.push_back(line);
        }
        lastWords = words;
        lastFound = found;
        searched = true;
        return found;
    }
};

namespace {

// The columns whose texts a search reads: each shown by its text, or by its reference label.
std::vector<LineColumn> searchedColumns(const ListDatas& list) {
    std::vector<LineColumn> columns;
    for (const QString& code : list.form.columns) {
        auto p = list.columns.find(code);
        if (p != list.columns.end()) {
            columns.push_back({code, p->second.type == ColumnType::Reference});
            continue;
        }
        auto v = list.virtualColumns.find(code);
        if (v != list.virtualColumns.end()) columns.push_back({code, v->second.type == ColumnType::Reference});
    }
    return columns;
}

// Fills the index with the search texts of the lines.
void buildSearchTexts(const QList<FilteredLine>& lines, const std::vector<LineColumn>& columns,
                      SearchTextIndex& index) {
    // Sorting leaves the lines' cells where they were built: the lines are read in the order
    // of their cells in memory, which reads far faster than a random walk.
    // Lines that read compact cells are read in row order, the order of their texts.
    const qsizetype count = lines.size();
    std::vector<std::pair<std::uintptr_t, qsizetype>> order;
    order.reserve(size_t(count));
    for (qsizetype i = 0; i < count; ++i) {
        const SheetRow& values = lines[i].values;
        std::uintptr_t place = 0;
        if (values.compactCells()) {
            place = std::uintptr_t(values.compactRow());
        } else if (!values.empty()) {
            place = reinterpret_cast<std::uintptr_t>(&*values.begin());
        }
        order.emplace_back(place, i);
    }
    std::sort(order.begin(), order.end());
    // A long list is read by a few threads, each over its own run of lines: reading waits on
    // memory far more than it computes. The formats are per thread.
    const size_t parts = searchThreads(size_t(count));
    std::vector<SearchTexts> texts(parts);
    std::vector<std::exception_ptr> errors(parts);
    const size_t step = (order.size() + parts - 1) / parts;
    auto readPart = [&](size_t part) {
        try {
            const size_t from = std::min(order.size(), part * step);
            const size_t to = std::min(order.size(), from + step);
            readSearchTexts(lines, columns, order.data() + from, order.data() + to, texts[part]);
        } catch (...) {
            errors[part] = std::current_exception();
        }
    };
    listing::runParts(parts, readPart);
    for (const std::exception_ptr& error : errors)
        if (error) std::rethrow_exception(error);
    // Each line's text is read where its thread wrote it: copying every text into one buffer
    // would cost as much again, in fresh memory.
    index.texts.assign(size_t(count), std::string_view());
    index.pools.reserve(texts.size());
    for (SearchTexts& part : texts) {
        const QByteArray& pool = index.pools.emplace_back(std::move(part.pool));
        for (const auto& span : part.spans)
            index.texts[size_t(span.line)] = std::string_view(pool.constData() + span.start, size_t(span.length));
        part.spans = {};
    }
}

}  // namespace

void FrontStore::prepareSearch(const ListDatas& list) {
    if (list.searchIndex) return;
    auto index = std::make_shared<SearchTextIndex>();
    // The worker reads its own handle on the lines (a holder that changes them meanwhile changes
    // its own copy) and holds the index it fills, which may outlive the list.
    index->building = QtConcurrent::run([lines = list.lines, columns = searchedColumns(list), index] {
        try {
            buildSearchTexts(lines, columns, *index);
        } catch (...) {
            index->pools.clear();
            index->texts.clear();
            index->failed = true;
        }
    });
    list.searchIndex = std::move(index);
}

Task<void> listing::searchTextsBuilt(std::shared_ptr<SearchTextIndex> texts) {
    if (!texts || !texts->building.isValid() || texts->building.isFinished()) co_return;
    QFuture<void> building = texts->building;
    co_await building;
}

bool FrontStore::searchPrepared(const ListDatas& list) {
    return list.searchIndex && (!list.searchIndex->building.isValid() || list.searchIndex->building.isFinished());
}

std::vector<int> FrontStore::searchLines(const ListDatas& list, const QString& search) {
    if (list.searchIndex && list.searchIndex->building.isValid()) {
        list.searchIndex->building.waitForFinished();
        list.searchIndex->building = QFuture<void>();
        if (list.searchIndex->failed) list.searchIndex.reset();
    }
    if (!list.searchIndex) {
        auto index = std::make_shared<SearchTextIndex>();
        buildSearchTexts(list.lines, searchedColumns(list), *index);
        list.searchIndex = std::move(index);
    }
    return list.searchIndex->filter(search);
}

}  // namespace gridlark
