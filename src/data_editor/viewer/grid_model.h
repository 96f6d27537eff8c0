#pragma once
// The grid model of one sheet: cells addressed by row and column position, per-column display
// settings, and the search over every cell. It is a copy of what the store loaded; writing here
// never reaches the store.
//
// The stored texts of the rows loaded from the store's compact cells are read there in place;
// other cells (edited ones, computed columns) are kept column by column as UTF-8 text in one
// buffer per column. Values (`UIValue`) are made when asked for, from the kind and options of the
// column's first typed value.
#include "platform/ordered_map.h"
#include "model/ui_value.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QVariant>
#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace gridlark {
class CompactCells;
}

namespace gridlark::grid {

enum class ColumnType { text, number, date, reference, image, document, annotation, paragraph };

struct ColumnConfig {
    ColumnType type = ColumnType::text;
    QVariantMap options;
    bool isVirtual = false;
    bool isPrimaryKey = false;

    QString option(const QString& key) const { return options.value(key).toString(); }
    // The sequence of a numbered text column, when it has one.
    std::shared_ptr<const SequenceDescriptor> sequence() const;
};

struct CellMatch {
    int row = 0;
    int column = 0;
    friend bool operator==(const CellMatch&, const CellMatch&) = default;
};

struct SearchText;

// The cells a search found, in row then column order: for each column where a cell was found, a
// bit per row, read by position as a list of every cell would be. Copies share the cells.
class SearchMatches {
public:
    qsizetype size() const { return data_ ? data_->total : 0; }
    bool isEmpty() const { return size() == 0; }
    // The cell at that position (0 <= index < size()).
    CellMatch at(qsizetype index) const;
    CellMatch operator[](qsizetype index) const { return at(index); }
    // The position of the cell, -1 when it was not found.
    qsizetype indexOf(CellMatch cell) const;
    QList<CellMatch> toList() const;

