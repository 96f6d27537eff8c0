// A loaded sheet keeps its cell texts compactly and makes cell values when asked. Read, indexed
// and edited, such a sheet must give exactly what the same rows held as maps of values give.
#include "fastpaths/compact_sheet.h"
#include "model/sheet_datas.h"
#include "model/ui_value.h"

#include <QtConcurrent/QtConcurrentRun>
#include <gtest/gtest.h>

#include <functional>

namespace gridlark::test {
namespace compact_rows_test {

PersistentColumnDescriptor column(const char* code, QLatin1StringView type, TypeDescriptorPtr descriptor = nullptr,
                                  const char* reference = "", bool key = false) {
    return PersistentColumnDescriptor(QString::fromUtf8(code), QString(type),
                                      descriptor ? descriptor : std::make_shared<TypeSpecificDescriptor>(),
                                      QString::fromUtf8(code), QString::fromUtf8(reference), key, false, false, false);
}

PersistentColumnMap columns() {
    PersistentColumnMap map;
    map.insert({"ID", column("ID", ColumnType::String, nullptr, "", true)});
    map.insert({"NAME", column("NAME", ColumnType::String)});
    map.insert({"AMOUNT", column("AMOUNT", ColumnType::Number, std::make_shared<NumberFormatDescriptor>("#,##0.00"))});
    map.insert({"WHEN", column("WHEN", ColumnType::Date, std::make_shared<DateSpecificDescriptor>())});
    map.insert({"CLIENT", column("CLIENT", ColumnType::Reference, nullptr, "CLIENT")});
    map.insert({"NOTES", column("NOTES", ColumnType::Paragraph)});
    return map;
}

// Texts of every kind a cell holds: ASCII, accented, other scripts, emoji, line breaks, empty.
QList<QStringList> texts() {
    return {
        {"P1", QString::fromUtf8("Hélène Dupré"), "1234.5", "2024-03-01", "C1",
         QString::fromUtf8("Première ligne,\n\"citée\"")},
        {"P2", QString::fromUtf8("ΣΟΦΊΑ"), "abc", "", "C2", ""},
        {"P3", "", "", "2024-13-45", "", QString::fromUtf8("Emoji 😀 et œuvre")},
        {"P4", "Road", "-0.25", "2023-12-31", "C1", "x"},
        {"P5", QString::fromUtf8("Ève"), "7", "2024-01-02", "c1", QString(300, QLatin1Char('n'))},
    };
}

// The same rows as maps of values, and as compact cells.
SheetDatas plainSheet(const QList<QStringList>& rows) { return plainSheetOf(columns(), rows); }

SheetDatas compactSheet(const QList<QStringList>& rows) { return compactSheetOf(columns(), rows); }

const QStringList kCodes = {"ID", "NAME", "AMOUNT", "WHEN", "CLIENT", "NOTES", "TOTAL", "MISSING"};

// Every way of reading a row gives the same on both rows. A copy of a list's row that keeps the
// sheet's cells alive (`sharedByCopies`) reads them in place too; any other copy holds its own.
void expectSameRows(const SheetRow& a, const SheetRow& b, bool sharedByCopies = false) {
    EXPECT_EQ(a.codes(), b.codes());
    EXPECT_EQ(a.texts(), b.texts());
    EXPECT_EQ(a.size(), b.size());
    for (const QString& code : kCodes) {
        EXPECT_EQ(a.text(code), b.text(code)) << code.toStdString();
        EXPECT_EQ(a.contains(code), b.contains(code));
        const std::optional<UIValue> va = a.value(code);
        const std::optional<UIValue> vb = b.value(code);
        ASSERT_EQ(va.has_value(), vb.has_value());
        if (!va) continue;
        EXPECT_EQ(va->kind(), vb->kind());
        EXPECT_EQ(va->getFormattedValue(), vb->getFormattedValue()) << code.toStdString();
        // Read as a map too, and as a copy.
        EXPECT_EQ(a.at(code).rawValue(), b.at(code).rawValue());
        const SheetRow copy = a;
        EXPECT_EQ(copy.compactCells(), sharedByCopies ? a.compactCells() : nullptr);
        EXPECT_EQ(copy.at(code).rawValue(), b.at(code).rawValue());
    }
    QStringList walked;
    for (const auto& [code, value] : a) walked << code + QLatin1Char('=') + value.rawValue();
    QStringList expected;
    for (const auto& [code, value] : b) expected << code + QLatin1Char('=') + value.rawValue();
    EXPECT_EQ(walked, expected);
}

// Every way of reading the rows and the indexes gives the same on both sheets.
void expectSameSheets(const SheetDatas& compact, const SheetDatas& plain) {
    ASSERT_EQ(compact.datas.size(), plain.datas.size());
    for (qsizetype r = 0; r < plain.datas.size(); ++r) {
        SCOPED_TRACE(r);
        expectSameRows(compact.datas[r], plain.datas[r]);
    }
    EXPECT_EQ(compact.keyPositions(), plain.keyPositions());
    EXPECT_EQ(compact.referencePositions(), plain.referencePositions());
    for (const QString& key :
         {QStringLiteral("C1"), QStringLiteral("c1"), QStringLiteral("C2"), QStringLiteral("C9")}) {
        EXPECT_EQ(compact.rowsReferencingIgnoringCase("CLIENT", key), plain.rowsReferencingIgnoringCase("CLIENT", key));
        auto positions = [](const SheetDatas& sheet, const QString& column, const QString& value) {
            QList<qsizetype> found;
            for (const SheetRow* row : sheet.getDatasByForeignKey(column, value))
                found << (row - sheet.datas.constData());
            return found;
        };
        EXPECT_EQ(positions(compact, "CLIENT", key), positions(plain, "CLIENT", key));
    }
    auto byName = [](const SheetDatas& sheet, const QString& name) {
        QStringList keys;
        for (const SheetRow* row : sheet.getDatasByForeignKey("NAME", name)) keys << *row->text("ID");
        return keys;
    };
    EXPECT_EQ(byName(compact, QString::fromUtf8("ΣΟΦΊΑ")), byName(plain, QString::fromUtf8("ΣΟΦΊΑ")));
}

TEST(CompactRows, ReadLikeRowsOfValues) { expectSameSheets(compactSheet(texts()), plainSheet(texts())); }

TEST(CompactRows, EditsLeaveWhatTheSameEditsOfValueRowsLeave) {
    SheetDatas compact = compactSheet(texts());
    SheetDatas plain = plainSheet(texts());
    // A copy taken before the edits (what a reader holds) keeps the rows as they were.
    const SheetDatas before(compact);
    const PersistentColumnMap map = columns();
    auto cell = [&](const char* code, const QString& text) { return UIValue::fromRawValue(text, &map.at(code)); };
    for (SheetDatas* sheet : {&compact, &plain}) {
        sheet->setCell(0, "CLIENT", cell("CLIENT", "C2"));
        sheet->setCell(1, "NAME", cell("NAME", QString::fromUtf8("Zoé")));
        sheet->setCell(2, "AMOUNT", cell("AMOUNT", "12"));
        sheet->setCell(3, "MISSING", cell("NAME", "ignored"));
        SheetRow added;
        added.insert({"ID", cell("ID", "P6")});
        added.insert({"CLIENT", cell("CLIENT", "C2")});
        sheet->appendRow(std::move(added));
        sheet->removeRows({1, 3});
        sheet->setCell(2, "CLIENT", cell("CLIENT", ""));
    }
    expectSameSheets(compact, plain);
    expectSameSheets(before, plainSheet(texts()));
}

// The format of the computed column TOTAL.
const std::shared_ptr<const NumberFormatDescriptor>& totalFormat() {
    static const auto format = std::make_shared<const NumberFormatDescriptor>(QStringLiteral("#,##0.00"));
    return format;
}

// A computed cell of TOTAL: mostly a number in the column's format, now and then a text or a
// number in another format (what a block keeps apart from its column's shape).
UIValue total(int r) {
    switch (r % 4) {
    case 1: return UIValue(QStringLiteral("n/a %1").arg(r));
    case 3: return UINumberValue(QString::number(r * 10), std::make_shared<const NumberFormatDescriptor>("0.0"));
    default: return UINumberValue(QString::number(r * 1000.5), totalFormat());
    }
}

// The lines of a list over a sheet's compact cells, each with its computed cell TOTAL: added to
// each line's own cells, or (`inBlock`) held for every line in one block, as a list's walk does.
QList<SheetRow> listLines(const SheetDatas& compact, const std::function<UIValue(int)>& computed, bool inBlock) {
    QList<SheetRow> lines;
    const ListComputedCells::Held block =
        ListComputedCells::make(compact.compactCells(), {QStringLiteral("TOTAL")}, compact.datas.size(),
                                {UINumberValue(QString(), totalFormat())});
    for (int r = 0; r < int(compact.datas.size()); ++r) {
        const int row = compact.datas[r].compactRow();
        if (inBlock) {
            const int slot = block->addLine();
            // Set twice, the first value of another shape than the second: the last one counts.
            block->set(slot, 0, computed(r + 1));
            block->set(slot, 0, computed(r));
            lines.emplace_back(block.get(), row, slot);
        } else {
            lines.emplace_back(compact.compactCells(), row).addCell("TOTAL", computed(r));
        }
    }
    return lines;
}

const char* linesKind(bool inBlock) { return inBlock ? "computed cells in one block" : "computed cells of their own"; }

TEST(CompactRows, ListRowsReadTheSheetsCellsThenTheirComputedCellsAndOutliveItsEdits) {
    for (const bool inBlock : {false, true}) {
        SCOPED_TRACE(linesKind(inBlock));
        SheetDatas compact = compactSheet(texts());
        const SheetDatas plain = plainSheet(texts());
        auto computed = total;
        // Lines of a list: in place over the sheet's cells, a computed cell added; and as copies.
        QList<SheetRow> lines = listLines(compact, computed, inBlock), copies;
        for (int r = 0; r < int(compact.datas.size()); ++r) {
            const SheetRow& line = lines[r];
            SheetRow& copy = copies.emplace_back(plain.datas[r]);
            copy.insert_or_assign("TOTAL", computed(r));
            EXPECT_NE(line.compactCells(), nullptr);
        }
        // A computed cell given again replaces the first, and a stored code given turns the line
        // into one holding its own cells.
        lines[1].addCell("TOTAL", computed(9));
        copies[1].insert_or_assign("TOTAL", computed(9));
        lines[2].addCell("NAME", UIValue(QStringLiteral("Renamed")));
        copies[2].insert_or_assign("NAME", UIValue(QStringLiteral("Renamed")));
        EXPECT_EQ(lines[2].compactCells(), nullptr);
        for (qsizetype r = 0; r < lines.size(); ++r) {
            SCOPED_TRACE(r);
            expectSameRows(lines[r], copies[r], true);
            // The computed cell is held as a value; a stored one is read from the sheet's cells.
            const HeldCell held = lines[r].heldCell("TOTAL");
            ASSERT_TRUE(held);
            EXPECT_EQ(*held.raw, copies[r].at("TOTAL").rawValue());
            EXPECT_EQ(held.value().getFormattedValue(), copies[r].at("TOTAL").getFormattedValue());
            auto format = [](const UIValue& value) {
                return value.numberDescriptor() ? value.numberDescriptor()->numberFormat : QStringLiteral("none");
            };
            EXPECT_EQ(format(*held.shape), format(copies[r].at("TOTAL")));
            EXPECT_EQ(bool(lines[r].heldCell("NAME")), r == 2);
        }
        // The sheet is edited, then dropped: the lines still read what they read.
        const PersistentColumnMap map = columns();
        compact.setCell(0, "NAME", UIValue::fromRawValue(QStringLiteral("Edited"), &map.at("NAME")));
        EXPECT_EQ(compact.datas[0].text("NAME"), QStringLiteral("Edited"));
        compact = compactSheet({});
        for (qsizetype r = 0; r < lines.size(); ++r) {
            SCOPED_TRACE(r);
            expectSameRows(lines[r], copies[r], true);
        }
    }
}

// Copies of a list's rows (what a search returns of a kept list) share its cells and computed
// cells; a change to one row, original or copy, shows in that row only, and the copies outlive
// the rows and the sheet they came from.
TEST(CompactRows, CopiesOfListRowsShareTheirCellsUntilOneOfThemChanges) {
    for (const bool inBlock : {false, true}) {
        SCOPED_TRACE(linesKind(inBlock));
        SheetDatas compact = compactSheet(texts());
        const SheetDatas plain = plainSheet(texts());
        auto computed = total;
        QList<SheetRow> lines = listLines(compact, computed, inBlock), plainLines;
        for (int r = 0; r < int(compact.datas.size()); ++r)
            plainLines.emplace_back(plain.datas[r]).insert_or_assign("TOTAL", computed(r));
        // Copies made on several threads at once and let go leave the rows as they were.
        QList<QFuture<void>> copiers;
        for (int t = 0; t < 4; ++t) {
            copiers << QtConcurrent::run([&rows = std::as_const(lines)] {
                for (int i = 0; i < 2000; ++i) {
                    const SheetRow copy = rows[i % rows.size()];
                    EXPECT_EQ(copy.compactCells(), rows[i % rows.size()].compactCells());
                }
            });
        }
        for (QFuture<void>& copier : copiers) copier.waitForFinished();
        QList<SheetRow> copies = lines;  // shares the list: each row is copied at the first change below
        QList<SheetRow> assigned;
        for (const SheetRow& line : lines) assigned.emplace_back() = line;
        QList<SheetRow> plainCopies = plainLines, plainAssigned = plainLines;
        // Changed: a computed cell of an original, of a copy, and a stored cell of an assigned row.
        lines[0].addCell("TOTAL", computed(7));
        plainLines[0].insert_or_assign("TOTAL", computed(7));
        copies[1].addCell("TOTAL", computed(8));
        plainCopies[1].insert_or_assign("TOTAL", computed(8));
        assigned[3].insert_or_assign("NAME", UIValue(QStringLiteral("Renamed")));
        plainAssigned[3].insert_or_assign("NAME", UIValue(QStringLiteral("Renamed")));
        EXPECT_EQ(assigned[3].compactCells(), nullptr);
        EXPECT_NE(copies[0].compactCells(), nullptr);
        for (qsizetype r = 0; r < lines.size(); ++r) {
            SCOPED_TRACE(r);
            expectSameRows(lines[r], plainLines[r], true);
            expectSameRows(copies[r], plainCopies[r], true);
            expectSameRows(assigned[r], plainAssigned[r], true);
        }
        // The rows copied from, then the sheet, are let go.
        lines.clear();
        compact = compactSheet({});
        for (qsizetype r = 0; r < copies.size(); ++r) {
            SCOPED_TRACE(r);
            expectSameRows(copies[r], plainCopies[r], true);
            expectSameRows(assigned[r], plainAssigned[r], true);
        }
    }
}

TEST(CompactRows, ManyEditsOfLongTextsKeepEveryText) {
    // Each edit writes its text anew: the room left by earlier texts is taken back along the way,
    // and the other rows' texts must survive that.
    SheetDatas compact = compactSheet(texts());
    SheetDatas plain = plainSheet(texts());
    const PersistentColumnMap map = columns();
    for (int i = 0; i < 200; ++i) {
        const QString text = QString::fromUtf8("Note n°%1 ").arg(i).repeated(40);
        for (SheetDatas* sheet : {&compact, &plain})
            sheet->setCell(i % 3, "NOTES", UIValue::fromRawValue(text, &map.at("NOTES")));
    }
    expectSameSheets(compact, plain);
}

TEST(CompactRows, ReadersOnSeveralThreadsSeeTheSameCells) {
    const SheetDatas compact = compactSheet(texts());
    QList<QFuture<QStringList>> readers;
    for (int t = 0; t < 4; ++t) {
        readers << QtConcurrent::run([&compact] {
            QStringList seen;
            for (const SheetRow& row : compact.datas)
                for (const auto& [code, value] : row) seen << value.rawValue();
            return seen;
        });
    }
    QStringList expected;
    for (const QStringList& row : texts()) expected += row;
    for (QFuture<QStringList>& reader : readers) EXPECT_EQ(reader.result(), expected);
}

// Cells written in any order, over and over, with texts of every length the cells encode
// differently: every cell holds the last text written to it, through the room edits leave being
// taken back, in copies and after the room kept is given back.
TEST(CompactRows, CellsHoldTheLastTextWrittenToEach) {
    const QStringList samples = {
        "",
        "a",
        QString::fromUtf8("é"),
        QString::fromUtf8("Zoé 😀 ΣΟΦΊΑ\nligne"),
        QString(127, QLatin1Char('x')),
        QString(128, QLatin1Char('y')),
        QString::fromUtf8("é").repeated(64),  // 128 bytes
        QString(16'383, QLatin1Char('z')),
        QString(16'384, QLatin1Char('w')),
    };
    for (int width : {1, 3, 8}) {
        SCOPED_TRACE(width);
        QStringList codes;
        std::vector<UIValue> prototypes;
        for (int c = 0; c < width; ++c) {
            codes << QStringLiteral("C%1").arg(c);
            prototypes.push_back(UIValue::fromRawValue(QString(), nullptr));
        }
        CompactCells cells(codes, std::move(prototypes));
        QList<QStringList> model;
        // Rows added empty, whole, short and long.
        for (int r = 0; r < 60; ++r) {
            QStringList texts;
            for (int c = 0; c < (r % 4 == 0 ? 0 : r % 4 == 1 ? width + 2 : width - (r % 2)); ++c)
                texts << samples[(r + c) % samples.size()];
            const int row = r % 5 == 0 ? cells.appendRow() : cells.appendRow(texts);
            EXPECT_EQ(row, r);
            QStringList expected;
            for (int c = 0; c < width; ++c) expected << (r % 5 != 0 && c < texts.size() ? texts[c] : QString());
            model << expected;
        }
        auto expectModel = [&](const CompactCells& held) {
            ASSERT_EQ(held.rowCount(), model.size());
            for (int r = 0; r < held.rowCount(); ++r) {
                EXPECT_EQ(held.texts(r), model[r]) << r;
                for (int c = 0; c < width; ++c) EXPECT_EQ(held.text(r, c), model[r][c]) << r << ',' << c;
            }
        };
        expectModel(cells);
        quint32 state = 7;
        for (int edit = 0; edit < 3'000; ++edit) {
            state = state * 1'103'515'245u + 12'345u;
            const int row = int((state >> 8) % quint32(model.size()));
            const int column = int((state >> 4) % quint32(width));
            const QString& text = samples[int((state >> 16) % quint32(samples.size()))];
            cells.setText(row, column, text);
            model[row][column] = text;
            if (edit % 500 == 0) expectModel(cells);
        }
        expectModel(cells);
        const CompactCells copy(cells);
        cells.setText(0, 0, QStringLiteral("changed after the copy"));
        model[0][0] = QStringLiteral("changed after the copy");
        cells.squeeze();
        expectModel(cells);
        model[0][0] = copy.text(0, 0);
        expectModel(copy);
    }
}

}  // namespace
}  // namespace gridlark::test
