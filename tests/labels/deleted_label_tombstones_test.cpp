/*
 * Tests what is remembered about the labels of deleted sheets and columns, and how expressions
 * show them afterwards. The fixture fixes the clock and moves the local time zone ahead of UTC, so
 * a UTC day can be told from a local one. The first tests call the recorders on an empty schema
 * and read back the two maps; the last one records, erases the live descriptors and lets a
 * translator handle the leftover codes.
 */
#include "model/deleted_label_tombstones.h"
#include "filters/expression_label_translator.h"
#include "label_schema.h"
#include "support/test_support.h"

#include <QByteArray>
#include <QDateTime>
#include <ctime>

namespace gridlark {
namespace deleted_label_tombstones_test {

using test::makeSheet;

// 2024-03-05 23:30 UTC: already 6 March wherever the clock is ahead of UTC.
constexpr qint64 kLateEvening = 1709681400000;
constexpr qint64 kOneDay = 86'400'000;

// Runs with the local time zone far ahead of UTC, so a local date would show the next day.
class TombstonesTest : public ::testing::Test {
protected:
    // The old TZ must be read before it is overwritten, and tzset() makes the C library take up
    // the new one. Kiritimati is 14 hours ahead of UTC, so the fixed instant is 13:30 on 6 March
    // there.
    void SetUp() override {
        savedTz_ = qgetenv("TZ");
        hadTz_ = qEnvironmentVariableIsSet("TZ");
        qputenv("TZ", "Pacific/Kiritimati");
        tzset();
        clock_.clock().now_ = kLateEvening;
    }
    // TZ belongs to the whole process, so a value left behind would shift local times in tests
    // that run later.
    void TearDown() override {
        if (hadTz_)
            qputenv("TZ", savedTz_);
        else
            qunsetenv("TZ");
        tzset();
    }

    test::ScopedVirtualClock clock_;

private:
    QByteArray savedTz_;
    // Tells an unset TZ from an empty one, since qgetenv returns an empty array for both.
    bool hadTz_ = false;
};

TEST_F(TombstonesTest, RecordsASheetAndEveryColumnWhoseLabelSaysSomething) {
    MetaDatas schema;
    const SheetDescriptor purchase =
        makeSheet(QStringLiteral("Purchase"), {{"ID", "ID"}, {"AMT", "Amount", "NUMBER"}, {"NOTE", ""}},
                  {{"VTOTAL", "Total TTC", "NUMBER", {}, "AMT * 1.2"}, {"VX", "VX"}});
    DeletedLabelTombstones::recordDeletedSheet(schema, QStringLiteral("PURCH"), purchase);

    const QString day = QStringLiteral("2024-03-05");
    // Stops the test if the zone change had no effect, as the dates checked below would then prove
    // nothing about UTC.
    ASSERT_NE(QDateTime::fromMSecsSinceEpoch(kLateEvening).date().toString(Qt::ISODate), day);
    EXPECT_EQ(schema.deletedSheets.size(), 1u);
    EXPECT_EQ(schema.deletedSheets.at(QStringLiteral("PURCH")), (DeletedLabel{QStringLiteral("Purchase"), day}));
    QStringList keys;
    // ID and VX are labelled by their own codes and NOTE has an empty label, so only AMT and the
    // computed VTOTAL are expected. Comparing the whole list also catches an unwanted extra entry.
    for (const auto& [key, deleted] : schema.deletedColumns) keys << key + u'=' + deleted.label + u'@' + deleted.date;
    EXPECT_EQ(keys, QStringList({QStringLiteral("PURCH.AMT=Amount@2024-03-05"),
                                 QStringLiteral("PURCH.VTOTAL=Total TTC@2024-03-05")}));
}

TEST_F(TombstonesTest, ASheetLabelledByItsCodeStillRecordsItsColumns) {
    MetaDatas schema;
    DeletedLabelTombstones::recordDeletedSheet(schema, QStringLiteral("PROD"),
                                               makeSheet(QStringLiteral("PROD"), {{"PRICE", "Prix"}}));
    EXPECT_TRUE(schema.deletedSheets.empty());
    EXPECT_EQ(schema.deletedColumns.at(QStringLiteral("PROD.PRICE")).label, QStringLiteral("Prix"));
}

TEST_F(TombstonesTest, AColumnKeepsItsLatestLabel) {
    MetaDatas schema;
    const QString sheet = QStringLiteral("CLIENT");
    DeletedLabelTombstones::recordDeletedColumn(schema, sheet, QStringLiteral("A"), QString());
    DeletedLabelTombstones::recordDeletedColumn(schema, sheet, QStringLiteral("A"), QStringLiteral("A"));
    EXPECT_TRUE(schema.deletedColumns.empty());

    DeletedLabelTombstones::recordDeletedColumn(schema, sheet, QStringLiteral("A"), QStringLiteral("First"));
    clock_.clock().now_ += kOneDay;
    // The key is again CLIENT.A, so label and day are both replaced and the map still has one
    // entry.
    DeletedLabelTombstones::recordDeletedColumn(schema, sheet, QStringLiteral("A"), QStringLiteral("Second"));
    ASSERT_EQ(schema.deletedColumns.size(), 1u);
    EXPECT_EQ(schema.deletedColumns.at(QStringLiteral("CLIENT.A")),
              (DeletedLabel{QStringLiteral("Second"), QStringLiteral("2024-03-06")}));
}

// Once the sheet has left the schema, expressions that still name it read with the old labels.
TEST_F(TombstonesTest, ExpressionsShowTheLabelsOfDeletedNames) {
    auto schema = test::labelSchema();
    // Recording takes the live descriptor, so it has to come before the erase below.
    DeletedLabelTombstones::recordDeletedSheet(*schema, QStringLiteral("PURCH"),
                                               schema->descriptors.at(QStringLiteral("PURCH")));
    DeletedLabelTombstones::recordDeletedColumn(*schema, QStringLiteral("CLIENT"), QStringLiteral("TOT2"),
                                                QStringLiteral("total"));
    schema->descriptors.erase(QStringLiteral("PURCH"));
    schema->descriptors.at(QStringLiteral("CLIENT")).columns.erase(QStringLiteral("TOT2"));

    const auto translator = labelTranslatorFor(schema, QStringLiteral("CLIENT"));
    const QString codes = QStringLiteral("SUM(#PURCH['CLIENT'].AMT) + TOT1 + TOT2");
    const QString labels = translator->toLabels(codes);
    // Total and total still clash: the deleted label takes part in the comparison.
    EXPECT_EQ(labels, QStringLiteral("SUM(#{Purchase}['Client'].{Amount}) + {Total (TOT1)} + {total (TOT2)}"));
    QList<LabelResolutionIssue> issues;
    EXPECT_EQ(translator->toCodes(labels, &issues), codes);
    EXPECT_TRUE(issues.isEmpty());
}

}  // namespace
}  // namespace gridlark
