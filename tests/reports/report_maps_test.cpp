// Location maps in reports over the plans fixture of the locations tests, opened offline (the
// stored picture of the ground floor cannot be read there, so that plan is left out).
#include "store/report/front_store_report_source.h"

#include "../store/store_fixture.h"
#include "store/report/report_html.h"

#include <QFile>

namespace gridlark::test {
namespace report_maps_test {

class ReportMaps : public StoreFixture {
protected:
    QString fixtureFolder() const override { return QStringLiteral("locations/plans"); }
    void SetUp() override {
        StoreFixture::SetUp();
        // Two assets on the roof hatch, one on a spot without plan, one on the door.
        QFile assets(folder() + QStringLiteral("/_SHEET_ASSETS"));
        ASSERT_TRUE(assets.open(QIODevice::WriteOnly | QIODevice::Truncate));
        assets.write(R"([["A1","Boiler","S1"],["A2","Hatch","S5"],["A3","Ladder","S5"],["A4","Loose","S6"]])");
        assets.close();
        open();
    }

    report::ReportDocument generate(std::shared_ptr<RelationNode> root, const QString& label) {
        auto source = std::make_shared<report::FrontStoreReportSource>(front);
        auto maps = std::make_shared<report::FrontStoreMapSource>(front, waitTask(front->getMetadatas()), source);
        return waitTask(report::buildReportDocument(
            source, root, label, report::ReportTexts{"No data.", "(already listed above)", "(empty)"}, maps));
    }
    std::shared_ptr<RelationNode> treeOf(const QString& sheet) {
        auto meta = waitTask(front->getMetadatas());
        return freshRelationTree(*meta, sheet, buildIncomingRelations(*meta));
    }
};

TEST_F(ReportMaps, LevelsKnowTheirMaps) {
    auto assets = treeOf("ASSETS");
    ASSERT_EQ(assets->locationRefs.size(), 1);
    EXPECT_EQ(assets->locationRefs[0].column, "SPOT");
    const MapOption& option = *assets->locationRefs[0].option;
    EXPECT_EQ(option.key(), "PLANS.IMAGE");
    EXPECT_EQ(option.label, QString::fromUtf8("Plans › Image"));
    EXPECT_EQ(option.defaultColumns, QStringList({"NAME", "IMAGE"}));
    EXPECT_TRUE(assets->subtreeHasLocationReferences());
    EXPECT_FALSE(assets->anyLocationMaps());

    // Maps after each table, then once after all groups: only the latter stays.
    assets->group = "NAME";
    assets->setRecordsMaps(true);
    EXPECT_TRUE(report::recordsMaps(*assets));
    assets->setGroupLevelMaps(true);
    EXPECT_FALSE(report::recordsMaps(*assets));
    EXPECT_TRUE(report::groupLevelMaps(*assets));
    assets->setGroupLevelMaps(false);
    EXPECT_FALSE(assets->maps);

    // Chosen columns are kept in the map's order; a plan size is stored under the map key.
    assets->mapColumns["PLANS.IMAGE"] = {"IMAGE", "GONE"};
    assets->pictureSizes["PLANS.IMAGE"] = PictureSize::small;
    EXPECT_EQ(assets->mapColumnsOf(option), QStringList({"IMAGE"}));
    ASSERT_EQ(assets->mapTableColumns(option).size(), 1);
    EXPECT_EQ(assets->mapTableColumns(option)[0].width, 100);
    const PdfLevelConfiguration captured = assets->toConfiguration();
    EXPECT_EQ(captured.mapColumns.at("PLANS.IMAGE"), QStringList({"IMAGE"}));
    EXPECT_EQ(captured.pictures.at("PLANS.IMAGE"), "small");

    // A sheet whose levels lead to no located row offers no maps.
    EXPECT_FALSE(treeOf("PLANS")->children.front()->children.empty());
}

TEST_F(ReportMaps, ReferencesShowTheirMarkerAndEachPlanIsListedOnce) {
    auto root = treeOf("ASSETS");
    root->setRecordsMaps(true);
    const report::ReportDocument document = generate(root, "Assets");
    const QString& html = document.html;
    // Every reference to a row with a marker shows it in the default colour, also the marker
    // whose row names no plan.
    EXPECT_EQ(html.count("<span class=\"dot\" style=\"background-color:#455A64;\"></span>"), 4) << html.toStdString();
    // The roof's blank plan is rendered once, listed once, and sent as a complete image.
    ASSERT_EQ(document.overlays.size(), 1u);
    EXPECT_TRUE(document.overlays.begin()->second.media.isEmpty());
    EXPECT_TRUE(document.overlays.begin()->second.png.startsWith("\x89PNG"));
    EXPECT_EQ(document.overlays.begin()->first, "plan0");
    EXPECT_TRUE(
        html.contains("<div class=\"maps\" style=\"margin-left:0.0pt;\"><div class=\"rtitle\" "
                      "style=\"font-size:10pt;\">Plans</div><table class=\"level\">"));
    EXPECT_EQ(html.count("src=\"local:plan0\""), 1);
    EXPECT_TRUE(html.contains("<td>Roof</td>"));
}

TEST_F(ReportMaps, AMapPictureInACellIsNotListedAgain) {
    auto root = treeOf("PLANS");
    RelationNode* spots = root->children.front().get();
    ASSERT_EQ(spots->sheet, "SPOTS");
    spots->selected = true;
    spots->setRecordsMaps(true);
    const report::ReportDocument document = generate(root, "Plans");
    const QString& html = document.html;
    // The roof's cell shows its plan; the cellar without picture nor pins has none.
    EXPECT_EQ(html.count("src=\"local:plan0\""), 1) << html.toStdString();
    EXPECT_FALSE(html.contains("class=\"maps\""));
    EXPECT_EQ(document.overlays.size(), 1u);
}

}  // namespace
}  // namespace gridlark::test
