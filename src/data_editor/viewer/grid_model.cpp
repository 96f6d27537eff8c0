#include "data_editor/viewer/grid_model.h"

#include "store/front/front_store_lists_parts.h"
#include "store/front/list_word_scan.h"
#include "model/sheet_datas.h"

#include <QRegularExpression>
#include <QStringEncoder>
#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <limits>
#include <numeric>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace gridlark::grid {

std::shared_ptr<const SequenceDescriptor> ColumnConfig::sequence() const {
    const QVariant v = options.value(QStringLiteral("sequence"));
    if (!v.canConvert<std::shared_ptr<const SequenceDescriptor>>()) return nullptr;
    return v.value<std::shared_ptr<const SequenceDescriptor>>();
}

QString cellKey(int row, int column) { return QString::number(row) + QLatin1Char(',') + QString::number(column); }

std::optional<CellMatch> parseCellKey(const QString& key) {
    const qsizetype comma = key.indexOf(QLatin1Char(','));
    if (comma <= 0) return std::nullopt;
    bool okRow = false, okColumn = false;
    const int row = QStringView(key).left(comma).toInt(&okRow);
    const int column = QStringView(key).mid(comma + 1).toInt(&okColumn);
    if (!okRow || !okColumn || row < 0 || column < 0) return std::nullopt;
    return CellMatch{row, column};
}

QString columnLetters(int column) {
    QString text;
    for (qint64 n = column; n >= 0; n = n / 26 - 1) text.prepend(QChar(char16_t(65 + n % 26)));
    return text;
}

// ---- TextColumn ---------------------------------------------------------------------------------

QString TextColumn::get(int row) const {
    const QByteArrayView b = bytes(row);
    return b.isEmpty() ? QString() : QString::fromUtf8(b);
}

QByteArrayView TextColumn::bytes(int row) const {
    if (!has(row)) return {};
    const size_t r = size_t(row);
    return QByteArrayView(blob_.constData() + start_[r], qsizetype(len_[r] & ~kPresent));
}

void TextColumn::grow(int row) {
    if (size_t(row) >= len_.size()) {
        start_.resize(size_t(row) + 1, 0);
        len_.resize(size_t(row) + 1, 0);
    }
}

void TextColumn::set(int row, const QString& text) {
    grow(row);
    const size_t r = size_t(row);
    const quint32 old = len_[r] & ~kPresent;
    const qsizetype end = blob_.size();
    // Encoded straight into the buffer: at most three bytes per UTF-16 unit.
    const qsizetype room = text.size() * 3;
    if (blob_.capacity() < end + room) blob_.reserve(std::max<qsizetype>(end + room, blob_.capacity() * 3 / 2));
    blob_.resize(end + room);
    QStringEncoder encoder(QStringEncoder::Utf8);
    char* written = encoder.appendToBuffer(blob_.data() + end, text);
    const quint32 size = quint32(written - (blob_.data() + end));
    if ((len_[r] & kPresent) && size <= old) {
        // Rewrites in place when the new text fits where the old one was.
        std::memmove(blob_.data() + start_[r], blob_.constData() + end, size);
        blob_.resize(end);
    } else {
        start_[r] = quint32(end);
        blob_.resize(end + size);
    }
    len_[r] = size | kPresent;
}

void TextColumn::squeeze() {
    blob_.squeeze();
    start_.shrink_to_fit();
    len_.shrink_to_fit();
}

void TextColumn::clear(int row) {
    if (size_t(row) < len_.size()) len_[size_t(row)] = 0;
}

void TextColumn::eraseRow(int row) {
    if (size_t(row) >= len_.size()) return;
    start_.erase(start_.begin() + row);
    len_.erase(len_.begin() + row);
}

void TextColumn::reserve(int rows, qsizetype bytes) {
    start_.reserve(size_t(rows));
    len_.reserve(size_t(rows));
    blob_.reserve(bytes);
}

// ---- CellTexts ----------------------------------------------------------------------------------

QString CellTexts::get(int row) const {
    const QByteArrayView b = bytes(row);
    return b.isEmpty() ? QString() : QString::fromUtf8(b);
}

QByteArrayView CellTexts::bytes(int row) const {
    if (own_.has(row)) return own_.bytes(row);
    if (!inSource(row)) return {};
    const QUtf8StringView text = source_.cells->utf8((*source_.rows)[size_t(row)], source_.position);
    return QByteArrayView(text.data(), text.size());
}

// ---- Sheet --------------------------------------------------------------------------------------

Sheet::Sheet(QString id, QString name, QString label, int rowCount)
    : id(std::move(id)), name(std::move(name)), label(std::move(label)), rowCount_(rowCount) {}

int Sheet::columnSlots() const {
    int slotCount = 20;
    if (!configs_.isEmpty()) slotCount = std::max(slotCount, configs_.lastKey() + 1);
    slotCount = std::max(slotCount, int(columns_.size()));
    return slotCount;
}

void Sheet::ColumnData::invalidate(int row) {
    shown.clear(row);
    lowerShown.reset();
    lowerLabels.reset();
}

Sheet::ColumnData& Sheet::data(int column) {
    if (size_t(column) >= columns_.size()) columns_.resize(size_t(column) + 1);
    auto& slot = columns_[size_t(column)];
    if (!slot) slot = std::make_unique<ColumnData>();
    return *slot;
}

const Sheet::ColumnData* Sheet::dataOf(int column) const {
    if (column < 0 || size_t(column) >= columns_.size()) return nullptr;
    return columns_[size_t(column)].get();
}

void Sheet::setColumnConfig(int column, ColumnConfig config) { configs_[column] = std::move(config); }

namespace {
ColumnConfig configOf(ColumnType type, QVariantMap options = {}) {
    ColumnConfig c;
    c.type = type;
    c.options = std::move(options);
    return c;
}
}  // namespace

