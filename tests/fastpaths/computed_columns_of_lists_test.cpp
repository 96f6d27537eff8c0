// The computed columns of a list, evaluated by its walk (cells read where the sheet holds them,
// sums over referencing rows folded for every row at once, on the window thread or on workers),
// must give exactly what evaluating each row on its own gives: for expressions of every kind over
// cells of every shape, and again after writes, which the next list must see.
#include "fastpaths/tasks_folder.h"

#include "filters/eval_variables.h"
#include "store/front/front_store_lists_parts.h"

#include <limits>

namespace gridlark::test {
namespace computed_columns_of_lists_test {

const QString kId = QStringLiteral("4346");
// The items above the sizes from which a list is walked away from the window thread and kept,
// the people below them, as lowered by ListSizesLowered.
constexpr int kPeople = 240;
constexpr int kItems = 1000;

VirtualColumnDescriptor computedColumn(const QString& code, QLatin1StringView type, const QString& expression) {
    TypeDescriptorPtr descriptor = type == ColumnType::Number
                                       ? TypeDescriptorPtr(std::make_shared<NumberFormatDescriptor>("0.00"))
                                       : TypeDescriptorPtr(std::make_shared<TypeSpecificDescriptor>());
    return VirtualColumnDescriptor(code, QString(type), code, descriptor, "", expression);
}

// Each computed column: its expression and the type it shows as.
struct Computed {
    const char* expression;
    QLatin1StringView type;
};

// Over the items' own cells: numbers of a plain pattern, of a pattern with a suffix and of the
// default one, texts, dates and references, each read as a number, a text or a condition.
const Computed kItemColumns[] = {
    {"AMOUNT * 2", ColumnType::Number},
    {"AMOUNT / QTY", ColumnType::Number},
    {"QTY + RATE", ColumnType::Number},
    {"AMOUNT - RATE * 100", ColumnType::Number},
    {"IF(AMOUNT > 100, LABEL, 'small')", ColumnType::String},
    {"IF(HASVALUE(AMOUNT), 1, 0)", ColumnType::Number},
    {"IF(AMOUNT = QTY, 'same', 'other')", ColumnType::String},
    {"LABEL + '!'", ColumnType::String},
    {"YEAR(SINCE) * 100 + MONTH(SINCE)", ColumnType::Number},
    {"DATEDIF(SINCE, DATE(2030, 1, 1), 'D')", ColumnType::Number},
    {"#PERSON.NAME", ColumnType::String},
    {"ABS(AMOUNT) + INT(QTY)", ColumnType::Number},
};

// Over the items that reference each person: folds of every kind, with conditions on the items'
// cells, over numbers, texts and dates.
const Computed kPersonColumns[] = {
    {"SUM(#ITEM.AMOUNT)", ColumnType::Number},
    {"SUM(#ITEM.AMOUNT, #ITEM.QTY > 2)", ColumnType::Number},
    {"COUNT(#ITEM)", ColumnType::Number},
    {"COUNT(#ITEM, #ITEM.LABEL = 'beta')", ColumnType::Number},
    {"AVERAGE(#ITEM.RATE)", ColumnType::Number},
    {"AVERAGE(#ITEM.QTY, #ITEM.AMOUNT < 50)", ColumnType::Number},
    {"MIN(#ITEM.AMOUNT)", ColumnType::Number},
    {"MAX(#ITEM.AMOUNT, #ITEM.AMOUNT < 500)", ColumnType::Number},
    {"MIN(#ITEM.LABEL)", ColumnType::String},
    {"MAX(#ITEM.SINCE)", ColumnType::String},
    {"COUNTDISTINCT(#ITEM.LABEL)", ColumnType::Number},
    {"SUM(#ITEM.RATE) * 2 + COUNT(#ITEM)", ColumnType::Number},
};

QString codeOf(const char* prefix, size_t i) { return QString::fromLatin1(prefix) + QString::number(i); }

MetaDatas schema() {
    MetaDatas meta;
    PersistentColumnMap people;
    people.insert({"ID", column("ID", ColumnType::String, nullptr, "", true)});
    people.insert({"NAME", column("NAME", ColumnType::String)});
    VirtualColumnMap folds;
    for (size_t i = 0; i < std::size(kPersonColumns); ++i)
        folds.insert({codeOf("F", i), computedColumn(codeOf("F", i), kPersonColumns[i].type,
                                                     QString::fromUtf8(kPersonColumns[i].expression))});
    meta.descriptors.insert({"PERSON", SheetDescriptor::fromUserValues("People", people, folds, {}, "", {"NAME"})});

    PersistentColumnMap items;
    items.insert({"ID", column("ID", ColumnType::String, nullptr, "", true)});
    items.insert({"LABEL", column("LABEL", ColumnType::String)});
    items.insert(
        {"AMOUNT", column("AMOUNT", ColumnType::Number, std::make_shared<NumberFormatDescriptor>("#,##0.00"))});
    items.insert({"QTY", column("QTY", ColumnType::Number, std::make_shared<NumberFormatDescriptor>())});
    items.insert({"RATE", column("RATE", ColumnType::Number, std::make_shared<NumberFormatDescriptor>("0.0%"))});
    items.insert({"SINCE", column("SINCE", ColumnType::Date, std::make_shared<DateSpecificDescriptor>())});
    items.insert({"PERSON", column("PERSON", ColumnType::Reference, nullptr, "PERSON")});
    VirtualColumnMap computed;
    for (size_t i = 0; i < std::size(kItemColumns); ++i)
        computed.insert({codeOf("C", i), computedColumn(codeOf("C", i), kItemColumns[i].type,
                                                        QString::fromUtf8(kItemColumns[i].expression))});
    meta.descriptors.insert({"ITEM", SheetDescriptor::fromUserValues("Items", items, computed, {}, "", {"ID"})});
    return meta;
}

// Cells of every shape a column's reader meets: plain and grouped decimals, signs, exponents,
// spaces, accents, digits of other scripts, empty cells and texts that read as nothing.
const QStringList kAmounts = {"12.5", "-3",   "",   "abc", "1,234.50", " 7 ",       "1e3", QString::fromUtf8("٣"),
                              "0.1",  "-0",   ".5", "5.",  "-.25",     "100000000", "7",   QString::fromUtf8("é12"),
                              "450",  "49.99"};
const QStringList kQuantities = {"2", "0", "", "x", "-1.5", "3", "12.5"};
const QStringList kRates = {"12.5%", "3", "", "bad", "0.5", "-4%"};
const QStringList kDates = {"2024-02-29", "2024-02-29 10:30", "", "garbage", "2023-13-45", "1999-12-31"};
const QStringList kLabels = {"alpha", "beta", "", QString::fromUtf8("Élan"), "BETA", "12"};

SheetGrid peopleRows() {
    SheetGrid grid;
    for (int i = 0; i < kPeople; ++i)
        grid << QStringList{QStringLiteral("P%1").arg(i), kNames[i % kNames.size()] + QString::number(i)};
    return grid;
}

SheetGrid itemRows() {
    SheetGrid grid;
    for (int i = 0; i < kItems; ++i) {
        // Every person but the last few is referenced; some items reference nobody, an unknown
        // person, or a person in another letter case.
        QString person = QStringLiteral("P%1").arg((i * 7) % (kPeople - 20));
        if (i % 13 == 5) person.clear();
        if (i % 17 == 3) person = QStringLiteral("P99999");
        if (i % 19 == 4) person = person.toLower();
        grid << QStringList{QStringLiteral("I%1").arg(i),
                            kLabels[i % kLabels.size()],
                            kAmounts[i % kAmounts.size()],
                            kQuantities[(i / 3) % kQuantities.size()],
                            kRates[(i / 5) % kRates.size()],
                            kDates[(i / 2) % kDates.size()],
                            person};
    }
    return grid;
}

class ComputedColumnsOfListsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(appData_.isValid());
        setAppDataDirOverride(appData_.path());
        const QString folder = appData_.path() + QLatin1Char('/') + kId;
        QDir().mkpath(folder);
        writeSheet(folder, QStringLiteral("META_DATAS"), Parser().formatMetadatas(schema()));
        writeSheet(folder, QStringLiteral("PERSON"), peopleRows());
        writeSheet(folder, QStringLiteral("ITEM"), itemRows());
        front = openFolder(kId);
    }
    void TearDown() override {
        listing::rowsEvaluatedAway = evaluatedAway_;
        listing::linesKept = linesKept_;
        closeFolder(front);
    }

