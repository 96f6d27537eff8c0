/*
 * Stores a sheet column by column and rebuilds cell values on demand. A column keeps its raw
 * texts, its labels, one prototype value that gives the kind of its cells, and a map of the rows
 * that differ from that prototype. Writes go through fillCell, which also drops the row's cached
 * display text; formatted fills that cache again when asked. Raw texts may be read in place from a
 * shared source, with texts of the sheet's own taking precedence. Removing rows and moving or
 * deleting columns re-key these parts together and raise generation_.
 */
#include "data_editor/viewer/grid_model.h"

#include "model/sheet_datas.h"

#include <QStringEncoder>
#include <algorithm>
#include <cstring>

namespace gridlark::grid {

// Null when the option is missing or holds another type, so callers have to test the result.
std::shared_ptr<const SequenceDescriptor> ColumnConfig::sequence() const {
    const QVariant v = options.value(QStringLiteral("sequence"));
    if (!v.canConvert<std::shared_ptr<const SequenceDescriptor>>()) return nullptr;
    return v.value<std::shared_ptr<const SequenceDescriptor>>();
}

QString cellKey(int row, int column) { return QString::number(row) + QLatin1Char(',') + QString::number(column); }

// Reads back what cellKey writes: "12,3" is row 12, column 3. A missing comma, an empty row part,
// a non-number or a negative index gives nullopt.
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
    // Bijective base 26, with no letter for zero; the - 1 accounts for that. 25 is "Z"; 26
    // prepends "A", goes on with 26 / 26 - 1 = 0 and prepends another, giving "AA". A negative
    // column gives an empty text.
    for (qint64 n = column; n >= 0; n = n / 26 - 1) text.prepend(QChar(char16_t(65 + n % 26)));
    return text;
}

// ---- TextColumn ---------------------------------------------------------------------------------

QString TextColumn::get(int row) const {
    const QByteArrayView b = bytes(row);
    return b.isEmpty() ? QString() : QString::fromUtf8(b);
}

// The view points into blob_ and holds only until the next change of the column, which may move
// the buffer. The presence bit shares len_ with the length and is masked off here; it lets a
// stored empty text differ from no cell.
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

