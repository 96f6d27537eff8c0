// A sheet copy read from the local folder goes from its file's text straight into the compact
// cells and the indexes. Whatever the text holds, the rows, values, indexes and errors must be
// those of the grid the text parses to; and keys written as integers, found by number, must
// name the rows their texts name.
#include "platform/environment.h"
#include "platform/json.h"
#include "platform/wait.h"
#include "store/async/async_store.h"
#include "store/back/fake_back_store.h"
#include "store/files/file_store.h"
#include "store/files/file_update.h"
#include "store/files/web_files_store.h"
#include "support/cached_sheets.h"
#include "store/front/front_store.h"
#include "fastpaths/compact_sheet.h"
#include "model/sheet_datas.h"
#include "model/ui_value.h"
#include "support/test_support.h"

#include <QDir>
#include <QFile>
#include <QSet>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace gridlark::test {
namespace sheet_text_reading_test {

CompactCells emptyCells(int width) {
    QStringList codes;
    std::vector<UIValue> prototypes;
    for (int c = 0; c < width; ++c) {
        codes << QStringLiteral("C%1").arg(c);
        prototypes.push_back(UIValue::fromRawValue(QString(), nullptr));
    }
    return CompactCells(codes, std::move(prototypes));
}

QList<QStringList> rowsOf(const CompactCells& cells) {
    QList<QStringList> rows;
    for (int r = 0; r < cells.rowCount(); ++r) {
        QStringList& row = rows.emplace_back();
        for (int c = 0; c < cells.columnCount(); ++c) row << cells.text(r, c);
    }
    return rows;
}

// What the grid the text parses to gives, read the way the rows of a grid are.
QList<QStringList> expectedRows(const QByteArray& text, int width, int keyPosition) {
    CompactCells cells = emptyCells(width);
    for (const QStringList& in : parseSheetGrid(text)) {
        if (keyPosition >= 0 && (in.size() <= keyPosition || in.at(keyPosition).isEmpty())) continue;
        const int row = cells.appendRow();
        for (int c = 0; c < std::min<int>(int(in.size()), width); ++c) cells.setText(row, c, in.at(c));
    }
    return rowsOf(cells);
}

// Sheet file texts both readers read, each with something awkward to read.
QList<QByteArray> readableTexts() {
    QList<QByteArray> texts = {
        "[]",
        R"([["k1","a","b"],["k2","","c"]])",
        // Short rows, long rows, empty rows, rows with an empty or missing key.
        R"([["k1"],["k2","a","b","c","d"],[],["","x","y"],["k3",""],["k4","a"]])",
        // Escapes of every kind, characters beyond the basic plane, a NUL, raw accents.
        R"([["k\"1","line\nbreak\ttab\\slash","\u00e9t\u00E9 \ud83d\ude00"],["k2","\u0000nul","Hélène Œuvre 😀"]])",
        " [ [ \"k1\" , \"spaced\" ] ,\n[\"k2\",\"out\"] ] ",
        // Escapes across the words read at once, every width of UTF-8 sequence, whitespace of
        // every kind.
        R"([["abcdefg\"hijklmn\\opqrstu\/vwxyz\u00E9\u00e9","\b\f\n\r\t"]])",
        "[[\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf\xef\xbf\xbf\"]]",
        "[\t[\r\"k\"\n,\"v\"] ,[ ] ]",
        // One row a line, as another program may write it, lines ending in CRLF.
        "[\r\n  [\"k1\", \"deux\\r\\nlignes\"],\r\n  [\"k2\", \"\xc3\xa9t\xc3\xa9\"]\r\n]\r\n",
    };
    // An escape, an accent and an escaped quote at every place of the bytes the reader takes in
    // at once (16, then 8), and cells ending there.
    for (int before = 0; before < 34; ++before) {
        const QByteArray run(before, 'x');
        texts << "[[\"k" + run + "\",\"" + run + "\\n" + run + "\",\"" + run + "\xc3\xa9" + run + "\"],[\"" + run +
                     "\\\"\",\"\"]]";
    }
    // Cells long enough to need longer lengths, plain, escaped and accented.
    for (int size : {127, 128, 16'383, 16'384, 70'000}) {
        texts << "[[\"k" + QByteArray(size - 1, 'x') + "\",\"" + QByteArray(size, 'y') + "\\n\"],[\"k2\",\"" +
                     QByteArray("\xc3\xa9").repeated(size / 2) + "\"]]";
    }
    // Escaped cells whose text needs a shorter length than their escaped form: the text moves
    // back behind its length.
    for (int size : {126, 127, 128, 129, 16'382, 16'383, 16'384}) {
        for (const QByteArray& escape : {QByteArray("\\n"), QByteArray("\\u00e9"), QByteArray("\\ud83d\\ude00")}) {
            const QByteArray cell = escape + QByteArray(std::max<qsizetype>(size - escape.size(), 0), 'z');
            texts << "[[\"k\",\"" + cell + "\",\"" + cell + escape + "\"],[\"k2\",\"" + cell + "\"]]";
        }
    }
    // Sequences of every width across the 16 bytes read at once, next to the closing quote, then
    // an escape after them in the same cell; DEL, the last ASCII character, is plain.
    for (int before = 0; before < 20; ++before) {
        const QByteArray run(before, 'a');
        for (const QByteArray& sequence :
             {QByteArray("\xc3\xa9"), QByteArray("\xe2\x82\xac"), QByteArray("\xf0\x9f\x98\x80"), QByteArray("\x7f")}) {
            texts << "[[\"" + run + sequence + "\",\"" + run + sequence + run + "\\t" + sequence + "\"],[\"" +
                         sequence + "\",\"\"]]";
        }
    }
    return texts;
}

// Texts that are not a sheet file's: both readers refuse them.
QList<QByteArray> refusedTexts() {
    QList<QByteArray> texts = {
        "",
        "{}",
        "\"text\"",
        "[1]",
        R"([["a",1]])",
        R"([["a"],{}])",
        R"([["a"],"b"])",
        R"([["a"])",
        R"([[null]])",
        R"([["a",["b"]]])",
        "[[\"\xff\xfe\"]]",
        R"([["\ud800"]])",
        R"([["a"]] [])",
        // Commas astray, a raw control character, escapes and surrogates that are not ones.
        R"([["a",]])",
        R"([["a"],])",
        R"([["a" "b"]])",
        "[[\"\x01\"]]",
        R"([["\x"]])",
        R"([["\udc00"]])",
        R"([["\ud800\u0041"]])",
        R"([["\u12g4"]])",
        R"([["abc)",
        // UTF-8 that is not: overlong, an encoded surrogate, past U+10FFFF, cut short.
        "[[\"\xc0\xaf\"]]",
        "[[\"\xed\xa0\x80\"]]",
        "[[\"\xf4\x90\x80\x80\"]]",
        "[[\"\xe2\x82\"]]",
        // Rows that read, then one that does not, far from the start.
        R"([["k1","a"],["k2","b"],["k3","c"],["k4",4],["k5","e"]])",
        R"([["k1","a"],["k2","b"],["k3","c"],["k4","d"]]])",
    };
    // A raw control character, a cut UTF-8 sequence and the text's end at every place of the
    // bytes the reader takes in at once.
    for (int before = 0; before < 34; ++before) {
        const QByteArray run(before, 'x');
        texts << "[[\"" + run + "\x01\"]]"
              << "[[\"" + run + "\xc3\"]]"
              << "[[\"" + run;
        // The same after a well-formed sequence in the same cell, and UTF-8 that is not after
        // one: a cell is checked whole, not only up to its first character beyond ASCII.
        const QByteArray accented = "\xc3\xa9" + run;
        texts << "[[\"k\",\"" + accented + "\x1f\"]]"
              << "[[\"k\",\"" + accented + "\xe2\x82\"]]"
              << "[[\"k\",\"" + accented + "\x80\"]]"
              << "[[\"k\",\"" + accented + "\xf5\x80\x80\x80\"]]"
              << "[[\"k\",\"" + accented + "\\n\xc3\x28\"]]"
              << "[[\"k\",\"" + accented;
    }
    return texts;
}