void Sheet::setColumnAsText(int column, std::optional<QVariantMap> options) {
    setColumnConfig(column, configOf(ColumnType::text, options.value_or(QVariantMap())));
}
void Sheet::setColumnAsNumber(int column) { setColumnConfig(column, configOf(ColumnType::number)); }
void Sheet::setColumnAsDate(int column) { setColumnConfig(column, configOf(ColumnType::date)); }
void Sheet::setColumnAsDocument(int column) { setColumnConfig(column, configOf(ColumnType::document)); }
void Sheet::setColumnAsImage(int column, QVariantMap options) {
    setColumnConfig(column, configOf(ColumnType::image, std::move(options)));
}
void Sheet::setColumnAsReference(int column, QVariantMap options) {
    setColumnConfig(column, configOf(ColumnType::reference, std::move(options)));
}
void Sheet::setColumnAsParagraph(int column, QVariantMap options) {
    setColumnConfig(column, configOf(ColumnType::paragraph, std::move(options)));
}
void Sheet::setColumnAsAnnotation(int column, QVariantMap options) {
    setColumnConfig(column, configOf(ColumnType::annotation, std::move(options)));
}

ColumnConfig Sheet::getColumnConfig(int column) const { return configs_.value(column, ColumnConfig{}); }

ColumnConfig* Sheet::columnConfigRef(int column) {
    auto it = configs_.find(column);
    return it == configs_.end() ? nullptr : &it.value();
}

void Sheet::setColumnName(int column, const QString& name) {
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty()) {
        names_.remove(column);
    } else {
        names_[column] = trimmed;
    }
}

QString Sheet::getColumnName(int column) const {
    const auto it = names_.find(column);
    return it != names_.end() ? it.value() : columnLetters(column);
}

QMap<QString, UIValue> Sheet::cells() const {
    QMap<QString, UIValue> all;
    for (size_t c = 0; c < columns_.size(); ++c) {
        if (!columns_[c]) continue;
        for (int r = 0; r < columns_[c]->raw.size(); ++r)
            if (columns_[c]->raw.has(r)) all.insert(cellKey(r, int(c)), getCell(r, int(c)));
    }
    return all;
}

QMap<QString, QString> Sheet::referenceLabels() const {
    QMap<QString, QString> all;
    for (size_t c = 0; c < columns_.size(); ++c) {
        if (!columns_[c]) continue;
        for (int r = 0; r < columns_[c]->labels.size(); ++r)
            if (columns_[c]->labels.has(r)) all.insert(cellKey(r, int(c)), columns_[c]->labels.get(r));
    }
    return all;
}

namespace {
bool sameShape(const UIValue& a, const UIValue& b) {
    if (a.kind() != b.kind()) return false;
    if (a.kind() == UIValue::Kind::plain) return true;
    return a.numberDescriptor() == b.numberDescriptor() && a.dateDescriptor() == b.dateDescriptor();
}
}  // namespace

void Sheet::setCell(int row, int column, const UIValue& value, std::optional<QString> referenceLabel,
                    bool forceUpdate) {
    if (row < 0 || column < 0) return;
    if (readonly_.contains(column) && !forceUpdate) return;
    fillCell(row, column, value, referenceLabel ? &*referenceLabel : nullptr);
    ++generation_;
}

void Sheet::fillCell(int row, int column, const UIValue& value, const QString* referenceLabel) {
    if (row < 0 || column < 0) return;
    ColumnData& d = data(column);
    if (!d.prototype) d.prototype = value.clone();
    if (sameShape(*d.prototype, value)) {
        d.others.remove(row);
    } else {
        d.others.insert(row, value.clone());
    }
    d.raw.set(row, value.rawValue());
    if (referenceLabel && !referenceLabel->isEmpty()) {
        d.labels.set(row, *referenceLabel);
    } else {
        d.labels.clear(row);
    }
    d.invalidate(row);
}

void Sheet::setCellFromString(int row, int column, const QString& text, bool forceUpdate,
                              std::optional<QString> referenceLabel) {
    UIValue value;
    if (text.isEmpty()) {
        value = UIValue(QString());
    } else if (hasCell(row, column)) {
        value = getCell(row, column);
        value.setUserEnteredValue(text);
    } else if (const ColumnData* d = dataOf(column); d && d->prototype) {
        // A spare row of a number or date column reads typed text as the column's cells do.
        value = d->prototype->clone();
        value.setUserEnteredValue(text);
    } else {
        value = UIValue(text);
    }
    setCell(row, column, value, std::move(referenceLabel), forceUpdate);
}

bool Sheet::hasCell(int row, int column) const {
    const ColumnData* d = dataOf(column);
    return d && d->raw.has(row);
}

UIValue Sheet::getCell(int row, int column) const {
    const ColumnData* d = dataOf(column);
    if (!d || !d->raw.has(row)) return UIValue(QString());
    if (auto it = d->others.find(row); it != d->others.end()) return it.value().clone();
    QString raw = d->raw.get(row);
    if (d->prototype) {
        const UIValue& p = *d->prototype;
        switch (p.kind()) {
        case UIValue::Kind::number: return UINumberValue(std::move(raw), p.numberDescriptor());
        case UIValue::Kind::date: return UIDateValue(std::move(raw), p.dateDescriptor());
        case UIValue::Kind::plain: return UIValue(std::move(raw));
        }
    }
    return UIValue(std::move(raw));
}

QString Sheet::getCellReferenceLabel(int row, int column) const {
    const ColumnData* d = dataOf(column);
    return d ? d->labels.get(row) : QString();
}

QString Sheet::rawText(int row, int column) const {
    const ColumnData* d = dataOf(column);
    return d ? d->raw.get(row) : QString();
}

bool Sheet::rawTextIsEmpty(int row, int column) const {
    const ColumnData* d = dataOf(column);
    return !d || d->raw.isEmptyAt(row);
}

