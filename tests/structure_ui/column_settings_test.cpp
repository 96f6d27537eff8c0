// The settings maps of the column dialogs are what the schema edits read: keys, their order,
// defaults and flag texts by column type, and the checks made on confirmation.
#include "structure_fixtures.h"
#include "support/test_support.h"

#include "l10n/app_localizations.h"
#include "structure/column_settings.h"
#include "structure/column_settings_dialog.h"
#include "structure/structure_form_widget.h"
#include "ui/shell_widgets.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <functional>

namespace gridlark::test {
namespace column_settings_test {

using Pairs = QList<std::pair<QString, QString>>;

// Flattens the settings in iteration order, so that comparing two lists checks the order of the
// keys as well as their values. A lookup by key would let a reordered map pass.
Pairs pairsOf(const ColumnSettings& settings) {
    Pairs out;
    for (const auto& [k, v] : settings) out.append({k, v});
    return out;
}

// Passed to both validators, because the messages expected below are English literals.
const AppLocalizationsEn kEn;

// Keeps the codes in their offered order and drops the display texts, so the candidate checks pin
// the sequence but not the wording.
QStringList keysOf(const ColumnChoices& choices) {
    QStringList out;
    for (const auto& [k, v] : choices) out << k;
    return out;
}

// SPOTS is the sheet whose columns the tests edit. It refers to PLANS, which has two picture
// columns, and to FLOORS, which has one, so the picture choices differ with the reference chosen.
// TOTAL is a virtual column, there to show that labels clash across stored and virtual columns.
// Each call builds a new schema.
std::shared_ptr<const MetaDatas> plansSchema() {
    const QString s = QStringLiteral("STRING");
    return schemaOf({
        {"PLANS", sheetOf("Plans", {stored("NAME", s, "Name"), stored("PHOTO", "PICTURE", "Photo"),
                                    stored("SCAN", "PICTURE", "Scan")})},
        {"FLOORS", sheetOf("Floors", {stored("NAME", s, "Name"), stored("DRAWING", "PICTURE", "Drawing")})},
        {"SPOTS", sheetOf("Spots",
                          {stored("NAME", s, "Name"), stored("NOTE", s, "Note"), refColumn("PLAN", "Plan", "PLANS"),
                           refColumn("FLOOR", "Floor", "FLOORS"), stored("SPOT", "ANNOTATION", "Spot")},
                          {computed("TOTAL", "NUMBER", "Total")})},
    });
}

// The edit runs on a new default state. The expected list is the whole result in order, so a
// surplus key fails a case just as a missing one does.
struct ResultCase {
    const char* name;
    std::function<void(ColumnSettingsState&)> edit;
    Pairs expected;
};

TEST(ColumnSettingsResult, KeysOrderAndValuesFollowTheChosenType) {
    const auto meta = plansSchema();
    const QList<ResultCase> cases = {
        {"defaults",
         [](ColumnSettingsState& s) { s.label = "Code"; },
         {{"label", "Code"}, {"type", "STRING"}, {"sequence", "false"}, {"mandatory", "false"}}},
        {"numbering with empty fields",
         [](ColumnSettingsState& s) {
             // The label keeps its outer spaces in the result, while the prefix below is trimmed
             // from "  SN " to "SN". The digits are left unset and come out as "4".
             s.label = " Serial ";
             s.sequence = true;
             s.prefix = "  SN ";
         },
         {{"label", " Serial "},
          {"type", "STRING"},
          {"sequence", "true"},
          {"sequencePrefix", "SN"},
          {"sequenceDigits", "4"},
          {"mandatory", "false"}}},
        {"numbering switched to number",
         [](ColumnSettingsState& s) {
             s.label = "Amount";
             // Numbering and its digits stay set in the state after the type becomes NUMBER. The
             // result must still leave out all three sequence keys, since the chosen type decides
             // which keys are written.
             s.sequence = true;
             s.digits = "6";
             s.type = "NUMBER";
             // The leading space of the format survives, unlike that of a numbering prefix.
             s.numberFormat = " #,##0.00";
             s.required = true;
         },
         {{"label", "Amount"}, {"type", "NUMBER"}, {"numberFormat", " #,##0.00"}, {"mandatory", "true"}}},
        {"paragraph without lines",
         [](ColumnSettingsState& s) {
             s.label = "Text";
             // The line count is left empty, and the result falls back to "3".
             s.type = "PARAGRAPH";
         },
         {{"label", "Text"}, {"type", "PARAGRAPH"}, {"linesCount", "3"}, {"mandatory", "false"}}},
        {"paragraph lines",
         [](ColumnSettingsState& s) {
             s.label = "Text";
             s.type = "PARAGRAPH";
             // The text is read as a number and written back, so "07" becomes "7".
             s.lines = "07";
         },
         {{"label", "Text"}, {"type", "PARAGRAPH"}, {"linesCount", "7"}, {"mandatory", "false"}}},
        {"date",
         [](ColumnSettingsState& s) {
             s.label = "When";
             s.type = "DATE";
             s.includeTime = true;
         },
         {{"label", "When"}, {"type", "DATE"}, {"includeTime", "true"}, {"mandatory", "false"}}},
        {"reference clearing",
         [](ColumnSettingsState& s) {
             s.label = "Plan 2";
             s.type = "REFERENCE";
             s.referenceSheet = "PLANS";
             // One policy value is spread over three flags, all of them written: clear gives false
             // for cascade, false for prevent and true for clear.
             s.policy = OnDeletePolicy::clear;
         },
         {{"label", "Plan 2"},
          {"type", "REFERENCE"},
          {"reference", "PLANS"},
          {"cascadeDelete", "false"},
          {"preventRemoveIfReferenced", "false"},
          {"clearReferenceOnDelete", "true"},
          {"mandatory", "false"}}},
        {"picture offline off",
         [](ColumnSettingsState& s) {
             s.label = "Shot";
             // With offline off the synchronized key is still written, but with an empty value and
             // not "false". The document case below shows "true" when it is on.
             s.type = "PICTURE";
         },
         {{"label", "Shot"}, {"type", "PICTURE"}, {"synchronized", ""}, {"mandatory", "false"}}},
        {"document offline on",
         [](ColumnSettingsState& s) {
             s.label = "Doc";
             s.type = "DOCUMENT";
             s.offline = true;
         },
         {{"label", "Doc"}, {"type", "DOCUMENT"}, {"synchronized", "true"}, {"mandatory", "false"}}},
        {"annotation keeps only offered choices",
         [](ColumnSettingsState& s) {
             s.label = "Where";
             s.type = "ANNOTATION";
             // FLOOR leads to FLOORS, whose only picture column is DRAWING. PHOTO is therefore not
             // among the choices and is written as an empty value, while its key stays in place.
             s.annotationRef = "FLOOR";
             s.annotationPicture = "PHOTO";  // a picture of PLANS, not of FLOORS
             s.annotationLabel = "NOTE";
         },
         {{"label", "Where"},
          {"type", "ANNOTATION"},
          {"annotationRef", "FLOOR"},
          {"annotationPicture", ""},
          {"annotationLabel", "NOTE"},
          {"mandatory", "false"}}},
    };
    for (const ResultCase& c : cases) {
        // A new state for each case keeps one edit from leaking into the next.
        ColumnSettingsState state = ColumnSettingsState::from(std::nullopt, *meta);
        c.edit(state);
        EXPECT_EQ(pairsOf(columnSettingsResult(state, *meta, "SPOTS")), c.expected) << c.name;
    }
}

TEST(ColumnSettingsState, AnEditedColumnOpensOnItsStoredOptions) {
    const auto meta = plansSchema();
    // The final true shows up as required in the state and as mandatory in the settings made from
    // it.
    PersistentColumnDescriptor plain = refColumn("PLAN", "Plan", "PLANS", true);
    auto state = ColumnSettingsState::from(plain, *meta);
    EXPECT_EQ(state.policy, OnDeletePolicy::prevent);
    EXPECT_TRUE(state.required);
    // Completes the round trip: the policy and the required mark read from the descriptor must
    // come back as flag texts.
    const auto settings = columnSettingsResult(state, *meta, "SPOTS");
    EXPECT_EQ(settings.at("preventRemoveIfReferenced"), "true");
    EXPECT_EQ(settings.at("mandatory"), "true");

    // ARCHIVES is not a sheet of this schema, so the state opens without a reference sheet. The
    // delete policy is read all the same, here from the cascade flag.
    PersistentColumnDescriptor gone = refColumn("OLD", "Old", "ARCHIVES");
    gone.cascadeDelete = true;
    state = ColumnSettingsState::from(gone, *meta);
    EXPECT_FALSE(state.referenceSheet);
    EXPECT_EQ(state.policy, OnDeletePolicy::cascade);

    // The stored digit count is a number, but the state holds it as text for the input field: 5
    // becomes "5".
    const auto serial =
        stored("SERIAL", "STRING", "Serial", std::make_shared<SequenceDescriptor>(QStringLiteral("SN"), 5));
    state = ColumnSettingsState::from(serial, *meta);
    EXPECT_TRUE(state.sequence);
    EXPECT_EQ(state.prefix, "SN");
    EXPECT_EQ(state.digits, "5");

    // A descriptor of another class than the type's is not read.
    const auto odd = stored("N", "NUMBER", "N", std::make_shared<ParagraphDescriptor>(9));
    // The type is NUMBER and the descriptor is a paragraph's with 9 lines. Neither the number
    // format nor the line count may pick anything up from it.
    state = ColumnSettingsState::from(odd, *meta);
    EXPECT_EQ(state.numberFormat, "");
    EXPECT_EQ(state.lines, "");
}

struct CheckCase {
    const char* name;
    std::function<void(ColumnSettingsState&)> edit;
    // Selects the one error field that the case reads. Messages in other fields go unnoticed, so a
    // case proves nothing about the rest of the state.
    QString ColumnSettingsErrors::*field;
    QString message;  // empty: the field passes
};

TEST(ColumnSettingsValidation, EachFailingFieldGetsItsMessage) {
    const auto meta = plansSchema();
    const QList<CheckCase> cases = {
        {"empty label", [](ColumnSettingsState& s) { s.label = ""; }, &ColumnSettingsErrors::label,
         "Please enter a column label"},
        {"blank label is not empty", [](ColumnSettingsState& s) { s.label = "  "; }, &ColumnSettingsErrors::label, ""},
        {"virtual label in other case", [](ColumnSettingsState& s) { s.label = " total "; },
         &ColumnSettingsErrors::label, "This column already exists"},
        {"stored label", [](ColumnSettingsState& s) { s.label = "NOTE"; }, &ColumnSettingsErrors::label,
         "This column already exists"},
        {"digits 0",
         [](ColumnSettingsState& s) {
             // The digits are checked only while numbering is on: a later case leaves it off, sets
             // them to "x" and expects no message.
             s.sequence = true;
             s.digits = "0";
         },
         &ColumnSettingsErrors::digits, "Please enter a valid number"},
        {"digits 10",
         [](ColumnSettingsState& s) {
             s.sequence = true;
             // Together with the next case this pins the upper bound: 10 is refused and 9 passes.
             s.digits = "10";
         },
         &ColumnSettingsErrors::digits, "Please enter a valid number"},
        {"digits 9",
         [](ColumnSettingsState& s) {
             s.sequence = true;
             s.digits = "9";
         },
         &ColumnSettingsErrors::digits, ""},
        {"digits ignored without numbering", [](ColumnSettingsState& s) { s.digits = "x"; },
         &ColumnSettingsErrors::digits, ""},
        {"lines 0",
         [](ColumnSettingsState& s) {
             s.type = "PARAGRAPH";
             // Zero is refused, yet an empty line count passes in the next case, because the
             // result then falls back to 3.
             s.lines = "0";
         },
         &ColumnSettingsErrors::lines, "Please enter a valid number"},
        {"lines empty", [](ColumnSettingsState& s) { s.type = "PARAGRAPH"; }, &ColumnSettingsErrors::lines, ""},
        {"no reference sheet", [](ColumnSettingsState& s) { s.type = "REFERENCE"; }, &ColumnSettingsErrors::reference,
         "Reference Sheet"},
        {"no location reference", [](ColumnSettingsState& s) { s.type = "ANNOTATION"; },
         &ColumnSettingsErrors::annotationRef, "Located on"},
        {"no picture column",
         [](ColumnSettingsState& s) {
             s.type = "ANNOTATION";
             // The reference is now chosen, and PLANS does have picture columns, so the message
             // reports that none was picked.
             s.annotationRef = "PLAN";
         },
         &ColumnSettingsErrors::annotationPicture, "Picture column"},
    };
    for (const CheckCase& c : cases) {
        ColumnSettingsState state = ColumnSettingsState::from(std::nullopt, *meta);
        // Set before the edit so that the label cases can overwrite it. The label matches no
        // column of SPOTS, which keeps the other cases free of a clash.
        state.label = "Fresh";
        c.edit(state);
        EXPECT_EQ(validateColumnSettings(state, *meta, "SPOTS", kEn).*(c.field), c.message) << c.name;
    }
    // The edited column's own label passes unchanged.
    const auto own = ColumnSettingsState::from(meta->descriptors.at("SPOTS").columns.at("NOTE"), *meta);
    // The validator receives only the state, the schema and the sheet, so the state itself must
    // tell which column is being edited. Without that, "Note" would clash with itself.
    EXPECT_TRUE(validateColumnSettings(own, *meta, "SPOTS", kEn).ok());
}

TEST(ColumnSettingsChoices, AnnotationCandidatesFollowTheSchema) {
    const auto meta = plansSchema();
    // The third argument is the code of the column being edited, here the annotation itself.
    const ColumnSettingsChoices choices(*meta, "SPOTS", QStringLiteral("SPOT"));
    EXPECT_EQ(keysOf(choices.annotationRefCandidates()), QStringList({"PLAN", "FLOOR"}));
    // Picture columns come from the sheet the reference leads to, not from SPOTS: PLAN leads to
    // PLANS, which has PHOTO and SCAN.
    EXPECT_EQ(keysOf(choices.annotationPictureCandidates("PLAN")), QStringList({"PHOTO", "SCAN"}));
    // NAME is a text column and leads to no sheet, so the list is empty.
    EXPECT_EQ(keysOf(choices.annotationPictureCandidates("NAME")), QStringList());
    // Only the text columns of SPOTS are offered. The references, the annotation and the virtual
    // TOTAL are left out.
    EXPECT_EQ(keysOf(choices.annotationLabelCandidates()), QStringList({"NAME", "NOTE"}));
    // The sheet's own code is offered as a reference target.
    EXPECT_TRUE(choices.referenceSheets().contains("SPOTS"));
}

// Confirms three times on one dialog: with an empty label, with a reference type but no sheet, and
// with everything filled in. Only the last attempt may set the result and close the dialog.
TEST(ColumnSettingsDialog, ConfirmingReturnsTheMapAndRefusesInvalidFields) {
    const auto meta = plansSchema();
    ColumnSettingsDialog dialog(std::nullopt, meta, "SPOTS");
    dialog.show();
    QStringList offered;
    for (int i = 0; i < dialog.typeField()->combo()->count(); ++i)
        offered.append(dialog.typeField()->combo()->itemData(i).toString());
    EXPECT_EQ(offered,
              (QStringList{"STRING", "NUMBER", "DATE", "PICTURE", "DOCUMENT", "REFERENCE", "PARAGRAPH", "ANNOTATION"}));
    QTest::mouseClick(dialog.confirmButton(), Qt::LeftButton);
    EXPECT_FALSE(dialog.result());
    EXPECT_TRUE(dialog.isVisible());
    QTest::keyClicks(dialog.labelField()->edit(), "Plan copy");
    QComboBox* type = dialog.typeField()->combo();
    type->setCurrentIndex(type->findData("REFERENCE"));
    // Qt emits activated only for a choice made by the user, not for setCurrentIndex, so the test
    // emits it by hand after each change of a combo box.
    emit type->activated(type->currentIndex());
    QTest::mouseClick(dialog.confirmButton(), Qt::LeftButton);
    EXPECT_EQ(dialog.referenceField()->error(), "Reference Sheet");
    QComboBox* sheets = dialog.referenceField()->combo();
    sheets->setCurrentIndex(sheets->findData("PLANS"));
    emit sheets->activated(sheets->currentIndex());
    dialog.policyButton(OnDeletePolicy::cascade)->click();
    QTest::mouseClick(dialog.confirmButton(), Qt::LeftButton);
    // Asserts and does not just expect, because the next check dereferences the result.
    ASSERT_TRUE(dialog.result());
    EXPECT_EQ(pairsOf(*dialog.result()), Pairs({{"label", "Plan copy"},
                                                {"type", "REFERENCE"},
                                                {"reference", "PLANS"},
                                                {"cascadeDelete", "true"},
                                                {"preventRemoveIfReferenced", "false"},
                                                {"clearReferenceOnDelete", "false"},
                                                {"mandatory", "false"}}));
    EXPECT_FALSE(dialog.isVisible());
}

TEST(ColumnSettingsDialog, ChoosingAnotherLocationReferenceEmptiesThePictureColumn) {
    const auto meta = plansSchema();
    ColumnSettingsDialog dialog(meta->descriptors.at("SPOTS").columns.at("SPOT"), meta, "SPOTS");
    dialog.show();
    QComboBox* refs = dialog.annotationRefField()->combo();
    refs->setCurrentIndex(refs->findData("PLAN"));
    emit refs->activated(refs->currentIndex());
    QComboBox* pictures = dialog.annotationPictureField()->combo();
    // The list was refilled from PLANS when PLAN was chosen. With another count the steps below
    // would make no sense, so the test stops here.
    ASSERT_EQ(pictures->count(), 2);
    pictures->setCurrentIndex(pictures->findData("SCAN"));
    emit pictures->activated(pictures->currentIndex());
    EXPECT_EQ(dialog.state().annotationPicture, "SCAN");
    // SCAN belongs to PLANS, so moving to FLOOR must drop it from the state as well as from the
    // combo box.
    refs->setCurrentIndex(refs->findData("FLOOR"));
    emit refs->activated(refs->currentIndex());
    EXPECT_EQ(dialog.state().annotationPicture, "");
    // An index of -1 means nothing is selected. The one remaining picture, DRAWING, is offered but
    // not chosen on the user's behalf.
    EXPECT_EQ(pictures->currentIndex(), -1);
    EXPECT_EQ(pictures->count(), 1);
    // The marker name list starts with the item title entry.
    EXPECT_EQ(dialog.annotationLabelField()->combo()->itemText(0), "Item title (default)");
}

// ---- virtual columns

TEST(VirtualColumnSettingsResult, KeysOrderAndValuesFollowTheChosenType) {
    struct Case {
        const char* name;
        std::function<void(VirtualColumnSettingsState&)> edit;
        Pairs expected;
    };
    const QList<Case> cases = {
        {"defaults",
         [](VirtualColumnSettingsState& s) { s.label = "Sum"; },
         {{"label", "Sum"}, {"expression", ""}, {"type", "STRING"}}},
        {"date with time and hidden date",
         [](VirtualColumnSettingsState& s) {
             s.label = "At";
             s.type = "DATE";
             // Goes through a setter and not a plain field, because switching the time off also
             // changes hideDate, as the next case shows.
             s.setIncludeTime(true);
             s.hideDate = true;
         },
         {{"label", "At"}, {"expression", ""}, {"type", "DATE"}, {"includeTime", "true"}, {"hideDate", "true"}}},
        {"time cleared after hiding the date",
         [](VirtualColumnSettingsState& s) {
             s.label = "At";
             s.type = "DATE";
             s.setIncludeTime(true);
             s.hideDate = true;
             // Clearing the time resets hideDate from true to false, so a column can't end up
             // hiding its date while showing no time. Both keys are still written.
             s.setIncludeTime(false);
         },
         {{"label", "At"}, {"expression", ""}, {"type", "DATE"}, {"includeTime", "false"}, {"hideDate", "false"}}},
        {"paragraph",
         [](VirtualColumnSettingsState& s) {
             s.label = "P";
             s.type = "PARAGRAPH";
             s.expression = "NAME";
         },
         {{"label", "P"}, {"expression", "NAME"}, {"type", "PARAGRAPH"}, {"linesCount", "3"}}},
        {"reference",
         [](VirtualColumnSettingsState& s) {
             s.label = "R";
             s.type = "REFERENCE";
             // A virtual reference writes the sheet alone, without the delete flags and the
             // mandatory key that a stored column gets.
             s.referenceSheet = "PLANS";
         },
         {{"label", "R"}, {"expression", ""}, {"type", "REFERENCE"}, {"reference", "PLANS"}}},
    };
    for (const Case& c : cases) {
        // Unlike the state of a stored column, this one is made without the schema, so it can't
        // tell whether a referenced sheet still exists.
        VirtualColumnSettingsState state = VirtualColumnSettingsState::from(std::nullopt);
        c.edit(state);
        EXPECT_EQ(pairsOf(virtualColumnSettingsResult(state)), c.expected) << c.name;
    }
}

TEST(VirtualColumnSettingsValidation, LabelsLinesAndReferenceAreChecked) {
    const auto meta = plansSchema();
    auto state = VirtualColumnSettingsState::from(std::nullopt);
    // Clashes with the stored column "Name" in spite of the outer spaces and the different case.
    state.label = " NAME ";
    state.type = "PARAGRAPH";
    state.lines = "0";
    // Label and lines are wrong at once and both messages are expected, so the validator must not
    // stop at the first failure.
    auto errors = validateVirtualColumnSettings(state, *meta, "SPOTS", kEn);
    EXPECT_EQ(errors.label, "This column already exists");
    EXPECT_EQ(errors.lines, "Please enter a valid number");
    state.type = "REFERENCE";
    EXPECT_EQ(validateVirtualColumnSettings(state, *meta, "SPOTS", kEn).reference, "Select a sheet to reference");
    const auto own = VirtualColumnSettingsState::from(meta->descriptors.at("SPOTS").virtualColumns.at("TOTAL"));
    EXPECT_TRUE(validateVirtualColumnSettings(own, *meta, "SPOTS", kEn).ok());
}

TEST(VirtualColumnSettingsDialog, OffersAnnotationOnlyToAnAnnotationColumnAndListsSheetsByCodeWithoutLabel) {
    // The fixture returns a pointer to const, so the test copies the schema before changing it.
    auto meta = std::make_shared<MetaDatas>(*plansSchema());
    // Without a label the sheet has to be listed under its code, which the search for "FLOORS"
    // below relies on.
    meta->descriptors.at("FLOORS").label = "";
    VirtualColumnSettingsDialog added(std::nullopt, meta, "SPOTS", nullptr);
    EXPECT_EQ(added.typeField()->combo()->count(), 7);
    EXPECT_EQ(added.typeField()->combo()->findData("ANNOTATION"), -1);
    EXPECT_GE(added.referenceField()->combo()->findText("FLOORS"), 0);
    // This column already is an annotation, so its type must be among the choices, which makes
    // eight instead of seven.
    VirtualColumnSettingsDialog edited(computed("MARK", "ANNOTATION", "Mark"), meta, "SPOTS", nullptr);
    EXPECT_EQ(edited.typeField()->combo()->count(), 8);
    QStringList offered;
    for (int i = 0; i < edited.typeField()->combo()->count(); ++i)
        offered.append(edited.typeField()->combo()->itemText(i));
    EXPECT_EQ(offered, (QStringList{"Text", "Number", "Date", "Picture", "Document", "Reference", "Paragraph",
                                    "Position on a picture"}));

    // A reference to a sheet that is gone is kept as it was.
    VirtualColumnSettingsDialog stale(computed("OLD", "REFERENCE", "Old", "", nullptr, "ARCHIVES"), meta, "SPOTS",
                                      nullptr);
    // ARCHIVES is not in the schema, yet confirming succeeds and returns it unchanged. A stored
    // column's state drops such a sheet when it opens.
    ASSERT_TRUE(stale._confirm());
    EXPECT_EQ(stale.result()->at("reference"), "ARCHIVES");
}

TEST(VirtualColumnSettingsDialog, TheExpressionIsTheEditorsLastReport) {
    const auto meta = plansSchema();
    // No change is reported before confirming, so the stored expression must come back as it was.
    VirtualColumnSettingsDialog dialog(computed("TOTAL", "NUMBER", "Total", "NAME"), meta, "SPOTS", nullptr);
    ASSERT_TRUE(dialog._confirm());
    EXPECT_EQ(dialog.result()->at("expression"), "NAME");
    VirtualColumnSettingsDialog typed(std::nullopt, meta, "SPOTS", nullptr);
    typed.labelField()->setText("Twice");
    // Reports the change directly to the dialog, without typing into the editor. The result must
    // carry this text.
    typed._onExpressionChanged("NOTE");
    ASSERT_TRUE(typed._confirm());
    EXPECT_EQ(typed.result()->at("expression"), "NOTE");
}

}  // namespace
}  // namespace gridlark::test