// A NUL byte ends the text for one library and not for the other: refused by both as text that
// does not parse, wherever it stands.
QList<QByteArray> textsWithNul() {
    return {
        QByteArray("[[\"a\"]]\0garbage", 15),  QByteArray("[]\0garbage", 10), QByteArray("[[\"a\"]]\0", 8),
        QByteArray("[[\"a\"]\0,[\"b\"]]", 14), QByteArray("[[\"a\0b\"]]", 9),
    };
}

TEST(SheetTextReading, CompactCellsHoldWhatTheParsedGridHolds) {
    for (const QByteArray& text : readableTexts()) {
        for (int width : {1, 3}) {
            for (int keyPosition : {-1, 0, width - 1}) {
                SCOPED_TRACE(text.left(120).toStdString() + " width " + std::to_string(width) + " key " +
                             std::to_string(keyPosition));
                CompactCells cells = emptyCells(width);
                ASSERT_TRUE(cells.appendJsonRows(text, keyPosition));
                EXPECT_EQ(rowsOf(cells), expectedRows(text, width, keyPosition));
            }
        }
    }
}

// Texts the fast reader refuses are left to the grid parser, which must refuse them too (and
// tell why): no text is read one way by one and another way by the other.
TEST(SheetTextReading, AnythingButRowsOfTextsIsRefusedByBothReaders) {
    for (const QByteArray& text : refusedTexts()) {
        SCOPED_TRACE(text.toStdString());
        CompactCells cells = emptyCells(2);
        EXPECT_FALSE(cells.appendJsonRows(text, 0));
        EXPECT_EQ(cells.rowCount(), 0);
        EXPECT_ANY_THROW(parseSheetGrid(text));
    }
    for (const QByteArray& text : textsWithNul()) {
        SCOPED_TRACE(text.toStdString());
        CompactCells cells = emptyCells(2);
        EXPECT_FALSE(cells.appendJsonRows(text, 0));
        EXPECT_THROW(parseSheetGrid(text), JsonParseError);
    }
}