    // What a search fills. A bit per row and column keeps a keystroke that finds most cells of a
    // large sheet to a few megabytes written once, where a list of cells would be many times that.
    struct Data {
        int rows = 0;
        // The column slots where a cell was found, in order, and their bits one column after the
        // other: bit r % 64 of word r / 64 of a column for row r.
        std::vector<int> columns;
        std::vector<quint64> bits;
        // The cells found in the blocks of 64 rows before each block.
        std::vector<qsizetype> before;
        qsizetype total = 0;
        // For each column listed, which of the texts its shown texts and its labels share between
        // rows held every word (a byte a text; none for a column of one text a row), with the
        // texts they were read from: a keystroke narrowing this search reads only those.
        struct TextHits {
            std::weak_ptr<const SearchText> of;
            std::vector<quint8> hits;
        };
        std::vector<std::array<TextHits, 2>> textHits;
        size_t blocks() const { return size_t(rows + 63) / 64; }
        const quint64* column(size_t k) const { return bits.data() + k * blocks(); }
    };

private:
    friend class Sheet;
    std::shared_ptr<const Data> data_;
};

// A search's work is cut into pieces of about this many bytes of texts, then of this many rows (a
// multiple of 64), which its threads take one after the other. Tests lower them to cut a small
// sheet at many places.
inline size_t searchPieceBytes = 512 * 1024;
inline size_t searchPieceRows = 64 * 1024;
// How many of a column's commonest pairs of adjacent bytes get a bit of their own in the records
// of its long texts (at most 256); tests lower it so that a small sheet's pairs share bits too.
inline size_t searchOwnPairBits = 224;
// How many of a column's commonest words get a bit of their own in the same records (at most 127).
inline size_t searchOwnWordBits = 127;
// A column naming at most this many shared texts names them with 16-bit numbers (at most 65,536);
// tests lower it so that a small sheet's columns also take the 32-bit numbers.
inline size_t searchSmallIdTexts = 65'536;

// The decimal row, "," and the decimal column.
QString cellKey(int row, int column);
// Reads a cell key; nothing when it is not one.
std::optional<CellMatch> parseCellKey(const QString& key);
// A, B, ..., Z, AA, AB, ...
QString columnLetters(int column);

// Texts of one column, one slot per row; a slot is present or absent.
class TextColumn {
public:
    bool has(int row) const { return row >= 0 && size_t(row) < len_.size() && (len_[size_t(row)] & kPresent); }
    QString get(int row) const;
    // The UTF-8 bytes of a present slot, empty otherwise.
    QByteArrayView bytes(int row) const;
    bool isEmptyAt(int row) const { return !has(row) || (len_[size_t(row)] & ~kPresent) == 0; }
    void set(int row, const QString& text);
    void squeeze();
    void clear(int row);
    void eraseRow(int row);
    int size() const { return int(len_.size()); }
    void reserve(int rows, qsizetype bytes);
    size_t memoryBytes() const { return size_t(blob_.capacity()) + start_.capacity() * 4 + len_.capacity() * 4; }

private:
    static constexpr quint32 kPresent = 0x80000000u;
    void grow(int row);
    QByteArray blob_;
    std::vector<quint32> start_;
    std::vector<quint32> len_;
};

// How many rows a page of the shown texts' cache holds; tests lower it to cross pages in a small
// sheet.
inline int shownPageRows = 4096;

// The shown texts of a column's typed cells and their error flags, made as the cells are painted:
// kept a page of rows at a time, so that the first paint near the end of a long sheet makes one
// page rather than slots for every row above it.
class ShownTexts {
public:
    bool has(int row) const;
    QString get(int row) const;
    bool error(int row) const;
    void set(int row, const QString& text, bool error);
    void clear(int row);
    size_t memoryBytes() const;

private:
    struct Page {
        TextColumn texts;
        std::vector<bool> errors;
    };
    const Page* pageOf(int row) const;
    std::vector<std::unique_ptr<Page>> pages_;
};

// Where a column's loaded texts are read in place: the store's compact cells (never changed once
// handed out), the compact row of each grid row, and the column's place in them.
struct CompactColumnSource {
    std::shared_ptr<const CompactCells> cells;
    std::shared_ptr<const std::vector<qint32>> rows;
    int position = -1;
};

// The stored texts of one column: a row's own text once set, else the text it was loaded with
// from the compact cells, else none.
class CellTexts {
public:
    CellTexts() = default;
    explicit CellTexts(CompactColumnSource source) : source_(std::move(source)) {}
    bool has(int row) const { return own_.has(row) || inSource(row); }
    QString get(int row) const;
    // The UTF-8 bytes of a present cell, empty otherwise.
    QByteArrayView bytes(int row) const;
    bool isEmptyAt(int row) const { return bytes(row).isEmpty(); }
    void set(int row, const QString& text) { own_.set(row, text); }
    // The rows below move up one; the source's rows move with them (set by the sheet).
    void eraseRow(int row) { own_.eraseRow(row); }
    void setSourceRows(std::shared_ptr<const std::vector<qint32>> rows) { source_.rows = std::move(rows); }
    bool hasSource() const { return source_.cells != nullptr; }
    int size() const { return std::max(own_.size(), source_.rows ? int(source_.rows->size()) : 0); }
    void reserve(int rows, qsizetype bytes) { own_.reserve(rows, bytes); }
    void squeeze() { own_.squeeze(); }
    // The bytes held here; the compact cells are the store's.
    size_t memoryBytes() const { return own_.memoryBytes(); }

private:
    bool inSource(int row) const { return source_.rows && row >= 0 && size_t(row) < source_.rows->size(); }
    TextColumn own_;
    CompactColumnSource source_;
};

// The lower-case texts of one column for the search, each followed by a 0 byte, so that a word
// found in the whole buffer lies within one text. A column repeats its texts (cities, statuses,
// labels, numbers): each different text is kept once and every row names its text, so that a
// keystroke reads each text once and then only the rows of the columns where a text holds it.
struct SearchText {
    QByteArray blob;
    std::vector<quint32> start;  // one per text, and the end
    // The text of each row; empty when row r's text is text r (a column of different texts). A
    // column of at most searchSmallIdTexts texts (names, cities, dates, statuses) keeps them in
    // `smallIds` instead, at half the size, and `ids` is empty.
    std::vector<quint32> ids;
    std::vector<quint16> smallIds;
    // For a column of long texts, what each text holds: the bytes, a bit a byte value (bytes past
    // 127 share the bits of the control characters), and the pairs of adjacent bytes, a bit each
    // for the column's commonest pairs while the others share the remaining bits. A keystroke skips
    // the texts that lack a byte or a pair of its words without reading them, and answers words of
    // one printable ASCII character, or of two bytes whose pair has a bit of its own, from these
    // bits alone: after a first letter found in nearly every text, the second one reads no text.
    // Last, the words each text holds (runs of bytes between blanks, within one of which any word
    // of a search lies): a bit each for the column's commonest words, the last bit for any other.
    // A text holding a common word that holds a search's word holds it too, and is found without
    // being read; one whose words are all common and hold none of it is skipped.
    // Each kind is kept apart, so that a keystroke reads only the records it needs. A column of
    // shorter texts that differ in the bytes they hold (e-mail addresses) keeps the bytes' record
    // only, beside its blocks' (below), for the words it answers alone.
    struct Sketch {
        std::array<quint64, 2> bytes;
        std::array<quint64, 4> pairs;
        std::array<quint64, 2> words;
    };
    std::vector<std::array<quint64, 2>> sketch;
    std::vector<std::array<quint64, 4>> pairSketch;
    std::vector<std::array<quint64, 2>> wordSketch;
    // For a column of shorter texts, the bytes of each block of this many texts, a bit a byte as
    // in `sketch`: a keystroke skips the blocks that lack a byte of its words (a column of digits
    // or codes is not read for a word holding a letter). A few bytes for thousands of bytes of text.
    static constexpr size_t kTextsABlock = 64;
    std::vector<std::array<quint64, 2>> blockSketch;
    // The bit of each pair (first byte * 256 + second) in the pairs' records; the pairs whose bit
    // lies below `ownPairBits` are the only ones to set it.
    std::vector<quint8> pairBit;
    size_t ownPairBits = 0;
    // The commonest words, word i setting bit i of the words' records.
    std::vector<QByteArray> ownWords;
    bool shared() const { return !ids.empty() || !smallIds.empty(); }
    int textOf(size_t row) const {
        return !smallIds.empty() ? int(smallIds[row]) : ids.empty() ? int(row) : int(ids[row]);
    }
    size_t rows() const {
        return !smallIds.empty() ? smallIds.size() : ids.empty() ? (start.empty() ? 0 : start.size() - 1) : ids.size();
    }
    size_t memoryBytes() const {
        return size_t(blob.capacity()) + start.capacity() * 4 + ids.capacity() * 4 + smallIds.capacity() * 2 +
               (sketch.capacity() + wordSketch.capacity() + blockSketch.capacity()) * 16 + pairSketch.capacity() * 32 +
               pairBit.capacity();
    }
};

class Sheet {
public:
    Sheet(QString id, QString name, QString label, int rowCount);