// Encodes at the end of blob_ first, because the UTF-8 size is known only afterwards, then either
// copies the bytes back over the old text or leaves them as the new place.
void TextColumn::set(int row, const QString& text) {
    grow(row);
    const size_t r = size_t(row);
    // The length of the last text, not the room once taken: after "abcde" is replaced by "xyz", a
    // later "abcd" no longer counts as fitting and goes to the end.
    const quint32 old = len_[r] & ~kPresent;
    const qsizetype end = blob_.size();
    // Encoded straight into the buffer: at most three bytes per UTF-16 unit.
    const qsizetype room = text.size() * 3;
    // Growing by at least half keeps a long run of appends from reallocating on each cell.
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
        // Offsets are 32 bits wide, so a column's buffer has to stay below 4 GiB. The bytes of the
        // replaced text remain in the buffer, unreferenced.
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

// Only the length and the presence bit go; the bytes stay in blob_. A negative row turns into a
// huge size_t and is ignored.
void TextColumn::clear(int row) {
    if (size_t(row) < len_.size()) len_[size_t(row)] = 0;
}

// Later rows move up by one. Their offsets stay valid because blob_ itself is not compacted.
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

// ---- ShownTexts ---------------------------------------------------------------------------------

const ShownTexts::Page* ShownTexts::pageOf(int row) const {
    if (row < 0) return nullptr;
    const size_t page = size_t(row / shownPageRows);
    return page < pages_.size() ? pages_[page].get() : nullptr;
}

bool ShownTexts::has(int row) const {
    const Page* page = pageOf(row);
    return page && page->texts.has(row % shownPageRows);
}

QString ShownTexts::get(int row) const {
    const Page* page = pageOf(row);
    return page ? page->texts.get(row % shownPageRows) : QString();
}

bool ShownTexts::error(int row) const {
    const Page* page = pageOf(row);
    const size_t at = size_t(row % shownPageRows);
    return page && at < page->errors.size() && page->errors[at];
}

void ShownTexts::set(int row, const QString& text, bool error) {
    if (row < 0) return;
    const size_t index = size_t(row / shownPageRows);
    if (index >= pages_.size()) pages_.resize(index + 1);
    std::unique_ptr<Page>& page = pages_[index];
    if (!page) page = std::make_unique<Page>();
    const int at = row % shownPageRows;
    page->texts.set(at, text);
    // The flags reach only as far as the highest row set in this page, which is why error() checks
    // the size first.
    if (page->errors.size() <= size_t(at)) page->errors.resize(size_t(at) + 1, false);
    page->errors[size_t(at)] = error;
}

void ShownTexts::clear(int row) {
    if (row < 0) return;
    const size_t index = size_t(row / shownPageRows);
    // The error flag is left behind; has() is false from here on, and the next set() overwrites
    // the flag.
    if (index < pages_.size() && pages_[index]) pages_[index]->texts.clear(row % shownPageRows);
}

size_t ShownTexts::memoryBytes() const {
    size_t total = pages_.capacity() * sizeof(void*);
    for (const auto& page : pages_)
        if (page) total += sizeof(Page) + page->texts.memoryBytes() + page->errors.capacity() / 8;
    return total;
}

// ---- CellTexts ----------------------------------------------------------------------------------

QString CellTexts::get(int row) const {
    const QByteArrayView b = bytes(row);
    return b.isEmpty() ? QString() : QString::fromUtf8(b);
}

QByteArrayView CellTexts::bytes(int row) const {
    // A text held by the sheet itself hides the source's text for that row. Otherwise the sheet
    // row is translated through the row list: if entry 4 holds 9, row 4 reads source row 9.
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
    // QMap is sorted, so its last key is the rightmost configured column; index 24 makes 25 slots.
    if (!configs_.isEmpty()) slotCount = std::max(slotCount, configs_.lastKey() + 1);
    slotCount = std::max(slotCount, int(columns_.size()));
    return slotCount;
}

// The display text goes for one row, while lowerShown and lowerLabels are dropped whole and have
// to be built again.
void Sheet::ColumnData::invalidate(int row) {
    shown.clear(row);
    lowerShown.reset();
    lowerLabels.reset();
}

// Creates the column on first use, unlike dataOf, which returns null. The column must not be
// negative; fillCell checks that beforehand. The data sits behind its own pointer, so a reference
// from here survives later growth of columns_.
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

// Replaces the whole config, so the setColumnAs... methods also discard options set earlier for
// the column.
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

// Points into the map, so edits through it take effect at once. Don't hold it across deleteColumn
// or moveColumn, which rebuild the map.
ColumnConfig* Sheet::columnConfigRef(int column) {
    auto it = configs_.find(column);
    return it == configs_.end() ? nullptr : &it.value();
}

void Sheet::setColumnName(int column, const QString& name) {
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty()) {
        // A blank name removes the entry, and getColumnName falls back on the letters.
        names_.remove(column);
    } else {
        names_[column] = trimmed;
    }
}

QString Sheet::getColumnName(int column) const {
    const auto it = names_.find(column);
    return it != names_.end() ? it.value() : columnLetters(column);
}

// Builds the whole map anew on each call, at a cost that grows with the sheet. Keys sort as text,
// so "10,0" comes before "2,0".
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
// Decides whether the prototype can stand for a value: the kinds must match and, for numbers and
// dates, the descriptors too.
bool sameShape(const UIValue& a, const UIValue& b) {
    if (a.kind() != b.kind()) return false;
    if (a.kind() == UIValue::Kind::plain) return true;
    return a.numberDescriptor() == b.numberDescriptor() && a.dateDescriptor() == b.dateDescriptor();
}
}  // namespace