// The text handed over as a file would be: piece by piece, each piece ending where `cuts` says
// (a position of the text) or where the reader's room ends; -1 once `failAt` is reached.
CompactCells::TextSource piecesOf(const QByteArray& text, std::vector<qsizetype> cuts, qsizetype failAt = -1) {
    auto at = std::make_shared<qsizetype>(0);
    return [text, cuts = std::move(cuts), failAt, at](char* into, qint64 room) -> qint64 {
        if (failAt >= 0 && *at >= failAt) return -1;
        qsizetype end = std::min<qsizetype>(text.size(), *at + qsizetype(room));
        for (qsizetype cut : cuts)
            if (cut > *at && cut < end) end = cut;
        std::memcpy(into, text.constData() + *at, size_t(end - *at));
        const qint64 given = end - *at;
        *at = end;
        return given;
    };
}

// Read a piece at a time, a text gives what it gives whole: the same rows, or the same refusal
// with nothing appended, wherever its pieces end (inside a row, a cell, an escape, a UTF-8
// sequence, a CRLF) and however short they are against its rows.
TEST(SheetTextReading, ATextReadInPiecesGivesWhatTheWholeTextGives) {
    QList<QByteArray> texts = readableTexts() + refusedTexts() + textsWithNul();
    for (const QByteArray& text : texts) {
        for (int keyPosition : {-1, 0}) {
            SCOPED_TRACE(text.left(120).toStdString() + " key " + std::to_string(keyPosition));
            CompactCells whole = emptyCells(3);
            const bool read = whole.appendJsonRows(text, keyPosition);
            auto check = [&](const CompactCells::TextSource& source, qsizetype pieceBytes) {
                CompactCells cells = emptyCells(3);
                EXPECT_EQ(cells.appendJsonRows(source, text.size(), keyPosition, pieceBytes), read);
                EXPECT_EQ(rowsOf(cells), rowsOf(whole));
            };
            // Every piece as short as can be, then a few lengths.
            for (qsizetype pieceBytes : {1, 2, 3, 7, 64, 4096}) {
                SCOPED_TRACE(pieceBytes);
                check(piecesOf(text, {}), pieceBytes);
            }
            // One cut at every position, in pieces longer than the text.
            if (text.size() > 512) continue;
            for (qsizetype cut = 1; cut < text.size(); ++cut) {
                SCOPED_TRACE("cut at " + std::to_string(cut));
                check(piecesOf(text, {cut}), 1024);
            }
        }
    }
}