    const QString id;
    const QString name;
    const QString label;
    int rowCount() const { return rowCount_; }
    // Column positions shown: the configured and filled columns, at least 20.
    int columnSlots() const;

    // ---- columns
    void setColumnConfig(int column, ColumnConfig config);
    void setColumnAsText(int column, std::optional<QVariantMap> options = std::nullopt);
    void setColumnAsNumber(int column);
    void setColumnAsDate(int column);
    void setColumnAsDocument(int column);
    void setColumnAsImage(int column, QVariantMap options);
    void setColumnAsReference(int column, QVariantMap options);
    void setColumnAsParagraph(int column, QVariantMap options);
    void setColumnAsAnnotation(int column, QVariantMap options);
    ColumnConfig getColumnConfig(int column) const;
    // The stored configuration, for setting its flags.
    ColumnConfig* columnConfigRef(int column);
    bool hasColumnConfig(int column) const { return configs_.contains(column); }
    void setColumnReadonly(int column) { readonly_.insert(column); }
    bool isColumnReadonly(int column) const { return readonly_.contains(column); }
    void setColumnName(int column, const QString& name);
    QString getColumnName(int column) const;
    void setColumnWidth(int column, double width) { widths_[column] = width; }

    // Copies taken at the time of the call.
    QMap<int, ColumnConfig> columnConfigs() const { return configs_; }
    QMap<int, double> columnWidths() const { return widths_; }
    QMap<int, QString> columnNames() const { return names_; }
    QSet<int> readonlyColumns() const { return readonly_; }
    // Every stored cell by cell key (builds the whole map: for checks and small sheets).
    QMap<QString, UIValue> cells() const;
    QMap<QString, QString> referenceLabels() const;

