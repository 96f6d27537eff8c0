/*
 * Checks how the next number of a sequence column is found and used. No counter is stored: the
 * engine reads the column's texts, takes the greatest number that follows the stem, adds one and
 * formats the result. The same tables run over loaded and raw rows, so both forms must agree.
 * Further tests cover which columns count as sequences, the unique constraint each of them gets,
 * and the filling of empty cells in a new row.
 */
#include "store/engines/sequence_engine.h"
#include "model/sheet_datas.h"
#include "support/test_support.h"

#include <limits>
#include <optional>

namespace sequence_engine_test {

using namespace gridlark;

namespace {

// The greatest signed 64-bit number as text, 9223372036854775807, for the cases at the upper
// limit.
const QString kKeyMax = QString::number(std::numeric_limits<qint64>::max());

// A descriptor without sequence settings, for the columns that must be left alone.
TypeDescriptorPtr plain() { return std::make_shared<TypeSpecificDescriptor>(); }
TypeDescriptorPtr sequence(const QString& prefix, int digits) {
    return std::make_shared<SequenceDescriptor>(prefix, digits);
}

// The code also serves as the label, and the column named ID becomes the key.
PersistentColumnDescriptor column(const QString& code, const QString& type, TypeDescriptorPtr descriptor) {
    return PersistentColumnDescriptor(code, type, std::move(descriptor), code, QString(), code == QLatin1String("ID"),
                                      false, false, false);
}

// Rows of one sheet: each a list of (column, raw text); a column left out has no cell.
using CellList = QList<QPair<QString, QString>>;

// The column maps stay empty because nextCounter and nextValue are given the column code and the
// descriptor as arguments.
SheetDatas sheetDatas(const QList<CellList>& rows) {
    QList<SheetRow> datas;
    for (const CellList& cells : rows) {
        SheetRow row;
        for (const auto& [code, text] : cells) row.insert({code, UIValue(text)});
        datas.append(row);
    }
    return SheetDatas(datas, PersistentColumnMap(), VirtualColumnMap(), QStringLiteral("ID"), QStringList());
}

// Holds the same cells as sheetDatas but as bare text, so one table can feed both overloads.
QList<RawRow> rawRows(const QList<CellList>& rows) {
    QList<RawRow> result;
    for (const CellList& cells : rows) {
        RawRow row;
        for (const auto& [code, text] : cells) row.insert({code, text});
        result.append(row);
    }
    return result;
}

// One cell per row in column NUM.
QList<CellList> numColumn(const QStringList& texts) {
    QList<CellList> rows;
    for (const QString& text : texts) rows.append(CellList{{QStringLiteral("NUM"), text}});
    return rows;
}

}  // namespace

TEST(SequenceEngineTest, GreatestCounterReadsOnlyTheStemFollowedByAsciiDigits) {
    const qint64 max = std::numeric_limits<qint64>::max();
    struct Case {
        const char* name;
        QStringList texts;
        // Includes the dash, unlike the prefix of a descriptor: the prefix INV has the stem INV-.
        QString stem;
        qint64 expected;
    };
    // What follows the stem must be ASCII digits to the end of the text. In the first case 1 and
    // 12 count, while 12a, the bare stem, another stem and lower-case inv- do not, giving 12. A
    // number past 9223372036854775807 is skipped instead of wrapping or stopping the scan.
    const QList<Case> cases = {
        {"mixed stems, case, letters and a bare stem",
         {"INV-0001", "INV-0012", "INV-12a", "ABC-0099", "INV-", "inv-0050"},
         "INV-",
         12},
        {"empty stem takes all-digit texts only", {"0042", "17", "X1"}, "", 42},
        {"empty stem ignores a prefixed value", {"12", "A-99", "007"}, "", 12},
        {"digits beyond 64 bits are skipped, the rest still count",
         {"INV-99999999999999999999", "INV-5", "INV-9223372036854775808"},
         "INV-",
         5},
        {"the 64-bit maximum itself is a counter", {"INV-3", "INV-" + kKeyMax}, "INV-", max},
        {"signs, blanks and other scripts' digits are not digits",
         {"INV-+5", "INV--5", "INV- 7", "INV-7 ", QStringLiteral("INV-\u0663"), QStringLiteral("INV-\uff17")},
         "INV-",
         0},
        {"the stem repeated is not a counter", {"INV-INV-3"}, "INV-", 0},
        {"no texts", {}, "INV-", 0},
        {"zeros only", {"INV-0000"}, "INV-", 0},
    };
    // Zero stands both for no counter found and for a counter of zero, which does no harm, since
    // numbering goes on with one in either case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SequenceEngine::greatestCounter(c.texts, c.stem), c.expected);
    }
}