// Cells and row starts large enough to live in large pages, and row starts reserved for many more
// rows than the text holds, given back when the cells are squeezed: the rows read, squeezed,
// copied and edited until the cells are written again are those of the grid.
TEST(SheetTextReading, LargeCellsKeepTheirRowsThroughSqueezesCopiesAndEdits) {
    // Few long rows (row starts reserved far past their use), many short ones, and a mix.
    for (const auto& [rows, cellBytes] : std::vector<std::pair<int, int>>{{3'000, 1'000}, {60'000, 3}, {9'000, 90}}) {
        SCOPED_TRACE(std::to_string(rows) + " rows of " + std::to_string(cellBytes));
        QByteArray text = "[";
        for (int i = 0; i < rows; ++i) {
            if (i) text += ',';
            const QByteArray filler = QByteArray::number(i % 10).repeated(cellBytes);
            text += "[\"k" + QByteArray::number(i) + "\",\"\xc3\xa9" + filler + "\\n\",\"" + filler + "\"]";
        }
        text += "]";
        const QList<QStringList> expected = expectedRows(text, 3, 0);
        CompactCells cells = emptyCells(3);
        ASSERT_TRUE(cells.appendJsonRows(piecesOf(text, {}), text.size(), 0, 64 * 1024));
        cells.squeeze();
        EXPECT_EQ(rowsOf(cells), expected);
        CompactCells copy = cells;
        QList<QStringList> edited = expected;
        for (int i = 0; i < rows; i += 2) {
            const QString cell = QStringLiteral("edited %1 ").arg(i).repeated(i % 5);
            copy.setText(i, 2, cell);
            edited[i][2] = cell;
        }
        EXPECT_EQ(rowsOf(copy), edited);
        EXPECT_EQ(rowsOf(cells), expected);
    }
}

TEST(SheetTextReading, AFileThatCannotBeReadOnToItsEndAppendsNothing) {
    const QByteArray text = R"([["k1","a"],["k2","b"],["k3","c"]])";
    for (qsizetype failAt : std::vector<qsizetype>{0, 1, 12, 20, text.size() - 1, text.size()}) {
        SCOPED_TRACE(failAt);
        CompactCells cells = emptyCells(2);
        cells.appendRow(QStringList{QStringLiteral("before")});
        EXPECT_FALSE(cells.appendJsonRows(piecesOf(text, {}, failAt), text.size(), 0, 4));
        EXPECT_EQ(rowsOf(cells), (QList<QStringList>{{QStringLiteral("before"), QString()}}));
    }
}

// A key given as UTF-8 (a compact cell) and the same key given as UTF-16 (a text) must hash
// alike, whatever its length against the 8 characters hashed at once and wherever a character
// beyond ASCII stands; different keys should not.
TEST(KeyIndexes, AKeyHashesAlikeAsUtf8AndAsUtf16) {
    QStringList keys = {QString(), QStringLiteral("0"), QString::fromUtf8("é"), QString::fromUtf8("😀")};
    for (int size = 1; size <= 20; ++size) {
        const QString ascii = QStringLiteral("K%1").arg(size, size, 10, QLatin1Char('0')).left(size);
        keys << ascii;
        for (int at = 0; at < size; ++at) {
            for (const QString& other :
                 {QString::fromUtf8("é"), QString::fromUtf8("€"), QString::fromUtf8("😀"), QString(QChar(0x7F))}) {
                keys << QString(ascii).replace(at, 1, other);
            }
        }
    }
    QSet<quint32> hashes;
    for (const QString& key : keys) {
        const QByteArray utf8 = key.toUtf8();
        const quint32 hash = KeyIndex::hashOf(QStringView(key));
        EXPECT_EQ(KeyIndex::hashOf(QUtf8StringView(utf8)), hash) << key.toStdString();
        hashes.insert(hash);
    }
    EXPECT_EQ(hashes.size(), QSet<QString>(keys.cbegin(), keys.cend()).size());
}