UIFormattedValue Sheet::formatted(int row, int column) const {
    const ColumnData* d = dataOf(column);
    if (!d || !d->raw.has(row)) return {};
    if (!typedColumn(*d) && !d->others.contains(row)) return {d->raw.get(row), false};
    if (d->shown.has(row)) {
        return {d->shown.get(row), size_t(row) < d->shownError.size() && d->shownError[size_t(row)]};
    }
    const UIFormattedValue f = getCell(row, column).getFormattedValue();
    d->shown.set(row, f.text);
    if (d->shownError.size() <= size_t(row)) d->shownError.resize(size_t(row) + 1, false);
    d->shownError[size_t(row)] = f.error;
    return f;
}

bool Sheet::rowHasData(int row) const {
    for (const auto& d : columns_)
        if (d && !d->raw.isEmptyAt(row)) return true;
    return false;
}

void Sheet::removeRowShift(int row) {
    ++generation_;
    if (sourceRows_ && row >= 0 && size_t(row) < sourceRows_->size()) {
        // A new list: a copy taken for the search still reads the old one.
        auto rows = std::make_shared<std::vector<qint32>>(*sourceRows_);
        rows->erase(rows->begin() + row);
        sourceRows_ = std::move(rows);
        for (auto& d : columns_)
            if (d && d->raw.hasSource()) d->raw.setSourceRows(sourceRows_);
    }
    for (auto& d : columns_) {
        if (!d) continue;
        d->raw.eraseRow(row);
        // Labels of the removed row and of every moved row are dropped.
        for (int r = row; r < d->labels.size(); ++r) d->labels.clear(r);
        QHash<int, UIValue> others;
        for (auto it = d->others.cbegin(); it != d->others.cend(); ++it) {
            if (it.key() < row) others.insert(it.key(), it.value());
            if (it.key() > row) others.insert(it.key() - 1, it.value());
        }
        d->others = std::move(others);
        d->shown = TextColumn();
        d->shownError.clear();
        d->lowerShown.reset();
        d->lowerLabels.reset();
    }
}

namespace {
template <typename Map>
Map remapDelete(const Map& map, int d) {
    Map out;
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
        if (it.key() == d) continue;
        out.insert(it.key() > d ? it.key() - 1 : it.key(), it.value());
    }
    return out;
}
template <typename Map>
Map remapSwap(const Map& map, int m, int t) {
    Map out;
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
        int k = it.key();
        if (k == m)
            k = t;
        else if (k == t)
            k = m;
        out.insert(k, it.value());
    }
    return out;
}
}  // namespace

std::vector<TextColumn> Sheet::takeLabels() {
    std::vector<TextColumn> labels(columns_.size());
    for (size_t c = 0; c < columns_.size(); ++c)
        if (columns_[c]) labels[c] = std::exchange(columns_[c]->labels, TextColumn());
    return labels;
}

void Sheet::restoreLabels(std::vector<TextColumn> labels) {
    // Labels stay with their cell keys whatever moves.
    for (size_t c = 0; c < labels.size(); ++c) {
        if (labels[c].size() == 0) continue;
        data(int(c)).labels = std::move(labels[c]);
    }
    for (auto& d : columns_)
        if (d) d->lowerLabels.reset();
}

void Sheet::deleteColumn(int column) {
    ++generation_;
    std::vector<TextColumn> labels = takeLabels();
    if (column >= 0 && size_t(column) < columns_.size()) columns_.erase(columns_.begin() + column);
    QSet<int> ro;
    for (int c : std::as_const(readonly_))
        if (c != column) ro.insert(c > column ? c - 1 : c);
    readonly_ = ro;
    names_ = remapDelete(names_, column);
    configs_ = remapDelete(configs_, column);
    restoreLabels(std::move(labels));
}

void Sheet::moveColumn(int column, const QString& direction) {
    const int target = direction == QLatin1String("left") ? column - 1 : column + 1;
    if (column < 0 || target < 0) return;
    ++generation_;
    std::vector<TextColumn> labels = takeLabels();
    const size_t needed = size_t(std::max(column, target)) + 1;
    if (columns_.size() < needed) columns_.resize(needed);
    std::swap(columns_[size_t(column)], columns_[size_t(target)]);
    QSet<int> ro;
    for (int c : std::as_const(readonly_)) ro.insert(c == column ? target : c == target ? column : c);
    readonly_ = ro;
    names_ = remapSwap(names_, column, target);
    configs_ = remapSwap(configs_, column, target);
    restoreLabels(std::move(labels));
}

// ---- search ---------------------------------------------------------------------------------------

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

// Adds the bytes to a sketch: a printable ASCII character has a bit of its own, the bytes past 127
// share the bits of the control characters. Without a branch: whether a byte's bit lies in the
// first or the second word is as likely as not in a text of letters and spaces.
void addToSketch(std::array<quint64, 2>& sketch, QByteArrayView bytes) {
    quint64 low = 0;
    quint64 high = 0;
    for (const char ch : bytes) {
        const unsigned byte = uchar(ch);
        const unsigned bit = byte & (byte < 128 ? 127u : 31u);
        const quint64 mask = quint64(1) << (bit & 63);
        const quint64 upper = quint64(0) - quint64(bit >> 6);
        high |= mask & upper;
        low |= mask & ~upper;
    }
    sketch[0] |= low;
    sketch[1] |= high;
}

// The bytes of a column's texts read to choose its commonest pairs and words.
constexpr size_t kSampledBytes = 2 << 20;

// The pair of adjacent bytes at `at` and `at + 1`, as a number.
inline size_t pairAt(const char* at) { return size_t(uchar(at[0])) << 8 | uchar(at[1]); }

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