void Sheet::setCell(int row, int column, const UIValue& value, std::optional<QString> referenceLabel,
                    bool forceUpdate) {
    if (row < 0 || column < 0) return;
    // A refused write returns before generation_ is raised, so it does not look like a change.
    if (readonly_.contains(column) && !forceUpdate) return;
    fillCell(row, column, value, referenceLabel ? &*referenceLabel : nullptr);
    ++generation_;
}

// Does the storing for setCell without the read-only check and without raising generation_; code
// that calls it directly has to see to both.
void Sheet::fillCell(int row, int column, const UIValue& value, const QString* referenceLabel) {
    if (row < 0 || column < 0) return;
    ColumnData& d = data(column);
    // The first value written fixes the column's kind. In a column begun with a number, a plain
    // text in row 7 goes into others under key 7.
    if (!d.prototype) d.prototype = value.clone();
    if (sameShape(*d.prototype, value)) {
        // getCell looks in others first, so an entry left over from an earlier value would hide
        // the new one.
        d.others.remove(row);
    } else {
        d.others.insert(row, value.clone());
    }
    // The raw text is stored for odd rows as well, since hasCell and rawText look nowhere else.
    d.raw.set(row, value.rawValue());
    if (referenceLabel && !referenceLabel->isEmpty()) {
        d.labels.set(row, *referenceLabel);
    } else {
        d.labels.clear(row);
    }
    d.invalidate(row);
}

// Decides what kind of value the text becomes, then leaves the read-only check and the storing to
// setCell. Without a referenceLabel the cell's old label is cleared.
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

// An absent cell reads as a plain empty value. Otherwise the entry in others wins, and only then
// is a value put together from the raw text and the prototype's kind and descriptor.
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

// Display text is computed on first request and kept until the row is invalidated, so even this
// const call may write to the cache.
UIFormattedValue Sheet::formatted(int row, int column) const {
    const ColumnData* d = dataOf(column);
    if (!d || !d->raw.has(row)) return {};
    // In an untyped column the raw text is already what is shown, and caching it would only store
    // it twice.
    if (!typedColumn(*d) && !d->others.contains(row)) return {d->raw.get(row), false};
    if (d->shown.has(row)) return {d->shown.get(row), d->shown.error(row)};
    const UIFormattedValue f = getCell(row, column).getFormattedValue();
    d->shown.set(row, f.text, f.error);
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
        // Each source-backed column holds its own pointer to the row list and would go on reading
        // the old one.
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
            // The removed row's entry is dropped and later ones move up: removing row 3 turns keys
            // 2, 3, 5 into 2, 4.
            if (it.key() < row) others.insert(it.key(), it.value());
            if (it.key() > row) others.insert(it.key() - 1, it.value());
        }
        d->others = std::move(others);
        // Cached texts are keyed by row and would now sit one row off, so they are all dropped and
        // computed again on demand.
        d->shown = ShownTexts();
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

// Leaves empty labels in each column. It has to be followed by restoreLabels, or the labels are
// lost with the returned vector.
std::vector<TextColumn> Sheet::takeLabels() {
    std::vector<TextColumn> labels(columns_.size());
    for (size_t c = 0; c < columns_.size(); ++c)
        if (columns_[c]) labels[c] = std::exchange(columns_[c]->labels, TextColumn());
    return labels;
}

void Sheet::restoreLabels(std::vector<TextColumn> labels) {
    // Labels stay with their cell keys whatever moves.
    for (size_t c = 0; c < labels.size(); ++c) {
        // Skipping loses nothing, as takeLabels emptied the columns, and it keeps data() from
        // creating columns for nothing. After a delete, the last index with labels may lie past
        // the end, and data() then adds the slot.
        if (labels[c].size() == 0) continue;
        data(int(c)).labels = std::move(labels[c]);
    }
    for (auto& d : columns_)
        if (d) d->lowerLabels.reset();
}