TEST(IntegerKeys, OnlyTheOneDecimalFormOfANumberIsAnIntegerKey) {
    constexpr qint64 kMax = std::numeric_limits<qint64>::max();
    constexpr qint64 kMin = std::numeric_limits<qint64>::min();
    const std::vector<std::pair<QString, std::optional<qint64>>> cases = {
        {"0", 0},
        {"7", 7},
        {"-7", -7},
        {"120", 120},
        {"9223372036854775807", kMax},
        {"-9223372036854775808", kMin},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"123456789012345678901234", std::nullopt},
        {"007", std::nullopt},
        {"00", std::nullopt},
        {"-0", std::nullopt},
        {"-07", std::nullopt},
        {"+7", std::nullopt},
        {" 7", std::nullopt},
        {"7 ", std::nullopt},
        {"", std::nullopt},
        {"-", std::nullopt},
        {"1e3", std::nullopt},
        {"1.0", std::nullopt},
        {"12a", std::nullopt},
        {QString::fromUtf8("١٢"), std::nullopt},    // digits of another script
        {QString::fromUtf8("１２"), std::nullopt},  // full-width digits
    };
    for (const auto& [key, number] : cases) {
        SCOPED_TRACE(key.toStdString());
        EXPECT_EQ(SheetDatas::integerKeyOf(key), number);
        const QByteArray utf8 = key.toUtf8();
        EXPECT_EQ(SheetDatas::integerKeyOf(QUtf8StringView(utf8)), number);
    }
}

PersistentColumnDescriptor column(const char* code, QLatin1StringView type, const char* reference = "") {
    return PersistentColumnDescriptor(QString::fromUtf8(code), QString(type),
                                      std::make_shared<TypeSpecificDescriptor>(), QString::fromUtf8(code),
                                      QString::fromUtf8(reference), false, false, false, false);
}

PersistentColumnMap keyedColumns() {
    PersistentColumnMap map;
    map.insert({"ID", column("ID", ColumnType::String)});
    map.insert({"NAME", column("NAME", ColumnType::String)});
    map.insert({"PARENT", column("PARENT", ColumnType::Reference, "OTHER")});
    return map;
}

SheetDatas compactSheet(const QList<QStringList>& rows) { return compactSheetOf(keyedColumns(), rows); }

SheetDatas plainSheet(const QList<QStringList>& rows) { return plainSheetOf(keyedColumns(), rows); }

const QStringList kProbes = {"0",
                             "1",
                             "2",
                             "7",
                             "007",
                             "-3",
                             "-0",
                             "03",
                             "9223372036854775807",
                             "99999999999999999999",
                             "abc",
                             "",
                             "12",
                             "-7",
                             "+1",
                             "3",
                             QString::fromUtf8("é1")};

// Every probe found by text, by UTF-8 and through the row, as the text index alone finds it.
void expectLookupsAsByText(const SheetDatas& sheet) {
    for (const QString& probe : kProbes) {
        SCOPED_TRACE(probe.toStdString());
        const QHash<QString, int> positions = sheet.keyPositions();
        const std::optional<int> byText =
            positions.contains(probe) ? std::optional<int>(positions.value(probe)) : std::nullopt;
        EXPECT_EQ(sheet.getIndiceByPrimaryKey(probe), byText);
        const QByteArray utf8 = probe.toUtf8();
        EXPECT_EQ(sheet.indiceOfUtf8Key(QUtf8StringView(utf8)), byText);
        const SheetRow* row = sheet.getDataByPrimaryKey(probe);
        EXPECT_EQ(row ? std::optional<int>(int(row - sheet.datas.constData())) : std::nullopt, byText);
    }
}

TEST(IntegerKeys, FindTheRowsTheKeyTextsNameThroughEditsAndCopies) {
    // Integer keys beside texts that only look like numbers, a repeated key, an empty one.
    const QList<QStringList> rows = {
        {"1", "one", "A"},
        {"007", "bond", "A"},
        {"7", "seven", ""},
        {"-3", "minus", "B"},
        {"-0", "zero?", "B"},
        {"0", "zero", "A"},
        {"9223372036854775807", "max", ""},
        {"99999999999999999999", "huge", "C"},
        {"abc", "text", "A"},
        {"12", "first", ""},
        {"", "empty", "B"},
        {"12", "second", "C"},
        {QString::fromUtf8("é1"), "accent", ""},
    };
    for (bool compact : {true, false}) {
        SCOPED_TRACE(compact ? "compact" : "plain");
        SheetDatas sheet = compact ? compactSheet(rows) : plainSheet(rows);
        expectLookupsAsByText(sheet);

        // Rows added and removed move the positions of both indexes alike.
        SheetRow added;
        for (const auto& [code, descriptor] : keyedColumns()) {
            const QString text = code == "ID"     ? QStringLiteral("2")
                                 : code == "NAME" ? QStringLiteral("two")
                                                  : QString();
            added.insert({code, UIValue::fromRawValue(text, &descriptor)});
        }
        sheet.appendRow(std::move(added));
        expectLookupsAsByText(sheet);
        sheet.removeRows({0, 3, 5});
        expectLookupsAsByText(sheet);
        const SheetDatas copy(sheet);
        expectLookupsAsByText(copy);
        EXPECT_EQ(copy.getIndiceByPrimaryKey("2"), sheet.getIndiceByPrimaryKey("2"));
        EXPECT_FALSE(copy.getIndiceByPrimaryKey("1"));
    }
}