    // ---- cells
    void setCell(int row, int column, const UIValue& value, std::optional<QString> referenceLabel = std::nullopt,
                 bool forceUpdate = false);
    void setCellForced(int row, int column, const UIValue& value) { setCell(row, column, value, std::nullopt, true); }
    void setCellFromString(int row, int column, const QString& text, bool forceUpdate = false,
                           std::optional<QString> referenceLabel = std::nullopt);
    UIValue getCell(int row, int column) const;
    bool hasCell(int row, int column) const;
    QString getCellReferenceLabel(int row, int column) const;
    // The stored text, "" for a missing cell.
    QString rawText(int row, int column) const;
    bool rawTextIsEmpty(int row, int column) const;
    // The shown text and whether the stored text does not read as the column's type; kept
    // until the cell changes.
    UIFormattedValue formatted(int row, int column) const;
    // The editable text.
    QString editableText(int row, int column) const { return getCell(row, column).getUserEnteredValue(); }
    // True when some cell of the row holds a non-empty stored text.
    bool rowHasData(int row) const;

    // Cells at or below `row` move one row up; the last filled row ends empty. Labels of the
    // moved cells are not carried along.
    void removeRowShift(int row);
    void deleteColumn(int column);
    void moveColumn(int column, const QString& direction);

    // Every cell (rows 0..rowCount-1, column slots 0..columnSlots()-1) whose shown text, or
    // whose reference label, holds every word of the search (case ignored); row by row. A label
    // counts only where its position holds a cell (labels keep their positions when columns move).
    // The first search of a column builds its lower-case texts.
    SearchMatches find(const QString& text) const;
    QList<CellMatch> search(const QString& text) const { return find(text).toList(); }

    // The same search in three steps, so that the reading of the cells runs away from the
    // window: `prepareSearch` takes what the search reads (building the texts still missing here,
    // or, with `buildMissingHere` false, leaving them to `runSearch`, which `keepSearch` then
    // installs) and whether it may look only at the cells the last kept search found;
    // `runSearch` reads them on any thread, while the sheet changes or not, and answers nothing
    // once `stop` says so (asked between blocks of rows, from any of the threads it reads on);
    // `keepSearch` lets the next keystroke start from what was found, unless the sheet changed.
    class SearchRun;
    std::shared_ptr<SearchRun> prepareSearch(const QString& text, bool buildMissingHere = true) const;
    static std::optional<SearchMatches> runSearch(const SearchRun& run, const std::function<bool()>& stop = {});
    // What a kept search of the same words found, when there is one: nothing is left to read.
    static std::optional<SearchMatches> keptMatches(const SearchRun& run);
    void keepSearch(const SearchRun& run, const SearchMatches& matches) const;