void Sheet::deleteColumn(int column) {
    ++generation_;
    // Taken out before the erase, because the labels live inside the column data that is about to
    // go or shift.
    std::vector<TextColumn> labels = takeLabels();
    if (column >= 0 && size_t(column) < columns_.size()) columns_.erase(columns_.begin() + column);
    QSet<int> ro;
    for (int c : std::as_const(readonly_))
        if (c != column) ro.insert(c > column ? c - 1 : c);
    readonly_ = ro;
    // Names, configs and read-only marks are keyed by index and may exist for columns without
    // data, so they shift even when nothing was erased above.
    names_ = remapDelete(names_, column);
    configs_ = remapDelete(configs_, column);
    restoreLabels(std::move(labels));
}

void Sheet::moveColumn(int column, const QString& direction) {
    // Any direction other than "left" counts as right. Moving column 0 to the left gives target
    // -1, and the call ends with nothing changed.
    const int target = direction == QLatin1String("left") ? column - 1 : column + 1;
    if (column < 0 || target < 0) return;
    ++generation_;
    std::vector<TextColumn> labels = takeLabels();
    const size_t needed = size_t(std::max(column, target)) + 1;
    // The swap needs both slots to exist; a column moved right past the last one trades places
    // with an empty slot.
    if (columns_.size() < needed) columns_.resize(needed);
    std::swap(columns_[size_t(column)], columns_[size_t(target)]);
    QSet<int> ro;
    for (int c : std::as_const(readonly_)) ro.insert(c == column ? target : c == target ? column : c);
    readonly_ = ro;
    names_ = remapSwap(names_, column, target);
    configs_ = remapSwap(configs_, column, target);
    restoreLabels(std::move(labels));
}

// Gives back the spare room left by reserve and by the growth in set(); worth calling once a load
// is done.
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
        // Reserves 12 bytes of text per cell, so 1000 rows take 12000 bytes; longer texts still
        // fit because set() grows the buffer. Columns read from a source are skipped.
        if (!d.raw.hasSource()) d.raw.reserve(rows, qsizetype(rows) * 12);
    }
}

// Points columns at texts in the source instead of copying them. positions[c] is the source
// position of sheet column c, and a negative one leaves that column alone. Assigning raw discards
// texts set before, while others, labels and cached texts stay as they were, so the columns should
// still be empty when this is called.
void Sheet::readInPlace(std::shared_ptr<const CompactCells> cells, std::vector<qint32> rows,
                        const std::vector<int>& positions) {
    // One list serves all columns, so a removed row costs a single copy of it in removeRowShift.
    sourceRows_ = std::make_shared<const std::vector<qint32>>(std::move(rows));
    for (size_t c = 0; c < positions.size(); ++c) {
        if (positions[c] < 0) continue;
        ColumnData& d = data(int(c));
        d.raw = CellTexts(CompactColumnSource{cells, sourceRows_, positions[c]});
        // Set from the source, since no fillCell has run to choose it; without it getCell would
        // read each cell as plain text.
        d.prototype = cells->prototype(positions[c]).clone();
    }
}

// An estimate from buffer capacities: each entry in others counts as a flat 96 bytes, and configs
// and names are left out.
size_t Sheet::memoryBytes() const {
    size_t total = sizeof(Sheet) + (sourceRows_ ? sourceRows_->capacity() * sizeof(qint32) : 0);
    for (const auto& d : columns_) {
        if (!d) continue;
        total += sizeof(ColumnData) + d->raw.memoryBytes() + d->labels.memoryBytes() + d->shown.memoryBytes() +
                 size_t(d->others.size()) * 96;
        if (d->lowerShown) total += d->lowerShown->memoryBytes();
        if (d->lowerLabels) total += d->lowerLabels->memoryBytes();
    }
    for (const KeptSearch& k : kept_) {
        // A kept search without match data adds nothing and must not be dereferenced below.
        if (!k.matches.data_) continue;
        total +=
            k.matches.data_->bits.capacity() * sizeof(quint64) + k.matches.data_->before.capacity() * sizeof(qsizetype);
        for (const auto& column : k.matches.data_->textHits)
            for (const SearchMatches::Data::TextHits& texts : column) total += texts.hits.capacity();
    }
    return total;
}

}  // namespace gridlark::grid