// A sheet large enough for its key index to be made beside the reference indexes: both made
// from compact cells as from rows of values, with distinct keys and with a repeated one.
TEST(IntegerKeys, LargeSheetsIndexTheirCompactCellsAsTheirRowsOfValues) {
    for (bool repeated : {false, true}) {
        SCOPED_TRACE(repeated ? "a repeated key" : "distinct keys");
        QList<QStringList> rows;
        for (int i = 0; i < 60'000; ++i) {
            const QString key = i % 3 == 0 ? QString::number(i - 30'000) : QStringLiteral("K%1").arg(i);
            const QString parent = i % 7 == 0 ? QString() : QString::fromUtf8("P-é%1").arg(i % 101);
            rows.append({key, QStringLiteral("n%1").arg(i), parent});
        }
        if (repeated) rows[40'000][0] = rows[10'000][0];
        const SheetDatas compact = compactSheet(rows);
        const SheetDatas plain = plainSheet(rows);
        EXPECT_EQ(compact.keyPositions(), plain.keyPositions());
        EXPECT_EQ(compact.referencePositions().at("PARENT"), plain.referencePositions().at("PARENT"));
        for (const QString& key :
             {rows[0][0], rows[10'000][0], rows[40'000][0], rows[59'999][0], QStringLiteral("-30000")}) {
            EXPECT_EQ(compact.getIndiceByPrimaryKey(key), plain.getIndiceByPrimaryKey(key));
            EXPECT_EQ(compact.getIndiceByPrimaryKey(key), std::optional<int>(plain.keyPositions().value(key)));
        }
    }
}

// The key index holds no text: it finds a key by reading the rows. Through rows added and
// removed in bulk and keys changed, it must find every key where a map of the key texts
// (a repeated key naming its last row, a removed row's key forgotten) finds it.
TEST(KeyIndexes, FindWhatAMapOfKeyTextsFindsThroughAppendsRemovalsAndKeyChanges) {
    auto keyOf = [](int i) {
        switch (i % 5) {
        case 0: return QString::number(i);
        case 1: return QStringLiteral("K%1").arg(i);
        case 2: return QString::fromUtf8("é%1😀").arg(i);
        case 3: return QStringLiteral("k%1").arg(i);
        default: return QStringLiteral("%1").arg(i, 6, 10, QLatin1Char('0'));
        }
    };
    for (bool compact : {true, false}) {
        SCOPED_TRACE(compact ? "compact" : "plain");
        QList<QStringList> rows;
        for (int i = 0; i < 3'000; ++i) rows.append({keyOf(i), QStringLiteral("n%1").arg(i), QString()});
        SheetDatas sheet = compact ? compactSheet(rows) : plainSheet(rows);
        QHash<QString, int> model;
        for (int i = 0; i < rows.size(); ++i) model.insert(rows[i][0], i);
        QStringList probes = model.keys();
        probes << "absent"
               << ""
               << "k0"
               << "K0" << QString::fromUtf8("é1") << "3000"
               << "03";
        auto expectAsModel = [&] {
            EXPECT_EQ(sheet.keyPositions(), model);
            EXPECT_EQ(sheet.keyCount(), model.size());
            for (const QString& probe : probes) {
                const std::optional<int> expected =
                    model.contains(probe) ? std::optional<int>(model.value(probe)) : std::nullopt;
                ASSERT_EQ(sheet.getIndiceByPrimaryKey(probe), expected) << probe.toStdString();
                const QByteArray utf8 = probe.toUtf8();
                ASSERT_EQ(sheet.indiceOfUtf8Key(QUtf8StringView(utf8)), expected) << probe.toStdString();
            }
        };
        expectAsModel();
        const PersistentColumnMap map = keyedColumns();
        int next = 3'000;
        for (int round = 0; round < 6; ++round) {
            SCOPED_TRACE(round);
            // Runs of neighbours and scattered rows alike leave.
            QList<int> removed;
            for (int r = round; r < int(sheet.datas.size()); r += (r % 3 == 0 ? 1 : 11 + round)) removed << r;
            for (int r : removed) model.remove(*std::as_const(sheet.datas)[r].text("ID"));
            sheet.removeRows(removed);
            for (auto it = model.begin(); it != model.end(); ++it) {
                it.value() -= int(std::upper_bound(removed.begin(), removed.end(), it.value()) - removed.begin());
            }
            expectAsModel();
            for (int i = 0; i < 400; ++i, ++next) {
                SheetRow added;
                for (const auto& [code, descriptor] : map)
                    added.insert({code, UIValue::fromRawValue(code == "ID" ? keyOf(next) : QString(), &descriptor)});
                model.insert(keyOf(next), int(sheet.datas.size()));
                probes << keyOf(next);
                sheet.appendRow(std::move(added));
            }
            expectAsModel();
            // A key changed: the row is found under its new key only.
            const int row = int(sheet.datas.size()) / 2;
            const QString old = *std::as_const(sheet.datas)[row].text("ID");
            const QString renamed = QStringLiteral("renamed %1").arg(round);
            sheet.setCell(row, "ID", UIValue::fromRawValue(renamed, &map.at("ID")));
            model.remove(old);
            model.insert(renamed, row);
            probes << renamed;
            expectAsModel();
        }
        const SheetDatas copy(sheet);
        EXPECT_EQ(copy.keyPositions(), model);
    }
}

// ---- opening a folder ---------------------------------------------------------------------------

FileUpdate record(const char* action, const char* sheet,
                  std::initializer_list<std::pair<const char*, const char*>> datas) {
    RowValues map;
    for (const auto& [code, text] : datas) map.insert_or_assign(QString::fromUtf8(code), QString::fromUtf8(text));
    return FileUpdate(QString::fromUtf8(action), QString::fromUtf8(sheet), std::move(map), {});
}

class FolderOpening : public ::testing::Test {
public:
    void SetUp() override {
        ASSERT_TRUE(appData.isValid());
        setAppDataDirOverride(appData.path());
        const QDir source(fixturePath(QStringLiteral("rowwrites/firms")));
        for (const QString& name : source.entryList(QDir::Files)) {
            QFile file(source.filePath(name));
            ASSERT_TRUE(file.open(QIODevice::ReadOnly));
            texts.insert_or_assign(name, file.readAll());
        }
        // Rows a sheet copy may hold beside the usual ones: a cell too many, cells missing, an
        // empty key, texts with escapes, a key repeated in a reference.
        texts["_SHEET_TASKS"] = QByteArray(R"([["T1","Draw","P1","C1"],["T2","Weld","P2",""],["T3","Paint","P3","C2"],)"
                                           R"(["T9","Extra","P1","C1","surplus"],["T8"],["","Nameless","P1","C1"],)"
                                           R"(["T7","Ligne\nnouvelle \"citée\" \u00e9t\u00e9 😀","P2","C1"]])");
    }
    void TearDown() override { setAppDataDirOverride({}); }

    // The same folder through the files store on disk (its texts read straight into the cells)
    // and through the in-memory one (its grids made into rows).
    std::pair<std::shared_ptr<AbstractFilesStore>, std::shared_ptr<AbstractFilesStore>> stores(
        const QList<FileUpdate>& queue) {
        const QString folder = appData.path() + QStringLiteral("/4242");
        QDir().mkpath(folder);
        auto disk = std::make_shared<FileStore>(QStringLiteral("4242"));
        auto memory = std::make_shared<WebFilesStore>();
        for (const auto& [name, text] : texts) {
            QFile file(folder + QLatin1Char('/') + name);
            EXPECT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(text);
            memory->setText(name, text);
        }
        waitTask(disk->saveAllSheetUpdates(queue));
        waitTask(memory->saveAllSheetUpdates(queue));
        return {disk, memory};
    }

    std::shared_ptr<FrontStore> open(std::shared_ptr<AbstractFilesStore> files) {
        auto front = std::make_shared<FrontStore>(back);
        front->loadSheet(FileItem{QStringLiteral("4242")}, std::move(files));
        waitTask(front->asyncStoreForTests()->waitForStoreCachesAvailable());
        return front;
    }

    QTemporaryDir appData;
    OrderedMap<QString, QByteArray> texts;
    std::shared_ptr<FakeBackStore> back = [] {
        auto made = std::make_shared<FakeBackStore>();
        made->available = false;
        return made;
    }();
};

TEST_F(FolderOpening, GivesTheRowsAndIndexesOfTheParsedCopiesWithOrWithoutQueuedRecords) {
    const QList<QList<FileUpdate>> queues = {
        {},
        {record("modify", "TASKS", {{"ID", "T2"}, {"TITLE", "Welded"}, {"CLIENT", "C2"}}),
         record("create", "NOTES", {{"ID", "N7"}, {"TEXT", "Created"}, {"CLIENT", "C3"}}),
         record("removeFromCache", "TASKS", {{"ID", "T9"}})},
        // A created row without every column holds its own cells among the compact ones.
        {record("create", "TASKS", {{"ID", "T20"}, {"TITLE", "Some columns"}, {"PROJECT", "P1"}})},
    };
    for (const QList<FileUpdate>& queue : queues) {
        SCOPED_TRACE(queue.size());
        auto [disk, memory] = stores(queue);
        auto fromDisk = open(disk);
        auto fromMemory = open(memory);
        const QStringList expected = cachedSheetsSnapshot(*fromMemory->asyncStoreForTests());
        if (queue.isEmpty()) {
            EXPECT_TRUE(expected.contains(QStringLiteral("TASKS keys T1->0 T2->1 T3->2 T7->5 T8->4 T9->3")));
        }
        EXPECT_EQ(cachedSheetsSnapshot(*fromDisk->asyncStoreForTests()), expected);
        fromDisk->asyncStoreForTests()->stop();
        fromMemory->asyncStoreForTests()->stop();
    }
}

// A copy longer than a piece of the reader's: its rows, and those made from the file read again
// whole when queued records of the sheet ask for it, are those of its grid.
TEST_F(FolderOpening, ACopyLongerThanAPieceGivesTheRowsOfItsGrid) {
    QByteArray tasks = "[";
    for (int i = 0; tasks.size() < 2 * CompactCells::kJsonPieceBytes + 1000; ++i) {
        if (i) tasks += ",\r\n";
        tasks += QStringLiteral(R"(["T%1","Tâche %1 \"citée\"\nsur deux lignes","P%2","C%3"])")
                     .arg(i)
                     .arg(i % 3 + 1)
                     .arg(i % 2 + 1)
                     .toUtf8();
    }
    texts["_SHEET_TASKS"] = tasks + "]";
    const QList<QList<FileUpdate>> queues = {{},
                                             {record("modify", "TASKS", {{"ID", "T2"}, {"TITLE", "Welded"}}),
                                              record("removeFromCache", "TASKS", {{"ID", "T7"}})}};
    for (const QList<FileUpdate>& queue : queues) {
        SCOPED_TRACE(queue.size());
        auto [disk, memory] = stores(queue);
        auto fromDisk = open(disk);
        auto fromMemory = open(memory);
        EXPECT_EQ(cachedSheetsSnapshot(*fromDisk->asyncStoreForTests()),
                  cachedSheetsSnapshot(*fromMemory->asyncStoreForTests()));
        fromDisk->asyncStoreForTests()->stop();
        fromMemory->asyncStoreForTests()->stop();
    }
}

TEST_F(FolderOpening, ACopyThatDoesNotParseFailsAsItsGridReadFails) {
    for (const QByteArray& broken :
         {QByteArray(R"([["T1","Draw"],)"), QByteArray(R"([["T1",2]])"), QByteArray(R"({"T1":[]})")}) {
        SCOPED_TRACE(broken.toStdString());
        texts["_SHEET_TASKS"] = broken;
        auto [disk, memory] = stores({});
        std::string expected;
        try {
            waitTask(disk->loadSheetFile(QStringLiteral("TASKS")));
        } catch (const std::exception& e) {
            expected = e.what();
        }
        ASSERT_FALSE(expected.empty());
        auto front = std::make_shared<FrontStore>(back);
        front->loadSheet(FileItem{QStringLiteral("4242")}, disk);
        try {
            waitTask(front->asyncStoreForTests()->getDatas(QStringLiteral("TASKS")));
            ADD_FAILURE() << "the sheet loaded";
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()), expected);
        }
        front->asyncStoreForTests()->stop();
    }
}

}  // namespace
}  // namespace gridlark::test