    // Each row evaluated on its own, as a form does: key, then each column's shown raw text.
    std::vector<QStringList> plainCells(const QString& sheet, const QStringList& columns) {
        auto datas = front->getDatas(sheet);
        std::vector<QStringList> rows;
        for (int row = 0; row < int(datas->datas.size()); ++row) {
            EvalVariables variables = waitTask(front->prepareVariables(datas, sheet, row));
            QStringList line{datas->datas[row].at(datas->primaryKeyColumn).rawValue()};
            for (const QString& code : columns) {
                const EvalValue value = front->evalExpression(code, variables, Context::empty());
                const bool usable = !value.isNone() && !value.isList();
                line << UIValue::fromTypedValue(usable ? value : EvalValue::text(QString()),
                                                datas->virtualColumns.at(code).typeDescriptor)
                            .rawValue();
            }
            rows.push_back(std::move(line));
        }
        return rows;
    }

    // The lines of `columns` out of rows evaluated for `evaluated` (which holds every one of
    // them): a row's columns evaluated together give what each gives alone.
    static QStringList linesOf(const std::vector<QStringList>& rows, const QStringList& evaluated,
                               const QStringList& columns) {
        QStringList lines;
        for (const QStringList& row : rows) {
            QStringList line{row.front()};
            for (const QString& code : columns) line << row.at(evaluated.indexOf(code) + 1);
            lines << line.join(QLatin1Char('|'));
        }
        return lines;
    }