void addPairsToSketch(std::array<quint64, 4>& pairs, QByteArrayView bytes, const quint8* pairBit) {
    for (qsizetype i = 0; i + 1 < bytes.size(); ++i) {
        const unsigned bit = pairBit[pairAt(bytes.data() + i)];
        pairs[bit >> 6] |= quint64(1) << (bit & 63);
    }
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
    return indexes;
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

// ---- search results ---------------------------------------------------------------------------

CellMatch SearchMatches::at(qsizetype index) const {
    const Data& d = *data_;
    // The last block with fewer cells before it than the index, then its rows in order.
    const size_t b = size_t(std::upper_bound(d.before.begin(), d.before.end(), index) - d.before.begin()) - 1;
    qsizetype left = index - d.before[b];
    quint64 rows = 0;
    for (size_t k = 0; k < d.columns.size(); ++k) rows |= d.column(k)[b];
    for (; rows; rows &= rows - 1) {
        const int i = std::countr_zero(rows);
        for (size_t k = 0; k < d.columns.size(); ++k) {
            if (!((d.column(k)[b] >> i) & 1)) continue;
            if (left == 0) return {int(b * 64) + i, d.columns[k]};
            --left;
        }
    }
    return {};
}

qsizetype SearchMatches::indexOf(CellMatch cell) const {
    if (!data_ || cell.row < 0 || cell.row >= data_->rows) return -1;
    const Data& d = *data_;
    const auto found = std::lower_bound(d.columns.begin(), d.columns.end(), cell.column);
    if (found == d.columns.end() || *found != cell.column) return -1;
    const size_t own = size_t(found - d.columns.begin());
    const size_t b = size_t(cell.row) / 64;
    const quint64 bit = quint64(1) << (cell.row % 64);
    if (!(d.column(own)[b] & bit)) return -1;
    // The cells of the block's earlier rows, then those of the row in the columns before.
    qsizetype index = d.before[b];
    for (size_t k = 0; k < d.columns.size(); ++k) {
        const quint64 word = d.column(k)[b];
        index += std::popcount(word & (bit - 1)) + (k < own && (word & bit) ? 1 : 0);
    }
    return index;
}

QList<CellMatch> SearchMatches::toList() const {
    QList<CellMatch> cells;
    if (!data_) return cells;
    const Data& d = *data_;
    cells.reserve(d.total);
    for (size_t b = 0; b < d.blocks(); ++b) {
        quint64 rows = 0;
        for (size_t k = 0; k < d.columns.size(); ++k) rows |= d.column(k)[b];
        for (; rows; rows &= rows - 1) {
            const int i = std::countr_zero(rows);
            for (size_t k = 0; k < d.columns.size(); ++k)
                if ((d.column(k)[b] >> i) & 1) cells.push_back({int(b * 64) + i, d.columns[k]});
        }
    }
    return cells;
}

namespace {
bool holdsWord(QByteArrayView cell, QByteArrayView word) {
    // Most cells are short: a plain loop on the word's first and last bytes costs less there
    // than setting up the 16-byte reads.
    const qsizetype n = word.size();
    if (cell.size() > 64) return listing::holdsWord(cell, word);
    const char head = word[0];
    const char tail = word[n - 1];
    for (qsizetype i = 0; i + n <= cell.size(); ++i)
        if (cell[i] == head && cell[i + n - 1] == tail && std::memcmp(cell.data() + i, word.data(), size_t(n)) == 0)
            return true;
    return false;
}

// Which texts of a column a search reads: every one, or when a keystroke narrows an earlier one,
// those that the earlier one found (no other can hold the new words), skipping the others.
struct EveryText {
    static bool has(size_t) { return true; }
    static size_t next(size_t text, size_t) { return text; }
};
// The shared texts found, a byte a text (0xFF: found).
struct TextsFound {
    const quint8* found = nullptr;
    bool has(size_t text) const { return found[text] != 0; }
    size_t next(size_t text, size_t end) const {
        if (text >= end) return end;
        const void* at = std::memchr(found + text, 0xFF, end - text);
        return at ? size_t(static_cast<const quint8*>(at) - found) : end;
    }
};
// The rows whose cell was found, a bit a row, in a column of one text a row.
struct RowsFound {
    const quint64* found = nullptr;
    bool has(size_t row) const { return (found[row / 64] >> (row % 64)) & 1; }
    size_t next(size_t row, size_t end) const {
        while (row < end) {
            if (const quint64 rest = found[row / 64] >> (row % 64))
                return std::min(end, row + size_t(std::countr_zero(rest)));
            row = (row / 64 + 1) * 64;
        }
        return end;
    }
};

// What a search's words need of one column's texts: the sketch bits of every byte and pair of
// them, and the words the sketches do not answer alone, to be read in the texts they let through.
// A sketch answers a word of one printable ASCII character, whose bit no other byte sets, and a word
// of two bytes whose pair has a bit of its own; a column without sketches reads every word.
struct SketchNeed {
    SearchText::Sketch bits{};
    QList<QByteArray> read;
    // The longest word read, looked for first.
    qsizetype longest = 0;
    // For each word read, the bits of the column's common words that hold it: a text holding one of
    // them holds the word, one holding none of them nor any other word does not.
    std::vector<std::array<quint64, 2>> inWords;
    bool anyInWords = false;
    bool anyPairs = false;
    SketchNeed() = default;
    SketchNeed(const QList<QByteArray>& words, const SearchText& index) {
        for (const QByteArray& word : words) {
            if (index.sketch.empty()) {
                read << word;
                continue;
            }
            addToSketch(bits.bytes, word);
            addPairsToSketch(bits.pairs, word, index.pairBit.data());
            const bool oneByte = word.size() == 1 && uchar(word[0]) >= 32 && uchar(word[0]) < 128;
            const bool ownPair = word.size() == 2 && index.pairBit[pairAt(word.data())] < index.ownPairBits;
            if (oneByte || ownPair) continue;
            read << word;
            std::array<quint64, 2>& in = inWords.emplace_back(std::array<quint64, 2>{0, 0});
            for (size_t i = 0; i < index.ownWords.size(); ++i)
                if (index.ownWords[i].contains(word)) in[i >> 6] |= quint64(1) << (i & 63);
            anyInWords = anyInWords || in[0] || in[1];
        }
        for (qsizetype i = 1; i < read.size(); ++i)
            if (read[i].size() > read[longest].size()) longest = i;
        anyPairs = std::any_of(bits.pairs.begin(), bits.pairs.end(), [](quint64 w) { return w != 0; });
    }
};

// Of the texts `inner` lets a search read, those whose sketch holds every byte and pair of the
// words and, for each word read, a common word holding it or some other word.
template <typename Inner>
struct SketchedTexts {
    const std::array<quint64, 2>* bytes = nullptr;
    const std::array<quint64, 4>* pairs = nullptr;
    const std::array<quint64, 2>* words = nullptr;
    const SketchNeed* need = nullptr;
    Inner inner;
    bool holdsBytes(size_t text) const {
        const SearchText::Sketch& n = need->bits;
        const std::array<quint64, 2>& b = bytes[text];
        if ((((b[0] & n.bytes[0]) ^ n.bytes[0]) | ((b[1] & n.bytes[1]) ^ n.bytes[1])) != 0) return false;
        if (need->anyPairs) {
            const std::array<quint64, 4>& p = pairs[text];
            if ((((p[0] & n.pairs[0]) ^ n.pairs[0]) | ((p[1] & n.pairs[1]) ^ n.pairs[1]) |
                 ((p[2] & n.pairs[2]) ^ n.pairs[2]) | ((p[3] & n.pairs[3]) ^ n.pairs[3])) != 0)
                return false;
        }
        constexpr quint64 other = quint64(1) << 63;
        for (const std::array<quint64, 2>& in : need->inWords) {
            const std::array<quint64, 2>& w = words[text];
            if (((w[0] & in[0]) | (w[1] & (in[1] | other))) == 0) return false;
        }
        return true;
    }
    // Whether the text holds, for each word read, a common word that holds it.
    bool holdsInWords(size_t text) const {
        const std::array<quint64, 2>& w = words[text];
        for (const std::array<quint64, 2>& in : need->inWords)
            if (((w[0] & in[0]) | (w[1] & in[1])) == 0) return false;
        return true;
    }
    bool has(size_t text) const { return holdsBytes(text) && inner.has(text); }
    size_t next(size_t text, size_t end) const {
        for (text = inner.next(text, end); text < end && !holdsBytes(text); text = inner.next(text + 1, end)) {
        }
        return text;
    }
};

// Of those, the texts whose common words do not answer: they are read.
template <typename Inner>
struct UnansweredTexts {
    const SketchedTexts<Inner>& sketched;
    bool has(size_t text) const { return sketched.has(text) && !sketched.holdsInWords(text); }
    size_t next(size_t text, size_t end) const {
        for (text = sketched.next(text, end); text < end && sketched.holdsInWords(text);
             text = sketched.next(text + 1, end)) {
        }
        return text;
    }
};

// Calls `found(text)`, in order, for each of the texts first..end-1 of one column that `reading`
// lets it read and that holds every word. The longest word is looked for across those texts at
// once, 16 bytes at a time, by its first and last bytes; a place found is compared whole, then the
// other words are looked for in the text it lies in, and the reading goes on at the next text to
// read: the rest of this one is decided. Nothing is called between places, so a word found in
// most texts costs little more than one found nowhere.
template <typename Reading, typename Found>
void matchTexts(const SearchText& index, const QList<QByteArray>& words, qsizetype longest, size_t first, size_t end,
                const Reading& reading, Found found) {
    if (index.start.size() < 2) return;
    end = std::min(end, index.start.size() - 1);
    size_t text = reading.next(first, end);
    if (text >= end) return;
    const QByteArrayView word = words[longest];
    const size_t n = size_t(word.size());
    const char* blob = index.blob.constData();
    const quint32* start = index.start.data();
    const char* stop = blob + start[end];
    // Whether the text holding the place `at` (whose first and last bytes are the word's) is
    // decided: it is not to be read, or the word lies there whole.
    auto decides = [&](const char* at) {
        while (blob + start[text + 1] <= at) ++text;
        if (!reading.has(text)) return true;
        const char* cell = blob + start[text];
        const char* cellEnd = blob + start[text + 1] - 1;
        // A word holding a 0 byte (U+0000 typed) can run over the byte that ends the text: that
        // is no place in it, and a later place in the same text may still be one.
        if (at + n > cellEnd) return false;
        if (n > 2 && std::memcmp(at + 1, word.data() + 1, n - 2) != 0) return false;
        const QByteArrayView shown(cell, cellEnd - cell);
        for (qsizetype i = 0; i < words.size(); ++i)
            if (i != longest && !holdsWord(shown, words[i])) return true;
        found(text);
        return true;
    };
    // Where the reading goes on after a decided text (the end when no text is left to read).
    auto afterDecided = [&] {
        text = reading.next(text + 1, end);
        return blob + start[text];
    };
    const char* at = blob + start[text];
#if defined(__SSE2__)
    const __m128i heads = _mm_set1_epi8(word[0]);
    const __m128i tails = _mm_set1_epi8(word[qsizetype(n) - 1]);
    // The places among the 16 bytes from `from` whose first and last bytes are the word's.
    auto places = [&](const char* from) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + n - 1));
        return unsigned(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, heads), _mm_cmpeq_epi8(b, tails))));
    };
    const std::ptrdiff_t span = std::ptrdiff_t(n + 15);
    while (stop - at >= span) {
        // Most of the bytes hold no place: they are read 32 at a time until some do.
        unsigned m = 0;
        for (; stop - at >= span + 16; at += 32) {
            m = places(at) | places(at + 16) << 16;
            if (m) break;
        }
        if (!m) {
            if (stop - at < span) break;
            m = places(at);
            if (!m) {
                at += 16;
                continue;
            }
        }
        const char* next = at + (m >> 16 ? 32 : 16);
        for (; m; m &= m - 1) {
            if (decides(at + std::countr_zero(m))) {
                next = afterDecided();
                break;
            }
        }
        at = next;
    }