TEST(SequenceEngineTest, NextValueOverLoadedAndRawRows) {
    const QString max = QStringLiteral("INV-") + kKeyMax;
    struct Case {
        const char* name;
        QString prefix;
        int digits;
        QList<CellList> rows;
        // The number to hand out next, one above the greatest found, except at the 64-bit limit.
        qint64 counter;
        QString value;
    };
    // Only the numeric value counts, not the padding: INV-7 and INV-0010 give 10, so 11 is next.
    // With an empty prefix the whole text must be digits, which rules out A-99. At the maximum,
    // adding one would overflow a signed 64-bit integer, so the same number is handed out again.
    const QList<Case> cases = {
        {"empty sheet starts at one", "INV", 4, {}, 1, "INV-0001"},
        {"a value without counter is passed over", "INV", 4, numColumn({"INV-7", "INV-0010", "INV-x3"}), 11,
         "INV-0011"},
        {"a gap is not filled: the greatest counts", "INV", 4, numColumn({"INV-0001", "INV-0009", "INV-0002"}), 10,
         "INV-0010"},
        {"more digits than the padding are kept whole", "INV", 4, numColumn({"INV-0999", "INV-12345"}), 12346,
         "INV-12346"},
        {"the counter outgrows the padding", "INV", 4, numColumn({"INV-9999"}), 10000, "INV-10000"},
        {"empty prefix has no dash", "", 3, numColumn({"12", "A-99", "007"}), 13, "013"},
        {"zero digits: no leading zeros", "INV", 0, numColumn({"INV-0004"}), 5, "INV-5"},
        {"a new prefix restarts the numbering", "NEW", 4, numColumn({"OLD-0005", "INV-0007"}), 1, "NEW-0001"},
        {"rows without the cell or with an empty one count as empty",
         "INV",
         2,
         {CellList{{"ID", "a"}}, CellList{{"NUM", ""}}, CellList{{"NUM", "INV-03"}}, CellList{{"OTHER", "INV-40"}}},
         4,
         "INV-04"},
        {"the 64-bit maximum is not passed (the unique check refuses the repeat)", "INV", 4, numColumn({max}),
         std::numeric_limits<qint64>::max(), max},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SequenceDescriptor descriptor(c.prefix, c.digits);
        const SheetDatas loaded = sheetDatas(c.rows);
        const QList<RawRow> raw = rawRows(c.rows);
        // The four checks tie the overloads together: loaded and raw rows must give the same
        // counter, and the value must be that counter formatted by the descriptor.
        EXPECT_EQ(SequenceEngine::nextCounter(loaded, QStringLiteral("NUM"), descriptor), c.counter);
        EXPECT_EQ(SequenceEngine::nextValue(loaded, QStringLiteral("NUM"), descriptor), c.value);
        EXPECT_EQ(SequenceEngine::nextCounter(raw, QStringLiteral("NUM"), descriptor), c.counter);
        EXPECT_EQ(SequenceEngine::nextValue(raw, QStringLiteral("NUM"), descriptor), c.value);
    }
}

// Both conditions are needed. NOTE and REF carry a sequence descriptor but are not of type STRING,
// while ID and NAME are STRING columns without one.
TEST(SequenceEngineTest, SequenceColumnsAreTextColumnsWithASequenceDescriptorInColumnOrder) {
    PersistentColumnMap columns;
    columns.insert({"ID", column("ID", "STRING", plain())});
    columns.insert({"CODE", column("CODE", "STRING", sequence("C", 2))});
    columns.insert({"NOTE", column("NOTE", "PARAGRAPH", sequence("P", 3))});
    columns.insert({"REF", column("REF", "REFERENCE", sequence("R", 3))});
    columns.insert({"NAME", column("NAME", "STRING", plain())});
    columns.insert({"NUM", column("NUM", "STRING", sequence("", 5))});

    const auto found = SequenceEngine::sequenceColumns(columns);
    QStringList codes;
    // Collected in iteration order, so the comparison below checks the order as well as the set.
    for (const auto& [code, descriptor] : found) codes << code;
    EXPECT_EQ(codes, (QStringList{"CODE", "NUM"}));
    EXPECT_EQ(found.at("CODE").sequencePrefix, "C");
    EXPECT_EQ(found.at("CODE").sequenceDigits, 2);
    EXPECT_EQ(found.at("NUM").sequencePrefix, "");
    EXPECT_EQ(found.at("NUM").sequenceDigits, 5);
}