    // Building the lower-case texts of a large sheet takes long enough to freeze the window:
    // it can run on a worker thread from a copy of the columns that still lack them, and the
    // result is installed unless the sheet changed in between.
    struct SearchSource;
    struct SearchIndexes;
    bool searchIndexReady() const;
    std::shared_ptr<const SearchSource> searchSource() const;
    static std::shared_ptr<SearchIndexes> buildSearchIndexes(const SearchSource& source);
    // The same texts, each column's shown texts and labels held apart: (column, (shown, labels)).
    using SharedSearchTexts =
        std::vector<std::pair<int, std::pair<std::shared_ptr<const SearchText>, std::shared_ptr<const SearchText>>>>;
    static SharedSearchTexts buildSharedSearchTexts(const SearchSource& source);
    // False when the sheet changed since the copy was taken: nothing is installed then. The
    // texts are moved in, not copied.
    bool installSearchIndexes(SearchIndexes& indexes);

    // Bytes held by the cells, labels and caches.
    size_t memoryBytes() const;
    // Gives back the room kept for growth (after a bulk fill).
    void squeeze();
    // Makes room for `columns` columns so that they can then be filled from several threads,
    // each column by one thread only.
    void prepareColumns(int columns, int rows);
    // Reads the stored texts of the first `rows.size()` rows in place from the compact cells
    // (row r from their row rows[r]), column c from its place positions[c] (-1: none), with the
    // empty values that carry each column's kind and format. Before any cell is set.
    void readInPlace(std::shared_ptr<const CompactCells> cells, std::vector<qint32> rows,
                     const std::vector<int>& positions);
    // Stores a cell of a model being filled (after prepareColumns): read-only columns are filled
    // too and no change is counted, so threads filling other columns never touch shared state.
    void fillCell(int row, int column, const UIValue& value, const QString* referenceLabel);
    // Stores the reference label of a cell read in place, the same way.
    void fillLabel(int row, int column, const QString& label) { data(column).labels.set(row, label); }

private:
    struct ColumnData {
        CellTexts raw;
        TextColumn labels;
        // The value that typed cells of the column are made from (kind, options, store).
        std::optional<UIValue> prototype;
        // Cells whose value is of another kind than the prototype.
        QHash<int, UIValue> others;
        // Shown texts of number and date cells, and their error flags.
        mutable ShownTexts shown;
        // Lower-case shown texts and labels for the search; rebuilt after a change.
        mutable std::shared_ptr<const SearchText> lowerShown;
        mutable std::shared_ptr<const SearchText> lowerLabels;
        void invalidate(int row);
    };
    ColumnData& data(int column);
    const ColumnData* dataOf(int column) const;
    bool typedColumn(const ColumnData& d) const { return d.prototype && d.prototype->kind() != UIValue::Kind::plain; }
    void buildSearchIndex(int column) const;
    // Counts the changes that make a copy taken for the search out of date.
    quint64 generation_ = 0;
    // The last few searches' words and cells, the latest last, made at `keptGeneration_`: a
    // keystroke that gives words searched a moment ago (erasing back) takes their cells as they
    // are, and one that only adds to a search's words looks at that search's cells only.
    struct KeptSearch {
        QList<QByteArray> words;
        SearchMatches matches;
    };
    mutable std::vector<KeptSearch> kept_;
    mutable quint64 keptGeneration_ = 0;
    std::vector<TextColumn> takeLabels();
    void restoreLabels(std::vector<TextColumn> labels);

    int rowCount_;
    std::vector<std::unique_ptr<ColumnData>> columns_;
    // The compact row of each grid row read in place, shared by the columns that read them.
    std::shared_ptr<const std::vector<qint32>> sourceRows_;
    QSet<int> readonly_;
    QMap<int, QString> names_;
    QMap<int, ColumnConfig> configs_;
    QMap<int, double> widths_;
};

using SheetPtr = std::shared_ptr<Sheet>;
using SheetList = QList<SheetPtr>;

struct SpreadsheetViewerDatas {
    std::shared_ptr<const MetaDatas> metadatas;
    SheetList sheets;
};

}  // namespace gridlark::grid