#endif
    for (; stop - at >= std::ptrdiff_t(n); ++at)
        if (at[0] == word[0] && at[n - 1] == word[qsizetype(n) - 1] && decides(at)) at = afterDecided() - 1;
}

// The same, with the texts' sketches when the column has them: from the sketches alone where they
// answer every word, else reading the words they do not answer in the texts they let through.
template <typename Reading, typename Found>
void findTexts(const SearchText& index, const SketchNeed& need, size_t first, size_t end, const Reading& reading,
               Found found) {
    if (index.sketch.empty()) {
        matchTexts(index, need.read, need.longest, first, end, reading, found);
        return;
    }
    const SketchedTexts<Reading> sketched{index.sketch.data(), index.pairSketch.data(), index.wordSketch.data(), &need,
                                          reading};
    end = std::min(end, index.sketch.size());
    if (need.read.isEmpty()) {
        for (size_t text = sketched.next(first, end); text < end; text = sketched.next(text + 1, end)) found(text);
        return;
    }
    if (!need.anyInWords) {
        matchTexts(index, need.read, need.longest, first, end, sketched, found);
        return;
    }
    // The texts whose common words answer are found from their sketches, then the others are read
    // (the rows of a column of one text a row come in two rounds: each word of bits is or-ed).
    for (size_t text = sketched.next(first, end); text < end; text = sketched.next(text + 1, end))
        if (sketched.holdsInWords(text)) found(text);
    matchTexts(index, need.read, need.longest, first, end, UnansweredTexts<Reading>{sketched}, found);
}