TEST(SequenceEngineTest, EveryUnconstrainedSequenceColumnBecomesUniqueAlone) {
    auto constraints = [](std::initializer_list<const char*> encoded) {
        QList<UniqueConstraint> list;
        // Dereferences the optional unchecked, so the texts passed in must hold at least one
        // column code.
        for (const char* text : encoded) list.append(*UniqueConstraint::tryDecode(QString::fromUtf8(text)));
        return list;
    };
    struct Case {
        const char* name;
        QStringList sequenceCodes;  // among S and T; A and B are plain
        QList<UniqueConstraint> own;
        QList<UniqueConstraint> expected;
    };
    // A constraint on S+A still lets two rows share a number when A differs, so S gets one of its
    // own. Existing constraints keep their place and the missing ones follow: with T and A+B
    // given, S comes last although its column precedes T.
    const QList<Case> cases = {
        {"no sequence: the list as it is", {}, constraints({"A+B"}), constraints({"A+B"})},
        {"no sequence, no constraint", {}, {}, {}},
        {"a sequence without constraint", {"S"}, {}, constraints({"S"})},
        {"already unique alone: no second one", {"S"}, constraints({"A", "S"}), constraints({"A", "S"})},
        {"held with another column does not count", {"S"}, constraints({"S+A"}), constraints({"S+A", "S"})},
        {"added after the own ones, in column order",
         {"S", "T"},
         constraints({"T", "A+B"}),
         constraints({"T", "A+B", "S"})},
        {"two sequences added", {"S", "T"}, constraints({"A"}), constraints({"A", "S", "T"})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PersistentColumnMap columns;
        // S stands before T here, which fixes the order in which the added constraints are
        // expected.
        for (const char* code : {"ID", "S", "A", "T", "B"}) {
            const QString name = QString::fromUtf8(code);
            columns.insert({name, column(name, "STRING", c.sequenceCodes.contains(name) ? sequence("X", 3) : plain())});
        }
        SheetOptions options;
        options.uniqueConstraints = c.own;
        const SheetDescriptor sheet(QStringLiteral("Sheet"), columns, VirtualColumnMap(), {}, "A", 1, "E", 1000, "ID",
                                    {}, options);
        EXPECT_EQ(SequenceEngine::effectiveUniqueConstraints(sheet), c.expected);
    }
}

TEST(SequenceEngineTest, ProposeDefaultsFillsOnlyMissingOrEmptySequenceCells) {
    PersistentColumnMap columns;
    columns.insert({"ID", column("ID", "STRING", plain())});
    columns.insert({"INV", column("INV", "STRING", sequence("INV", 4))});
    columns.insert({"LOT", column("LOT", "STRING", sequence("", 3))});
    columns.insert({"TAG", column("TAG", "STRING", sequence("T", 2))});
    columns.insert({"NAME", column("NAME", "STRING", plain())});
    // The greatest counters are 41 for INV, 7 for LOT, where x has none, and 5 for TAG, which the
    // second row lacks.
    const SheetDatas rows = sheetDatas({
        CellList{{"ID", "1"}, {"INV", "INV-0041"}, {"LOT", "007"}, {"TAG", "T-05"}},
        CellList{{"ID", "2"}, {"INV", "INV-0003"}, {"LOT", "x"}},
    });

    // LOT missing, TAG empty, INV holds a text without counter, NAME is not a sequence.
    RowValues values;
    values.insert({"ID", ""});
    values.insert({"INV", "by hand"});
    values.insert({"TAG", ""});
    values.insert({"NAME", ""});

    // Works in two ways at once: the filled cells are written into values, and the same cells are
    // returned so that the caller can tell proposals from input.
    const RowValues proposed = SequenceEngine::proposeDefaults(values, columns, rows);

    QList<QPair<QString, QString>> proposedList;
    for (const auto& [code, value] : proposed) proposedList.append({code, value});
    // LOT goes from 7 to 008 and TAG from 5 to T-06. INV is missing from the list because a
    // non-empty cell is kept even when its text does not fit the sequence.
    EXPECT_EQ(proposedList, (QList<QPair<QString, QString>>{{"LOT", "008"}, {"TAG", "T-06"}}));
    EXPECT_EQ(values.at("INV"), "by hand");
    EXPECT_EQ(values.at("LOT"), "008");
    EXPECT_EQ(values.at("TAG"), "T-06");
    EXPECT_EQ(values.at("NAME"), "");
    // An empty cell alone is not enough: ID and NAME have no sequence and stay empty.
    EXPECT_EQ(values.at("ID"), "");

    // Every sequence cell of an empty sheet starts at one.
    RowValues fresh;
    const auto first = SequenceEngine::proposeDefaults(fresh, columns, sheetDatas({}));
    EXPECT_EQ(fresh.at("INV"), "INV-0001");
    EXPECT_EQ(fresh.at("LOT"), "001");
    EXPECT_EQ(fresh.at("TAG"), "T-01");
    // The three sequence columns only; ID and NAME get no proposal even though the row had no
    // cells.
    EXPECT_EQ(first.size(), 3u);
}

}  // namespace sequence_engine_test
