// The grid's search texts: each column's shown texts and labels lower-cased, a text kept once
// however many rows name it, with the records of long texts that let a search skip them.
#include "data_editor/viewer/grid_model.h"
#include "data_editor/viewer/grid_search_records.h"

#include "platform/memory.h"
#include "store/front/front_store_lists_parts.h"

#include <algorithm>
#include <array>
#include <bit>
#include <limits>
#include <numeric>
#include <utility>

namespace gridlark::grid {

namespace {
QByteArray lowerUtf8(QByteArrayView bytes) {
    bool ascii = true;
    for (char ch : bytes)
        if (uchar(ch) >= 0x80) {
            ascii = false;
            break;
        }
    if (ascii) {
        QByteArray out(bytes.data(), bytes.size());
        for (char& ch : out)
            if (ch >= 'A' && ch <= 'Z') ch = char(ch + 32);
        return out;
    }
    return QString::fromUtf8(bytes).toLower().toUtf8();
}

}  // namespace

namespace {
// The texts of a column are given sketches when they hold this many bytes each, on average.
constexpr size_t kSketchedTextBytes = 40;

// The bytes of a column's texts read to choose its commonest pairs and words.
constexpr size_t kSampledBytes = 2 << 20;

// Gives the column's commonest pairs of adjacent bytes a bit each, by the number of texts holding
// them in a sample of about 2 MB spread over the column (enough to rank them, and quick beside the
// making of the records), and the other pairs, seen or not, one of the remaining bits by a hash. A
// two-byte word whose pair has a bit of its own is answered from the records; the others only skip
// texts.
void choosePairBits(SearchText& index) {
    const size_t count = index.start.size() - 1;
    const char* blob = index.blob.constData();
    const size_t stride = std::max<size_t>(1, size_t(index.blob.size()) / kSampledBytes);
    std::vector<quint32> texts(65536, 0);
    std::vector<quint32> last(65536, std::numeric_limits<quint32>::max());
    for (size_t t = 0; t < count; t += stride) {
        for (quint32 at = index.start[t]; at + 2 < index.start[t + 1]; ++at) {
            const size_t pair = pairAt(blob + at);
            if (last[pair] == t) continue;
            last[pair] = quint32(t);
            ++texts[pair];
        }
    }
    std::vector<quint16> seen;
    for (size_t pair = 0; pair < texts.size(); ++pair)
        if (texts[pair] != 0) seen.push_back(quint16(pair));
    const size_t own = std::min({seen.size(), searchOwnPairBits, size_t(255)});
    std::partial_sort(seen.begin(), seen.begin() + std::ptrdiff_t(own), seen.end(),
                      [&](quint16 a, quint16 b) { return texts[a] != texts[b] ? texts[a] > texts[b] : a < b; });
    const size_t shared = 256 - own;
    index.pairBit.resize(65536);
    for (size_t pair = 0; pair < 65536; ++pair)
        index.pairBit[pair] = quint8(own + (size_t(quint32(pair) * 0x9E3779B1u) >> 16) % shared);
    for (size_t i = 0; i < own; ++i) index.pairBit[seen[i]] = quint8(i);
    index.ownPairBits = own;
}

// A column of texts shorter than those given sketches but holding this many bytes each, on average,
// may be given a record of the bytes of each text (16 bytes a text) beside those of its blocks.
constexpr size_t kRecordedTextBytes = 24;

QByteArrayView textAt(const SearchText& index, size_t t) {
    return QByteArrayView(index.blob.constData() + index.start[t], qsizetype(index.start[t + 1] - index.start[t]) - 1);
}

// Whether the blocks of a column hold many more different bytes than each of their texts: then a
// record a text skips most texts for a word of bytes found in every block (the letters of names in
// e-mail addresses, each address holding a few of them), where the blocks' records skip nothing.
// A column of phone numbers, whose texts each hold most of the digits, keeps its blocks' records.
// Read on up to 256 blocks spread over the column.
bool textsDifferFromTheirBlocks(const SearchText& index) {
    const size_t count = index.start.size() - 1;
    const size_t blocks = index.blockSketch.size();
    const size_t step = std::max<size_t>(1, blocks / 256);
    // The bits of each text's record and of its block's, summed over the texts read.
    size_t blockBits = 0;
    size_t textBits = 0;
    for (size_t b = 0; b < blocks; b += step) {
        const int inBlock = std::popcount(index.blockSketch[b][0]) + std::popcount(index.blockSketch[b][1]);
        for (size_t t = b * SearchText::kTextsABlock; t < std::min(count, (b + 1) * SearchText::kTextsABlock); ++t) {
            std::array<quint64, 2> one{0, 0};
            addToSketch(one, textAt(index, t));
            textBits += size_t(std::popcount(one[0]) + std::popcount(one[1]));
            blockBits += size_t(inBlock);
        }
    }
    return blockBits * 2 >= textBits * 3;
}

// The bytes a search's words never hold: it is split at them.
inline bool isBlank(char ch) { return ch == ' ' || (ch >= '\t' && ch <= '\r'); }

// Calls `word(bytes)` for each run of bytes between blanks of the text, in order.
template <typename Word>
void forEachWord(QByteArrayView text, Word word) {
    const char* at = text.data();
    const char* end = at + text.size();
    while (at < end) {
        while (at < end && isBlank(*at)) ++at;
        const char* first = at;
        while (at < end && !isBlank(*at)) ++at;
        if (at > first) word(QByteArrayView(first, at - first));
    }
}

// An open table of words (views of texts that stay where they are) and a number for each.
class WordTable {
public:
    explicit WordTable(size_t places) : slots_(places, 0) {}
    size_t size() const { return words_.size(); }
    QByteArrayView word(size_t i) const { return words_[i].first; }
    quint32& number(size_t i) { return words_[i].second; }
    // The place of the word, or of the slot where it would go; -1 when it is not there.
    qsizetype find(QByteArrayView word) const {
        const size_t mask = slots_.size() - 1;
        for (size_t at = qHashBits(word.data(), size_t(word.size()), 0) & mask;; at = (at + 1) & mask) {
            if (slots_[at] == 0) return -1;
            if (words_[slots_[at] - 1].first == word) return qsizetype(slots_[at] - 1);
        }
    }
    void add(QByteArrayView word, quint32 number) {
        if ((words_.size() + 1) * 4 > slots_.size() * 3) {
            std::vector<quint32> old = std::exchange(slots_, std::vector<quint32>(slots_.size() * 2, 0));
            for (const quint32 slot : old)
                if (slot != 0) slots_[freeSlot(words_[slot - 1].first)] = slot;
        }
        words_.emplace_back(word, number);
        slots_[freeSlot(word)] = quint32(words_.size());
    }

private:
    size_t freeSlot(QByteArrayView word) const {
        const size_t mask = slots_.size() - 1;
        size_t at = qHashBits(word.data(), size_t(word.size()), 0) & mask;
        while (slots_[at] != 0) at = (at + 1) & mask;
        return at;
    }
    std::vector<quint32> slots_;
    std::vector<std::pair<QByteArrayView, quint32>> words_;
};

// The column's commonest words, by the number of texts holding them in the same sample as the
// pairs', are given a bit each in the order of `ownWords`.
void chooseOwnWords(SearchText& index) {
    const size_t count = index.start.size() - 1;
    const char* blob = index.blob.constData();
    // Past this many different words the sample only counts those already met.
    constexpr size_t kCountedWords = 1 << 16;
    const size_t stride = std::max<size_t>(1, size_t(index.blob.size()) / kSampledBytes);
    WordTable met(1024);
    std::vector<quint32> texts;
    for (size_t t = 0; t < count; t += stride) {
        const QByteArrayView text(blob + index.start[t], qsizetype(index.start[t + 1] - index.start[t]) - 1);
        forEachWord(text, [&](QByteArrayView word) {
            const qsizetype at = met.find(word);
            if (at < 0) {
                if (met.size() >= kCountedWords) return;
                met.add(word, quint32(t));
                texts.push_back(1);
            } else if (met.number(size_t(at)) != quint32(t)) {
                met.number(size_t(at)) = quint32(t);
                ++texts[size_t(at)];
            }
        });
    }
    std::vector<quint32> order(met.size());
    std::iota(order.begin(), order.end(), 0);
    const size_t own = std::min({order.size(), searchOwnWordBits, size_t(127)});
    std::partial_sort(order.begin(), order.begin() + std::ptrdiff_t(own), order.end(),
                      [&](quint32 a, quint32 b) { return texts[a] != texts[b] ? texts[a] > texts[b] : a < b; });
    for (size_t i = 0; i < own; ++i) index.ownWords.push_back(met.word(order[i]).toByteArray());
}

// Sets in `words` the bit of each of the text's words among `own` (found by word, numbered by
// bit), and the last bit when it holds any other word.
void addWordsToSketch(std::array<quint64, 2>& words, QByteArrayView text, const WordTable& own) {
    forEachWord(text, [&](QByteArrayView word) {
        const qsizetype at = own.find(word);
        const unsigned bit = at < 0 ? 127 : unsigned(at);
        words[bit >> 6] |= quint64(1) << (bit & 63);
    });
}

// The lower-case texts of one column's cells: shown texts of typed cells are made the way
// getCell and getFormattedValue make them, so that this can run away from the sheet. A stored
// text met again names the text made for it the first time (lower-cased and formatted once);
// a column whose first rows hardly repeat is kept as one text per row.
// `held`, when given, keeps only the rows where it holds a cell: a reference label stays at its
// position when its column moves or is deleted, and is not searched where no cell lies any more.
template <typename Texts>
SearchText lowerTexts(const Texts& texts, const std::optional<UIValue>& prototype, const QHash<int, UIValue>* others,
                      const CellTexts* held = nullptr) {
    SearchText index;
    const int rows = std::max(texts.size(), 0);
    const bool typed = prototype && prototype->kind() != UIValue::Kind::plain;
    auto addText = [&](QByteArrayView lower) {
        index.start.push_back(quint32(index.blob.size()));
        index.blob.append(lower);
        index.blob.append('\0');
        return quint32(index.start.size() - 1);
    };
    auto isAbsent = [&](int r) { return !texts.has(r) || (held && !held->has(r)); };
    auto lowerOf = [&](int r) -> QByteArray {
        if (isAbsent(r)) return {};
        if (others) {
            const auto other = others->constFind(r);
            if (other != others->constEnd()) return other.value().getFormattedValue().text.toLower().toUtf8();
        }
        if (typed) {
            const UIValue& p = *prototype;
            const UIValue value = p.kind() == UIValue::Kind::number
                                      ? UIValue(UINumberValue(texts.get(r), p.numberDescriptor()))
                                      : UIValue(UIDateValue(texts.get(r), p.dateDescriptor()));
            return value.getFormattedValue().text.toLower().toUtf8();
        }
        return lowerUtf8(texts.bytes(r));
    };
    // Stored texts already met, with the text made for each: an open table of their places + 1
    // (0: free), found by the stored bytes' hash and told apart by those bytes, which stay where
    // they are during the build.
    std::vector<std::pair<QByteArrayView, quint32>> met;
    std::vector<quint32> table(1024, 0);
    auto place = [&](QByteArrayView bytes, size_t hash) {
        const size_t mask = table.size() - 1;
        size_t at = hash & mask;
        while (table[at] != 0 && met[table[at] - 1].first != bytes) at = (at + 1) & mask;
        return at;
    };
    auto grow = [&] {
        std::vector<quint32> old = std::exchange(table, std::vector<quint32>(table.size() * 2, 0));
        for (const quint32 slot : old) {
            if (slot == 0) continue;
            const QByteArrayView bytes = met[slot - 1].first;
            table[place(bytes, qHashBits(bytes.data(), size_t(bytes.size()), 0))] = slot;
        }
    };
    std::vector<quint32>& ids = index.ids;
    ids.resize(size_t(rows));
    // Absent cells (and labels without a cell) read as the empty text, kept once.
    std::optional<quint32> empty;
    // Past that many rows, a column whose texts hardly repeat is kept one text per row.
    constexpr int kRowsBeforeJudging = 4096;
    int row = 0;
    bool sharing = true;
    for (; row < rows; ++row) {
        if (row == kRowsBeforeJudging && index.start.size() * 8 > size_t(row) * 7) {
            sharing = false;
            break;
        }
        if (isAbsent(row)) {
            if (!empty) empty = addText({});
            ids[size_t(row)] = *empty;
            continue;
        }
        if (others && others->contains(row)) {
            ids[size_t(row)] = addText(lowerOf(row));
            continue;
        }
        const QByteArrayView bytes = texts.bytes(row);
        const size_t at = place(bytes, qHashBits(bytes.data(), size_t(bytes.size()), 0));
        if (table[at] != 0) {
            ids[size_t(row)] = met[table[at] - 1].second;
            continue;
        }
        const quint32 text = addText(lowerOf(row));
        met.emplace_back(bytes, text);
        table[at] = quint32(met.size());
        ids[size_t(row)] = text;
        if (met.size() * 4 > table.size() * 3) grow();
    }
    if (!sharing) {
        // One text per row: the rows read so far are written again in order, then the others.
        SearchText shared = std::exchange(index, SearchText());
        shared.start.push_back(quint32(shared.blob.size()));  // the end of its last text
        index.start.reserve(size_t(rows) + 1);
        index.blob.reserve(shared.blob.size() * (qsizetype(rows) / std::max(row, 1) + 1));
        for (int r = 0; r < row; ++r) {
            const quint32 t = shared.ids[size_t(r)];
            addText(QByteArrayView(shared.blob.constData() + shared.start[t],
                                   qsizetype(shared.start[t + 1] - shared.start[t]) - 1));
        }
        shared = SearchText();
        for (int r = row; r < rows; ++r) addText(lowerOf(r));
    } else if (std::all_of(ids.begin(), ids.end(), [&, r = quint32(0)](quint32 id) mutable { return id == r++; })) {
        // Every row its own text, in order: the rows need not name them.
        ids = std::vector<quint32>();
    } else if (index.start.size() <= std::min<size_t>(searchSmallIdTexts, 65'536)) {
        index.smallIds.assign(ids.begin(), ids.end());
        ids = std::vector<quint32>();
    } else {
        ids.shrink_to_fit();
    }
    index.start.push_back(quint32(index.blob.size()));
    index.start.shrink_to_fit();
    index.blob.squeeze();
    // A column whose texts are long (notes, descriptions) has most of a keystroke's bytes to read:
    // their sketches spare the reading of the texts that cannot hold the words.
    const size_t count = index.start.size() - 1;
    if (count > 0 && size_t(index.blob.size()) >= count * kSketchedTextBytes) {
        choosePairBits(index);
        chooseOwnWords(index);
        WordTable own(256);
        for (size_t i = 0; i < index.ownWords.size(); ++i) own.add(index.ownWords[i], quint32(i));
        index.sketch.assign(count, {0, 0});
        index.pairSketch.assign(count, {0, 0, 0, 0});
        index.wordSketch.assign(count, {0, 0});
        // A column of a million notes holds some 150 MB: its records are made on several threads.
        constexpr size_t kTextsOnThreads = 8192;
        const size_t parts = count < kTextsOnThreads ? 1 : std::clamp<size_t>(listing::usableCores(), 1, 4);
        listing::runParts(parts, [&](size_t part) {
            for (size_t t = count * part / parts; t < count * (part + 1) / parts; ++t) {
                const QByteArrayView text(index.blob.constData() + index.start[t],
                                          qsizetype(index.start[t + 1] - index.start[t]) - 1);
                addToSketch(index.sketch[t], text);
                addPairsToSketch(index.pairSketch[t], text, index.pairBit.data());
                addWordsToSketch(index.wordSketch[t], text, own);
            }
        });
    } else if (count > 0) {
        const size_t blocks = (count + SearchText::kTextsABlock - 1) / SearchText::kTextsABlock;
        index.blockSketch.assign(blocks, {0, 0});
        for (size_t b = 0; b < blocks; ++b) {
            const quint32 from = index.start[b * SearchText::kTextsABlock];
            const quint32 to = index.start[std::min(count, (b + 1) * SearchText::kTextsABlock)];
            addToSketch(index.blockSketch[b], QByteArrayView(index.blob.constData() + from, qsizetype(to - from)));
        }
        if (size_t(index.blob.size()) >= count * kRecordedTextBytes && textsDifferFromTheirBlocks(index)) {
            index.sketch.assign(count, {0, 0});
            constexpr size_t kTextsOnThreads = 65536;
            const size_t parts = count < kTextsOnThreads ? 1 : std::clamp<size_t>(listing::usableCores(), 1, 4);
            listing::runParts(parts, [&](size_t part) {
                for (size_t t = count * part / parts; t < count * (part + 1) / parts; ++t)
                    addToSketch(index.sketch[t], textAt(index, t));
            });
        }
    }
    return index;
}
}  // namespace

struct Sheet::SearchSource {
    struct Column {
        int column = 0;
        CellTexts raw;
        TextColumn labels;
        std::optional<UIValue> prototype;
        QHash<int, UIValue> others;
    };
    quint64 generation = 0;
    std::vector<Column> columns;
};

struct Sheet::SearchIndexes {
    quint64 generation = 0;
    std::vector<std::pair<int, std::pair<SearchText, SearchText>>> columns;
};

void Sheet::buildSearchIndex(int column) const {
    const ColumnData* d = dataOf(column);
    if (!d) return;
    if (!d->lowerShown)
        d->lowerShown = std::make_shared<const SearchText>(lowerTexts(d->raw, d->prototype, &d->others));
    if (!d->lowerLabels)
        d->lowerLabels = std::make_shared<const SearchText>(lowerTexts(d->labels, std::nullopt, nullptr, &d->raw));
}

bool Sheet::searchIndexReady() const {
    for (const auto& d : columns_)
        if (d && (!d->lowerShown || !d->lowerLabels)) return false;
    return true;
}

std::shared_ptr<const Sheet::SearchSource> Sheet::searchSource() const {
    auto source = std::make_shared<SearchSource>();
    source->generation = generation_;
    for (size_t c = 0; c < columns_.size(); ++c) {
        const ColumnData* d = columns_[c].get();
        if (!d || (d->lowerShown && d->lowerLabels)) continue;
        // The texts are shared, not copied: a later change of the sheet detaches its own copy.
        SearchSource::Column column{int(c), d->raw, d->labels, std::nullopt, {}};
        if (d->prototype) column.prototype = d->prototype->clone();
        for (auto it = d->others.cbegin(); it != d->others.cend(); ++it)
            column.others.insert(it.key(), it.value().clone());
        source->columns.push_back(std::move(column));
    }
    return source;
}

std::shared_ptr<Sheet::SearchIndexes> Sheet::buildSearchIndexes(const SearchSource& source) {
    auto indexes = std::make_shared<SearchIndexes>();
    indexes->generation = source.generation;
    for (const SearchSource::Column& c : source.columns)
        indexes->columns.push_back(
            {c.column,
             {lowerTexts(c.raw, c.prototype, &c.others), lowerTexts(c.labels, std::nullopt, nullptr, &c.raw)}});
    // Building the texts of a large sheet lets go of tens of megabytes of buffers outgrown on the
    // way, which the allocator would otherwise keep counted to the application.
    releaseFreeMemory();
    return indexes;
}

Sheet::SharedSearchTexts Sheet::buildSharedSearchTexts(const SearchSource& source) {
    const std::shared_ptr<SearchIndexes> made = buildSearchIndexes(source);
    SharedSearchTexts texts;
    for (auto& [column, built] : made->columns) {
        texts.push_back({column,
                         {std::make_shared<const SearchText>(std::move(built.first)),
                          std::make_shared<const SearchText>(std::move(built.second))}});
    }
    return texts;
}

bool Sheet::installSearchIndexes(SearchIndexes& indexes) {
    if (indexes.generation != generation_) return false;
    for (auto& [column, texts] : indexes.columns) {
        if (size_t(column) >= columns_.size() || !columns_[size_t(column)]) continue;
        ColumnData& d = *columns_[size_t(column)];
        if (!d.lowerShown) d.lowerShown = std::make_shared<const SearchText>(std::move(texts.first));
        if (!d.lowerLabels) d.lowerLabels = std::make_shared<const SearchText>(std::move(texts.second));
    }
    return true;
}

}  // namespace gridlark::grid