// Cuts first..end-1 (texts, or rows when `step` is 64) into pieces of about searchPieceBytes of the
// texts' bytes, each starting at a multiple of `step`, and calls `piece(first, end)` for each.
template <typename Piece>
void cutByBytes(const SearchText& index, size_t first, size_t end, size_t step, Piece piece) {
    end = std::min(end, index.start.size() - 1);
    const quint32* start = index.start.data();
    while (first < end) {
        const size_t bytes = size_t(start[first]) + searchPieceBytes;
        const size_t past = size_t(std::upper_bound(start + first + 1, start + end, bytes) - start);
        const size_t last = std::min(end, (past + step - 1) / step * step);
        piece(first, last);
        first = last;
    }
}

// Runs work(i) for every i below `count` on up to `threads` threads, each taking the next piece
// nobody took, until `stopping` says so. Small pieces taken in turn let the threads end together
// even when one of them is held up (by the window, by another process): rows shared out equally
// beforehand would wait for the slowest.
template <typename Stopping, typename Work>
void runPieces(size_t threads, size_t count, Stopping& stopping, Work work) {
    std::atomic<size_t> next = 0;
    listing::runParts(std::clamp<size_t>(count, 1, threads), [&](size_t) {
        for (size_t i = next.fetch_add(1, std::memory_order_relaxed); i < count && !stopping();
             i = next.fetch_add(1, std::memory_order_relaxed))
            work(i);
    });
}

// What one column's shown texts or labels give a search. A column whose rows name shared texts
// first finds which of those texts hold every word (a byte a text), then sets the bits of the
// rows naming one; a column of one text a row sets its rows' bits as it reads them.
struct ColumnHits {
    explicit ColumnHits(const SearchText* of) : texts(of) {}
    const SearchText* texts = nullptr;
    // 0xFF for a shared text that holds every word, else 0.
    std::vector<quint8> hits;
    // The shared texts the last keystroke found, when this one narrows it: no other can hold the
    // words.
    const std::vector<quint8>* earlier = nullptr;
    // What the words need of the texts and their sketches.
    SketchNeed need;
    bool any = false;

    bool shared() const { return texts && !texts->ids.empty(); }
    size_t textCount() const { return texts && texts->start.size() > 1 ? texts->start.size() - 1 : 0; }

    // The shared texts first..end-1 that hold the words (pieces of other texts run meanwhile).
    void findShared(size_t first, size_t end) {
        auto hit = [&](size_t t) { hits[t] = 0xFF; };
        if (earlier) {
            findTexts(*texts, need, first, end, TextsFound{earlier->data()}, hit);
        } else {
            findTexts(*texts, need, first, end, EveryText{}, hit);
        }
    }

    // Sets in `bits` (bit r % 64 of word r / 64 for row r) the rows first..end-1 of a column of one
    // text a row that hold every word; `first` is a multiple of 64. With `among`, the bits of the
    // cells the last keystroke found, only those rows are read. The column's other texts may set
    // bits of the same words meanwhile: the bits found in a word are or-ed into it at once.
    void markOwn(size_t first, size_t end, quint64* bits, const quint64* among) const {
        size_t word = first / 64;
        quint64 found = 0;
        auto flush = [&] {
            if (found) std::atomic_ref<quint64>(bits[word]).fetch_or(found, std::memory_order_relaxed);
            found = 0;
        };
        auto set = [&](size_t row) {
            if (row / 64 != word) {
                flush();
                word = row / 64;
            }
            found |= quint64(1) << (row % 64);
        };
        if (among) {
            findTexts(*texts, need, first, end, RowsFound{among}, set);
        } else {
            findTexts(*texts, need, first, end, EveryText{}, set);
        }
        flush();
    }

    // Sets in `bits` the rows first..end-1 (first a multiple of 64) whose shared text holds every
    // word, skipping the words of 64 rows where `among` holds no cell.
    void markShared(size_t first, size_t end, quint64* bits, const quint64* among) const {
        end = std::min(end, texts->ids.size());
        const quint32* ids = texts->ids.data();
        for (size_t from = first; from < end; from += 64) {
            const size_t w = from / 64;
            if (among && !among[w]) continue;
            bits[w] |= rowBits(ids + from, std::min<size_t>(64, end - from));
        }
    }

private:
    // Bit i for each of the n rows (64 at most) whose text holds the words. Without a branch:
    // whether a row's text holds them is as likely as not.
    quint64 rowBits(const quint32* ids, size_t n) const {
        const quint8* hit = hits.data();
#if defined(__SSE2__)
        if (n == 64) {
            // The rows' bytes side by side, then their high bits taken 16 at a time.
            alignas(16) quint8 lanes[64];
            for (size_t i = 0; i < 64; ++i) lanes[i] = hit[ids[i]];
            quint64 word = 0;
            for (int q = 0; q < 4; ++q) {
                const __m128i v = _mm_load_si128(reinterpret_cast<const __m128i*>(lanes + 16 * q));
                word |= quint64(quint16(_mm_movemask_epi8(v))) << (16 * q);
            }
            return word;
        }
#endif
        quint64 word = 0;
        for (size_t i = 0; i < n; ++i) word |= quint64(hit[ids[i]] & 1) << i;
        return word;
    }
};