    QStringList listed(const QString& sheet, const QStringList& columns) {
        LoadListOptions options;
        options.overrideForm = FormDescriptor{sheet, "View", "", "", columns, "", true};
        const ListDatas list = waitTask(front->loadList(sheet, -1, QString(), Context::empty(), options));
        QStringList lines;
        for (const FilteredLine& line : list.lines) {
            QStringList cells{line.id};
            for (const QString& code : columns) {
                const std::optional<UIValue> value = line.values.value(code);
                cells << (value ? value->rawValue() : QStringLiteral("<absent>"));
            }
            lines << cells.join(QLatin1Char('|'));
        }
        return lines;
    }

    // Every computed column of the sheet listed together, and each fold alone, on the window
    // thread and away from it, against each row evaluated on its own.
    void expectPlainValues(const char* when) {
        struct Sheet {
            const char* code;
            const char* prefix;
            size_t columns;
        };
        const Sheet sheets[] = {{"ITEM", "C", std::size(kItemColumns)}, {"PERSON", "F", std::size(kPersonColumns)}};
        for (const Sheet& sheet : sheets) {
            const QString code = QString::fromLatin1(sheet.code);
            QStringList all;
            for (size_t i = 0; i < sheet.columns; ++i) all << codeOf(sheet.prefix, i);
            // A fold listed alone is computed for every row at once; beside columns of other kinds,
            // row by row.
            std::vector<QStringList> columnSets{all};
            if (code == QLatin1String("PERSON"))
                for (const QString& one : all) columnSets.push_back({one});
            // Each row evaluated alone reads no value a list left computed, and leaves none.
            front->asyncStoreForTests()->_clearVirtualColumns();
            const std::vector<QStringList> plain = plainCells(code, all);
            for (const QStringList& columns : columnSets) {
                const QStringList expected = linesOf(plain, all, columns);
                for (const int away : {evaluatedAway_, std::numeric_limits<int>::max()}) {
                    SCOPED_TRACE(std::string(when) + ", " + sheet.code + " " + columns.join(',').toStdString() +
                                 (away == evaluatedAway_ ? ", away" : ", on the window thread"));
                    front->asyncStoreForTests()->_clearVirtualColumns();
                    listing::rowsEvaluatedAway = away;
                    expectSameLines(listed(code, columns), expected);
                    // Again with the values the first list left computed.
                    expectSameLines(listed(code, columns), expected);
                    listing::rowsEvaluatedAway = evaluatedAway_;
                }
            }
        }
    }

