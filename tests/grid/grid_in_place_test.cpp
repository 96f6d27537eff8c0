// The grid of a loaded sheet reads its stored texts in place from the store's compact cells, and
// must show, edit and search exactly as a grid built from copies of every cell.
#include "data_editor/data_route.h"
#include "data_editor/viewer/grid_model.h"
#include "fastpaths/tasks_folder.h"

namespace gridlark::test {
namespace grid_in_place_test {

class GridInPlaceTest : public TasksFolderTest {};

// Every cell of two grids as lines of text: where they differ, the first lines that do.
QStringList cellsOf(const grid::Sheet& sheet) {
    QStringList lines;
    for (int r = 0; r < sheet.rowCount(); ++r) {
        QStringList cells{QString::number(r), sheet.rowHasData(r) ? QStringLiteral("data") : QStringLiteral("empty")};
        for (int c = 0; c < sheet.columnSlots(); ++c) {
            if (!sheet.hasCell(r, c)) {
                cells << QStringLiteral("-");
                continue;
            }
            const UIFormattedValue shown = sheet.formatted(r, c);
            const UIValue value = sheet.getCell(r, c);
            cells << sheet.rawText(r, c) + QLatin1Char('/') + shown.text +
                         (shown.error ? QStringLiteral("!") : QString()) + QLatin1Char('/') +
                         QString::number(int(value.kind())) + QLatin1Char('/') + value.rawValue() + QLatin1Char('/') +
                         sheet.getCellReferenceLabel(r, c) +
                         (sheet.rawTextIsEmpty(r, c) ? QStringLiteral("/blank") : QString());
        }
        lines << cells.join(QLatin1Char('|'));
    }
    return lines;
}

// The grid of a loaded sheet reads its stored texts in place from the store's compact cells: it
// shows, edits and searches exactly as a grid built from copies of every cell, also through the
// search texts built on a worker.
TEST_F(GridInPlaceTest, AGridReadingTheStoredCellsInPlaceShowsEditsAndSearchesAsACopiedOne) {
    waitTask(front->modifyDatas(
        RowEdit::ofRow(QStringLiteral("TASKS"), cells({{"ID", "T7"}, {"TITLE", QString::fromUtf8("Édité\nlà")}}))));
    const OrderedMap<QString, ListDatas> lists = waitTask(front->loadListForEdition());
    const SheetDescriptorMap descriptors = waitTask(front->getMetadatas())->descriptors;
    const QStringList searches = {QStringLiteral("c"),
                                  QString::fromUtf8("crè"),
                                  QString::fromUtf8("CRÈME"),
                                  QString::fromUtf8("hélène"),
                                  QString::fromUtf8("édité là"),
                                  QStringLiteral("un deux"),
                                  QString::fromUtf8("σοφ"),
                                  QStringLiteral("1,0"),
                                  QStringLiteral("nothing-like-this"),
                                  QString(),
                                  QStringLiteral("ligne")};
    for (auto it = lists.begin(); it != lists.end(); ++it) {
        const QString& code = it->first;
        SCOPED_TRACE(code.toStdString());
        const std::shared_ptr<const CompactCells> compact = front->getDatas(code)->compactCells();
        ASSERT_TRUE(compact);
        const grid::SheetPtr inPlace = buildSheetModel(code, code, it->second, descriptors, compact);
        const grid::SheetPtr copied = buildSheetModel(code, code, it->second, descriptors);
        // No second copy of the stored texts.
        if (it->second.lines.size() > 1000) {
            EXPECT_LT(inPlace->memoryBytes() * 2, copied->memoryBytes());
        }
        EXPECT_EQ(cellsOf(*inPlace), cellsOf(*copied));
        // Searched as typed, each keystroke from the last one's cells, and by a fresh grid.
        for (const QString& search : searches) {
            SCOPED_TRACE(search.toStdString());
            const QList<grid::CellMatch> found = inPlace->search(search);
            EXPECT_EQ(found, copied->search(search));
            EXPECT_EQ(found, buildSheetModel(code, code, it->second, descriptors)->search(search));
        }
        // The same edits on both: a stored cell, a number typed as text, a spare row, a removed
        // row, a moved and a deleted column; the search texts then built on a worker.
        for (const grid::SheetPtr& sheet : {inPlace, copied}) {
            sheet->search(QStringLiteral("c"));
            sheet->setCellFromString(3, 1, QString::fromUtf8("Crème\nbrûlée"));
            sheet->setCellFromString(1, 3, QStringLiteral("1234.5"));
            sheet->setCellFromString(sheet->rowCount() - 2, 2, QStringLiteral("loin"));
            sheet->removeRowShift(2);
            sheet->moveColumn(1, QStringLiteral("right"));
            sheet->deleteColumn(0);
            const auto source = sheet->searchSource();
            ASSERT_TRUE(sheet->installSearchIndexes(*grid::Sheet::buildSearchIndexes(*source)));
        }
        EXPECT_EQ(cellsOf(*inPlace), cellsOf(*copied));
        for (const QString& search : {QStringLiteral("cr"), QString::fromUtf8("brûlée"), QStringLiteral("loin"),
                                      QStringLiteral("1,234.50"), QString::fromUtf8("hélène")}) {
            SCOPED_TRACE(search.toStdString());
            EXPECT_EQ(inPlace->search(search), copied->search(search));
        }
    }
}

}  // namespace
}  // namespace gridlark::test