// From this many rows a search reads the columns, and then the rows, on several threads.
constexpr int kRowsSearchedOnThreads = 20'000;

size_t searchThreads(qsizetype rows) {
    if (rows < kRowsSearchedOnThreads) return 1;
    // The cores the process may run on, not the machine's: threads past those only wait.
    return std::clamp<size_t>(listing::usableCores(), 1, 4);
}
}  // namespace

class Sheet::SearchRun {
public:
    struct Column {
        int column = 0;
        std::shared_ptr<const SearchText> shown;
        std::shared_ptr<const SearchText> labels;
    };
    QList<QByteArray> words;
    int rows = 0;
    std::vector<Column> columns;
    // The cells of a kept search, when every cell this one can find lies among them.
    std::shared_ptr<const SearchMatches::Data> among;
    // What a kept search of the same words found.
    std::optional<SearchMatches> ready;
    quint64 generation = 0;
};

std::shared_ptr<Sheet::SearchRun> Sheet::prepareSearch(const QString& text) const {
    auto run = std::make_shared<SearchRun>();
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    for (const QString& w : text.toLower().split(blanks, Qt::SkipEmptyParts)) run->words << w.toUtf8();
    run->rows = std::max(rowCount_, 0);
    run->generation = generation_;
    if (run->words.isEmpty()) return run;
    if (keptGeneration_ == generation_) {
        for (const KeptSearch& k : kept_)
            if (k.words == run->words && k.matches.data_ && k.matches.data_->rows == run->rows) {
                run->ready = k.matches;
                return run;
            }
    }
    const int slotCount = columnSlots();
    for (int c = 0; c < slotCount; ++c) {
        buildSearchIndex(c);
        if (const ColumnData* d = dataOf(c)) run->columns.push_back({c, d->lowerShown, d->lowerLabels});
    }
    if (keptGeneration_ != generation_) kept_.clear();
    // A cell that holds every new word holds every earlier word that is part of a new one: a
    // keystroke that only adds to the words of a kept search looks at the cells it found (the
    // fewest there are).
    for (const KeptSearch& k : kept_) {
        if (!k.matches.data_ || k.matches.data_->rows != run->rows) continue;
        const bool narrows = std::all_of(k.words.begin(), k.words.end(), [&](const QByteArray& earlier) {
            return std::any_of(run->words.begin(), run->words.end(),
                               [&](const QByteArray& w) { return w.contains(earlier); });
        });
        if (narrows && (!run->among || k.matches.data_->total < run->among->total)) run->among = k.matches.data_;
    }
    return run;
}

