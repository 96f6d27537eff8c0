// A large sheet listed with every row as it is (what the data screen loads) is built away from the
// window thread from the sheet instance held then: it must give exactly the lines of the walk that
// evaluates each row on the window thread, also when an edit lands while it is built.
#include "fastpaths/tasks_folder.h"

namespace gridlark::test {
namespace rows_listed_away_test {

const QString kFolderId = QStringLiteral("4343");
// Above the size from which such a list is built away from the window thread.
constexpr int kRows = 9000;

MetaDatas schema() {
    MetaDatas meta;
    PersistentColumnMap clients;
    clients.insert({"ID", column("ID", ColumnType::String, nullptr, "", true)});
    clients.insert({"NAME", column("NAME", ColumnType::String)});
    meta.descriptors.insert({"CLIENT", SheetDescriptor::fromUserValues("Clients", clients, {}, {}, "", {"NAME"})});
    PersistentColumnMap big;
    big.insert({"ID", column("ID", ColumnType::String, nullptr, "", true)});
    big.insert({"TITLE", column("TITLE", ColumnType::String)});
    big.insert({"NOTE", column("NOTE", ColumnType::Paragraph, std::make_shared<ParagraphDescriptor>(3))});
    big.insert({"AMOUNT", column("AMOUNT", ColumnType::Number, std::make_shared<NumberFormatDescriptor>("#,##0.00"))});
    big.insert({"CLIENT", column("CLIENT", ColumnType::Reference, nullptr, "CLIENT")});
    // Rows of the sheet itself, labelled by their title.
    big.insert({"PARENT", column("PARENT", ColumnType::Reference, nullptr, "BIG")});
    meta.descriptors.insert({"BIG", SheetDescriptor::fromUserValues("Big", big, {}, {}, "", {"TITLE"})});
    return meta;
}

class RowsListedAwayTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(appData_.isValid());
        setAppDataDirOverride(appData_.path());
        const QString folder = appData_.path() + QLatin1Char('/') + kFolderId;
        QDir().mkpath(folder);
        writeSheet(folder, QStringLiteral("META_DATAS"), Parser().formatMetadatas(schema()));
        SheetGrid clients;
        for (int i = 0; i < kNames.size(); ++i) clients << QStringList{QStringLiteral("C%1").arg(i), kNames[i]};
        writeSheet(folder, QStringLiteral("CLIENT"), clients);
        SheetGrid big;
        for (int i = 0; i < kRows; ++i) {
            const QString title = kWords[i % kWords.size()] + QLatin1Char(' ') + kWords[(i / 7) % kWords.size()];
            const QString note =
                i % 4 == 0 ? QString() : QStringLiteral("ligne un\n%1 deux").arg(kWords[(i / 3) % kWords.size()]);
            // Empty, unknown and lower-cased client keys beside known ones; a number that is not one.
            const QString client = i % 9 == 0    ? QString()
                                   : i % 11 == 0 ? QStringLiteral("C99")
                                   : i % 13 == 0 ? QStringLiteral("c1")
                                                 : QStringLiteral("C%1").arg(i % kNames.size());
            const QString amount =
                i % 17 == 0 ? QStringLiteral("abc") : QString::number((i * 37) % 2000) + QStringLiteral(".5");
            // A few rows share a key: the index then cannot name each of them.
            const QString key = i % 1000 == 1 ? QStringLiteral("R1") : QStringLiteral("R%1").arg(i);
            big << QStringList{key,    title,  note,
                               amount, client, i % 5 == 0 ? QStringLiteral("R%1").arg(i / 2) : QString()};
        }
        writeSheet(folder, QStringLiteral("BIG"), big);
        front = openFolder(kFolderId);
    }
    void TearDown() override { closeFolder(front); }

    // The large sheet's lines as the walk that evaluates each row makes them: a condition true
    // for every row keeps that walk on the window thread.
    QStringList plainLines() {
        const SheetDescriptor descriptor = waitTask(front->getMetadatas())->descriptors.at(QStringLiteral("BIG"));
        FormDescriptor every;
        every.sheetName = QStringLiteral("BIG");
        for (const auto& [code, column] : descriptor.columns) every.columns << code;
        every.condition = QStringLiteral("1 = 1");
        LoadListOptions options;
        options.overrideForm = every;
        const ListDatas list =
            waitTask(front->loadList(QStringLiteral("BIG"), -1, QString(), Context::empty(), options));
        EXPECT_FALSE(list.conditionError.has_value());
        return listLines(list);
    }

    std::shared_ptr<FrontStore> front;

private:
    QTemporaryDir appData_;
};

// The screen's lists give every row of the large sheet, in order, with its key, every stored text
// and the labels of its references (known, empty, unknown, differently written, repeated keys,
// rows of the sheet itself) as the evaluating walk does; an edit that lands while they are built
// leaves them as the sheet was when asked, and the next load shows it.
TEST_F(RowsListedAwayTest, ListsEveryRowOfALargeSheetAsTheEvaluatingWalkDoesWhateverIsEditedMeanwhile) {
    const QStringList before = plainLines();
    ASSERT_EQ(before.size(), kRows);
    const OrderedMap<QString, ListDatas> lists = waitTask(front->loadListForEdition());
    const ListDatas& big = lists.at(QStringLiteral("BIG"));
    EXPECT_FALSE(big.conditionError.has_value());
    expectSameLines(listLines(big), before);
    EXPECT_EQ(big.primaryKeyColumn, QStringLiteral("ID"));
    EXPECT_EQ(big.columns.size(), 6u);

    // The lines are made on a worker while the window thread goes on: an edit of the listed sheet
    // and of a labelled one land then.
    const long idle = front->getDatas(QStringLiteral("BIG")).use_count();
    Task<ListDatas> loading =
        front->loadList(QStringLiteral("BIG"), -1, QString(), Context::empty(), LoadListOptions());
    waitUntilHeld(*front, QStringLiteral("BIG"), idle, loading);
    waitTask(front->modifyDatas(
        RowEdit::ofRow(QStringLiteral("BIG"), cells({{"ID", "R42"}, {"TITLE", QString::fromUtf8("Édité\nlà")}}))));
    waitTask(front->modifyDatas(
        RowEdit::ofRow(QStringLiteral("CLIENT"), cells({{"ID", "C2"}, {"NAME", QStringLiteral("Renamed")}}))));
    const ListDatas meanwhile = waitTask(std::move(loading));
    expectSameLines(listLines(meanwhile), before);

    const QStringList after = plainLines();
    EXPECT_NE(after, before);
    EXPECT_TRUE(after.filter(QStringLiteral("CLIENT:Renamed")).size() > 0);
    const ListDatas reloaded =
        waitTask(front->loadList(QStringLiteral("BIG"), -1, QString(), Context::empty(), LoadListOptions()));
    expectSameLines(listLines(reloaded), after);
}

}  // namespace rows_listed_away_test
}  // namespace gridlark::test