    // The line of the list of every computed column of `sheet` for the row `key`.
    QString lineOf(const QString& sheet, const char* prefix, size_t columns, const QString& key) {
        QStringList all;
        for (size_t i = 0; i < columns; ++i) all << codeOf(prefix, i);
        for (const QString& line : listed(sheet, all))
            if (line.startsWith(key + QLatin1Char('|'))) return line;
        return QString();
    }

    // First: the sizes saved below are the lowered ones.
    const ListSizesLowered lowered_;
    std::shared_ptr<FrontStore> front;
    const int evaluatedAway_ = listing::rowsEvaluatedAway;
    const qsizetype linesKept_ = listing::linesKept;

private:
    QTemporaryDir appData_;
};

TEST_F(ComputedColumnsOfListsTest, ListsGiveTheValuesOfEachRowEvaluatedOnItsOwnBeforeAndAfterWrites) {
    expectPlainValues("opened");
    // Some values of every kind are there to compare.
    const QString before = lineOf(QStringLiteral("ITEM"), "C", std::size(kItemColumns), QStringLiteral("I0"));
    EXPECT_TRUE(before.startsWith(QStringLiteral("I0|25.00|6.25|")));

    // Written rows hold cells of their own; a person renamed, an item moved to a person nobody
    // referenced, another removed, a new one, and amounts and dates changed.
    listing::linesKept = 1;  // the lists before the writes are kept: the writes must make them stale
    const QStringList keptBefore = listed(QStringLiteral("PERSON"), {"F0", "F2"});
    waitTask(front->modifyDatas(
        RowEdit::ofRow("ITEM", cells({{"ID", "I0"}, {"AMOUNT", "1,000.25"}, {"SINCE", "2001-05-06"}}))));
    waitTask(front->modifyDatas(RowEdit::ofRow(
        "ITEM",
        cells({{"ID", "I1"}, {"PERSON", QStringLiteral("P%1").arg(kPeople - 1)}, {"AMOUNT", "40"}, {"QTY", "4"}}))));
    waitTask(
        front->modifyDatas(RowEdit::ofRow("PERSON", cells({{"ID", "P0"}, {"NAME", QString::fromUtf8("Renommée")}}))));
    waitTask(front->createDatas(RowEdit::ofRow("ITEM", cells({{"ID", "I-NEW"},
                                                              {"LABEL", "beta"},
                                                              {"AMOUNT", "-8.5"},
                                                              {"QTY", "3"},
                                                              {"RATE", "50%"},
                                                              {"SINCE", "2020-01-02"},
                                                              {"PERSON", "P0"}})),
                                {}, false));
    waitTask(front->removeData(QStringLiteral("ITEM"), QStringLiteral("I7")));
    EXPECT_NE(listed(QStringLiteral("PERSON"), {"F0", "F2"}), keptBefore);
    listing::linesKept = linesKept_;

    EXPECT_TRUE(lineOf(QStringLiteral("ITEM"), "C", std::size(kItemColumns), QStringLiteral("I0"))
                    .startsWith(QStringLiteral("I0|2000.50|")));
    // The person nobody referenced now sums the item moved to it: 40, one item over a quantity
    // of 2, counted once.
    EXPECT_TRUE(lineOf(QStringLiteral("PERSON"), "F", std::size(kPersonColumns), QStringLiteral("P%1").arg(kPeople - 1))
                    .startsWith(QStringLiteral("P%1|40.00|40.00|1.00|").arg(kPeople - 1)));
    expectPlainValues("after writes");
}

}  // namespace computed_columns_of_lists_test
}  // namespace gridlark::test