std::optional<SearchMatches> Sheet::runSearch(const SearchRun& run, const std::function<bool()>& stop) {
    if (run.ready) return run.ready;
    SearchMatches matches;
    const QList<QByteArray>& words = run.words;
    if (words.isEmpty()) return matches;
    const size_t rows = size_t(run.rows);
    std::atomic<bool> stopped = false;
    auto stopping = [&] {
        if (!stopped.load(std::memory_order_relaxed) && stop && stop()) stopped.store(true, std::memory_order_relaxed);
        return stopped.load(std::memory_order_relaxed);
    };
    // Each column's shown texts and labels, with what the last keystroke found there when this
    // one narrows it (a column where it found nothing is not read).
    struct Column {
        const SearchRun::Column* source = nullptr;
        const quint64* among = nullptr;
        std::array<ColumnHits, 2> texts;
    };
    std::vector<Column> columns;
    const SearchMatches::Data* among = run.among.get();
    for (const SearchRun::Column& c : run.columns) {
        Column column{&c, nullptr, {ColumnHits(c.shown.get()), ColumnHits(c.labels.get())}};
        if (among) {
            const auto at = std::lower_bound(among->columns.begin(), among->columns.end(), c.column);
            if (at == among->columns.end() || *at != c.column) continue;
            const size_t k = size_t(at - among->columns.begin());
            column.among = among->column(k);
            for (size_t i = 0; i < 2; ++i) {
                const SearchMatches::Data::TextHits& kept = among->textHits[k][i];
                if (!kept.hits.empty() && kept.of.lock().get() == column.texts[i].texts)
                    column.texts[i].earlier = &kept.hits;
            }
        }
        columns.push_back(std::move(column));
    }
    auto data = std::make_shared<SearchMatches::Data>();
    data->rows = run.rows;
    const size_t blocks = data->blocks();
    data->bits.assign(columns.size() * blocks, 0);
    data->before.assign(blocks, 0);
    auto bitsOf = [&](size_t k) { return data->bits.data() + k * blocks; };

    // First the texts, in pieces: which shared texts hold the words, and which rows of the
    // columns of one text a row do.
    struct Piece {
        size_t column = 0;
        size_t which = 0;
        size_t first = 0;
        size_t end = 0;
    };
    std::vector<Piece> pieces;
    for (size_t k = 0; k < columns.size(); ++k) {
        for (size_t i = 0; i < 2; ++i) {
            ColumnHits& texts = columns[k].texts[i];
            if (texts.textCount() == 0) continue;
            texts.need = SketchNeed(words, *texts.texts);
            auto add = [&](size_t first, size_t end) { pieces.push_back({k, i, first, end}); };
            if (texts.shared()) {
                texts.hits.assign(texts.textCount(), 0);
                cutByBytes(*texts.texts, 0, texts.textCount(), 1, add);
            } else {
                cutByBytes(*texts.texts, 0, std::min(rows, texts.texts->rows()), 64, add);
            }
        }
    }
    const size_t threads = searchThreads(qsizetype(rows));
    runPieces(threads, pieces.size(), stopping, [&](size_t p) {
        const Piece& piece = pieces[p];
        ColumnHits& texts = columns[piece.column].texts[piece.which];
        if (texts.shared()) {
            texts.findShared(piece.first, piece.end);
        } else {
            texts.markOwn(piece.first, piece.end, bitsOf(piece.column), columns[piece.column].among);
        }
    });
    if (stopping()) return std::nullopt;
    for (Column& c : columns)
        for (ColumnHits& texts : c.texts)
            texts.any = texts.shared() && std::memchr(texts.hits.data(), 0xFF, texts.hits.size()) != nullptr;

    // Then the rows, in pieces of whole words of bits: those naming a shared text that holds the
    // words, and the cells of each block of 64 rows, summed below.
    const size_t pieceRows = std::max<size_t>(64, searchPieceRows / 64 * 64);
    const size_t rowPieces = (rows + pieceRows - 1) / pieceRows;
    runPieces(threads, rowPieces, stopping, [&](size_t p) {
        const size_t first = p * pieceRows;
        const size_t last = std::min(rows, first + pieceRows);
        for (size_t k = 0; k < columns.size(); ++k)
            for (const ColumnHits& texts : columns[k].texts)
                if (texts.any) texts.markShared(first, last, bitsOf(k), columns[k].among);
        for (size_t b = first / 64; b < (last + 63) / 64; ++b) {
            qsizetype cells = 0;
            for (size_t k = 0; k < columns.size(); ++k) cells += std::popcount(bitsOf(k)[b]);
            data->before[b] = cells;
        }
    });
    if (stopping()) return std::nullopt;
    for (size_t b = 0; b < blocks; ++b) {
        const qsizetype cells = data->before[b];
        data->before[b] = data->total;
        data->total += cells;
    }
    // Only the columns where a cell was found are kept, with the shared texts found there.
    size_t kept = 0;
    for (size_t k = 0; k < columns.size(); ++k) {
        const quint64* bits = bitsOf(k);
        if (std::none_of(bits, bits + blocks, [](quint64 w) { return w != 0; })) continue;
        if (kept != k) std::memmove(bitsOf(kept), bits, blocks * sizeof(quint64));
        ++kept;
        data->columns.push_back(columns[k].source->column);
        std::array<SearchMatches::Data::TextHits, 2>& hits = data->textHits.emplace_back();
        hits[0] = {columns[k].source->shown, std::move(columns[k].texts[0].hits)};
        hits[1] = {columns[k].source->labels, std::move(columns[k].texts[1].hits)};
    }
    data->bits.resize(kept * blocks);
    matches.data_ = std::move(data);
    return matches;
}

std::optional<SearchMatches> Sheet::keptMatches(const SearchRun& run) { return run.ready; }

void Sheet::keepSearch(const SearchRun& run, const SearchMatches& matches) const {
    if (run.generation != generation_ || run.words.isEmpty() || !matches.data_) return;
    if (keptGeneration_ != generation_) kept_.clear();
    keptGeneration_ = generation_;
    std::erase_if(kept_, [&](const KeptSearch& k) { return k.words == run.words; });
    kept_.push_back({run.words, matches});
    // Each holds a bit per row of every column where it found a cell.
    constexpr size_t kKeptSearches = 6;
    if (kept_.size() > kKeptSearches) kept_.erase(kept_.begin());
}

SearchMatches Sheet::find(const QString& text) const {
    const std::shared_ptr<SearchRun> run = prepareSearch(text);
    SearchMatches matches = *runSearch(*run);
    keepSearch(*run, matches);
    return matches;
}

void Sheet::squeeze() {
    for (auto& d : columns_) {
        if (!d) continue;
        d->raw.squeeze();
        d->labels.squeeze();
    }
}

void Sheet::prepareColumns(int columns, int rows) {
    for (int c = 0; c < columns; ++c) {
        ColumnData& d = data(c);
        if (!d.raw.hasSource()) d.raw.reserve(rows, qsizetype(rows) * 12);
    }
}

void Sheet::readInPlace(std::shared_ptr<const CompactCells> cells, std::vector<qint32> rows,
                        const std::vector<int>& positions) {
    sourceRows_ = std::make_shared<const std::vector<qint32>>(std::move(rows));
    for (size_t c = 0; c < positions.size(); ++c) {
        if (positions[c] < 0) continue;
        ColumnData& d = data(int(c));
        d.raw = CellTexts(CompactColumnSource{cells, sourceRows_, positions[c]});
        d.prototype = cells->prototype(positions[c]).clone();
    }
}

size_t Sheet::memoryBytes() const {
    size_t total = sizeof(Sheet) + (sourceRows_ ? sourceRows_->capacity() * sizeof(qint32) : 0);
    for (const auto& d : columns_) {
        if (!d) continue;
        total += sizeof(ColumnData) + d->raw.memoryBytes() + d->labels.memoryBytes() + d->shown.memoryBytes() +
                 d->shownError.capacity() / 8 + size_t(d->others.size()) * 96;
        if (d->lowerShown) total += d->lowerShown->memoryBytes();
        if (d->lowerLabels) total += d->lowerLabels->memoryBytes();
    }
    for (const KeptSearch& k : kept_) {
        if (!k.matches.data_) continue;
        total +=
            k.matches.data_->bits.capacity() * sizeof(quint64) + k.matches.data_->before.capacity() * sizeof(qsizetype);
        for (const auto& column : k.matches.data_->textHits)
            for (const SearchMatches::Data::TextHits& texts : column) total += texts.hits.capacity();
    }
    return total;
}

}  // namespace gridlark::grid
