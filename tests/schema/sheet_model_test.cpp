/*
 * Pins down the value types of the sheet model: how a sheet is built from user input, how small
 * settings are read from and written to text, and what cloning and equality cover. Sheets mostly
 * come from SheetDescriptor::fromUserValues, which derives the range fields and the key column,
 * whereas clone() copies them. The text decoders return an empty optional for unusable input, and
 * the accepted texts are encoded again to check the round trip. Most cases sit in tables whose
 * loop names the failing input through SCOPED_TRACE.
 */
#include "platform/json.h"
#include "model/sheet.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <limits>

namespace gridlark {
namespace sheet_model_test {

// Label is the lower-cased code, so a mix-up of code and label shows in a comparison.
PersistentColumnDescriptor stringColumn(const QString& code, bool primaryKey = false) {
    return PersistentColumnDescriptor(code, ColumnType::String, nullptr, code.toLower(), {}, primaryKey, false, false,
                                      false);
}

PersistentColumnMap columnsOf(std::initializer_list<PersistentColumnDescriptor> list) {
    PersistentColumnMap map;
    for (const auto& c : list) map.insert({c.columnCode, c});
    return map;
}

// The range is searched for letters and digits on both sides of a colon. Without a colon all four
// fields fall back to A1:Z1000, and column letters keep their case. A row number too large for an
// int, such as 99999999999, ends up as the int maximum instead of failing.
TEST(SheetDescriptorTest, RangeTextGivesRangeFieldsOrDefaults) {
    struct Case {
        const char* range;
        const char* startColumn;
        int startRow;
        const char* endColumn;
        int endRow;
    } cases[] = {
        {"A1:Z1000", "A", 1, "Z", 1000},
        {"", "A", 1, "Z", 1000},
        {"B2C3", "A", 1, "Z", 1000},  // no ":" -> no match
        {"c5:AB77", "c", 5, "AB", 77},
        {"D4:E9 and more", "D", 4, "E", 9},                                 // first match, the tail is ignored
        {"A1:Z99999999999", "A", 1, "Z", std::numeric_limits<int>::max()},  // past the integer range: kept
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range);
        const auto sheet = SheetDescriptor::fromUserValues("S", {}, {}, {}, c.range, {});
        EXPECT_EQ(sheet.startColumn, c.startColumn);
        EXPECT_EQ(sheet.startRow, c.startRow);
        EXPECT_EQ(sheet.endColumn, c.endColumn);
        EXPECT_EQ(sheet.endRow, c.endRow);
    }
}

// The colon alone makes the text count as a range, and a missing row number is then an error
// instead of a default: B2:C lacks the end row, A:Z1 the start row, and a lone colon both.
TEST(SheetDescriptorTest, RangeWithoutRowNumberFails) {
    for (const char* range : {"B2:C", "A:Z1", ":"}) {
        SCOPED_TRACE(range);
        EXPECT_THROW(SheetDescriptor::fromUserValues("S", {}, {}, {}, range, {}), NumberFormatError);
    }
}

// With A and C flagged, the later C wins. With no flag the key is ID, even though this sheet has
// no such column.
TEST(SheetDescriptorTest, KeyColumnIsTheLastFlaggedColumnElseId) {
    EXPECT_EQ(SheetDescriptor::fromUserValues(
                  "S", columnsOf({stringColumn("A", true), stringColumn("B"), stringColumn("C", true)}), {}, {}, "", {})
                  .primaryKeyColumn,
              "C");
    EXPECT_EQ(SheetDescriptor::fromUserValues("S", columnsOf({stringColumn("A")}), {}, {}, "", {}).primaryKeyColumn,
              "ID");
}

TEST(SheetDescriptorTest, CloneIsDeepAndKeepsKeyColumnAndRange) {
    PdfConfiguration pdf("Report", {});
    pdf.levels.insert({"", PdfLevelConfiguration::fromJson(Json::object())});
    // Range, options and constraints hold non-default values, so a field lost in clone() could not
    // go unnoticed by matching its default.
    const auto sheet = SheetDescriptor::fromUserValues(
        "Sheet", columnsOf({stringColumn("KEY", true), stringColumn("NAME")}), {}, {{"S", "View"}}, "B2:C30", {"NAME"},
        {.actions = {{ActionType::sms, "TEL"}},
         .doneColumn = "DONE",
         .pdfConfigurations = {pdf},
         .uniqueConstraints = {{{"NAME"}}}});

    const auto same = sheet.clone();
    EXPECT_EQ(same, sheet);
    // Equal in content but separate objects: with a shared pointer, a change to the type settings
    // of one sheet would show in the other.
    EXPECT_NE(same.columns.at("KEY").typeDescriptor.get(), sheet.columns.at("KEY").typeDescriptor.get());

    // New columns where another column is the key: the key column is copied, not derived.
    const auto replaced = sheet.clone({.newLabel = "Other", .newColumns = columnsOf({stringColumn("NAME", true)})});
    // NAME is the only flagged column now and KEY is not even among the new columns, yet the key
    // stays KEY. A caller replacing the columns must therefore mind the key column itself.
    EXPECT_EQ(replaced.primaryKeyColumn, "KEY");
    EXPECT_EQ(replaced.label, "Other");
    // Fields not named in the change set carry over, here the range B2:C30 and the options.
    EXPECT_EQ(replaced.startColumn, "B");
    EXPECT_EQ(replaced.endRow, 30);
    EXPECT_EQ(replaced.doneColumn, "DONE");
    EXPECT_EQ(replaced.pdfConfigurations, sheet.pdfConfigurations);
    // The levels of a cloned report setting are shared, not copied.
    EXPECT_EQ(replaced.pdfConfigurations[0].levels.at("").get(), pdf.levels.at("").get());
}

TEST(SheetDescriptorTest, EqualityLooksIntoTypeDescriptors) {
    auto a = PersistentColumnDescriptor("N", ColumnType::Number, std::make_shared<NumberFormatDescriptor>("#,##0"), "n",
                                        {}, false, false, false, false);
    auto b = a.clone();
    // The clone is compared by the content of its type descriptor, not by pointer.
    EXPECT_EQ(a, b);
    b.typeDescriptor = std::make_shared<NumberFormatDescriptor>("0.00");
    EXPECT_NE(a, b);
    // A plain descriptor in place of a number format must also count as a difference, so the kind
    // of descriptor is part of equality.
    b.typeDescriptor = std::make_shared<TypeSpecificDescriptor>();
    EXPECT_NE(a, b);
    // A subclass never equals the plain descriptor, in either direction.
    EXPECT_FALSE(TypeSpecificDescriptor().equals(ParagraphDescriptor()));
    EXPECT_FALSE(ParagraphDescriptor().equals(TypeSpecificDescriptor()));
}

TEST(SheetDescriptorTest, CopyWithChangesOnlyLinkFlag) {
    auto column = PersistentColumnDescriptor("R", ColumnType::Reference, nullptr, "r", "OTHER", false, true, false,
                                             true, {.clearReferenceOnDelete = true, .width = 80.0});
    auto linked = column.copyWith(true);
    EXPECT_TRUE(linked.allowLinkExisting);
    // The flag starts out false. Putting it back and comparing with the source proves that
    // copyWith left the other fields alone, including the reference and the width.
    linked.allowLinkExisting = false;
    EXPECT_EQ(linked, column);
}

// The text is split at its first colon, so sms:A:B means the column A:B. The action name must
// match in case, and an empty name or column makes the text unusable.
TEST(ActionDescriptorTest, DecodesTypeAndColumn) {
    struct Case {
        const char* text;
        std::optional<ActionDescriptor> expected;
    } cases[] = {
        {"sms:PHONE", ActionDescriptor{ActionType::sms, "PHONE"}},
        {"sms:A:B", ActionDescriptor{ActionType::sms, "A:B"}},
        {"mapAddress:ADDR", ActionDescriptor{ActionType::mapAddress, "ADDR"}},
        {"phoneCall:TEL", ActionDescriptor{ActionType::phoneCall, "TEL"}},
        {":PHONE", std::nullopt},
        {"sms:", std::nullopt},
        {"SMS:PHONE", std::nullopt},
        {"fax:PHONE", std::nullopt},
        {"email", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ActionDescriptor::tryDecode(c.text), c.expected);
        // Rejected texts have nothing to encode; accepted ones must come back character for
        // character.
        if (c.expected) {
            EXPECT_EQ(c.expected->encode(), c.text);
        }
    }
}

// Codes are joined by '+'. A++B still gives A and B, but a text that leaves no code at all is
// rejected, so decoding does not produce a constraint without columns.
TEST(UniqueConstraintTest, DecodesCodesDroppingEmptyPieces) {
    EXPECT_EQ(UniqueConstraint::tryDecode("A++B"), (UniqueConstraint{{"A", "B"}}));
    EXPECT_EQ(UniqueConstraint::tryDecode("+"), std::nullopt);
    EXPECT_EQ(UniqueConstraint::tryDecode(""), std::nullopt);
    EXPECT_EQ((UniqueConstraint{{"A", "B", "C"}}).encode(), "A+B+C");
}

// The parts are kind, codes, sheet and a free text, separated by colons. Three parts are enough,
// and further colons belong to the free text, as in x:y. The older-looking kind excludeEdge reads
// as leaf, and a leaf drops its sheet part: leaf:A:SHEET: has none after decoding.
TEST(ReferenceConstraintExceptionTest, DecodesTextForms) {
    using K = RefExceptionKind;
    struct Case {
        const char* text;
        std::optional<ReferenceConstraintException> expected;
    } cases[] = {
        {"leaf:A", std::nullopt},
        {"leaf:+:", std::nullopt},
        {"fork:A:", std::nullopt},
        {"Leaf:A::", std::nullopt},
        {"excludeEdge:A+B::", ReferenceConstraintException{K::leaf, {"A", "B"}, std::nullopt, ""}},
        {"leaf:A:SHEET:", ReferenceConstraintException{K::leaf, {"A"}, std::nullopt, ""}},
        {"pinLevel:A+B:TOP", ReferenceConstraintException{K::pinLevel, {"A", "B"}, "TOP", ""}},
        {"disablePair:A++B::", ReferenceConstraintException{K::disablePair, {"A", "B"}, std::nullopt, ""}},
        {"unorderedPair:A+B:L:x:y", ReferenceConstraintException{K::unorderedPair, {"A", "B"}, "L", "x:y"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ReferenceConstraintException::tryDecode(c.text), c.expected);
        if (c.expected) {
            // Always four parts, and the text reads back the same.
            const QString encoded = c.expected->encode();
            // At least three, not exactly three, because a free text such as x:y adds a colon of
            // its own.
            EXPECT_GE(encoded.count(':'), 3);
            // Compared as values, not as text: excludeEdge:A+B:: is written back under the name
            // leaf.
            EXPECT_EQ(ReferenceConstraintException::tryDecode(encoded), c.expected);
        }
    }
    EXPECT_EQ((ReferenceConstraintException{K::leaf, {"A"}, std::nullopt, ""}).encode(), "leaf:A::");
}

// The digit count is a minimum width: 7 becomes 0007, while 12345 stays whole. A dash follows the
// prefix only when there is one, so an empty prefix also gives an empty stem. The padding is
// capped, which keeps a count of a billion at 64 characters.
TEST(TypeDescriptorTest, SequenceFormatPadsToDigits) {
    EXPECT_EQ(SequenceDescriptor("INV", 4).format(7), "INV-0007");
    EXPECT_EQ(SequenceDescriptor("", 4).format(7), "0007");
    EXPECT_EQ(SequenceDescriptor("", 4).format(12345), "12345");
    EXPECT_EQ(SequenceDescriptor("", 4).stem(), "");
    // A digit count read from a damaged outline does not blow the text up.
    EXPECT_EQ(SequenceDescriptor("", 1'000'000'000).format(7).size(), 64);
    EXPECT_TRUE(AnnotationDescriptor("REF", "PLAN").isWired());
    // The third argument does not make up for an empty second one.
    EXPECT_FALSE(AnnotationDescriptor("REF", "", "LBL").isWired());
    const NumberFormatDescriptor number("0.0");
    // clone() returns a base pointer, and the cast shows that the copy kept its number format
    // type.
    auto copy = std::dynamic_pointer_cast<NumberFormatDescriptor>(number.clone());
    ASSERT_TRUE(copy);
    // 48 and 57 are the code units of '0' and '9', the digits used when just a pattern is given.
    EXPECT_EQ(copy->zeroCodeUnit, 48);
    EXPECT_EQ(copy->nineCodeUnit, 57);
}

// Empty pieces between separators are dropped, so A##B has two hops. A single column is a path but
// not a multi-hop one.
TEST(FormDescriptorTest, RefColPath) {
    EXPECT_EQ((FormDescriptor{.refCol = "A##B"}).refColPath(), (QStringList{"A", "B"}));
    EXPECT_TRUE((FormDescriptor{.refCol = ""}).refColPath().isEmpty());
    EXPECT_FALSE((FormDescriptor{.refCol = "A"}).isMultiHop());
    EXPECT_TRUE((FormDescriptor{.refCol = "A#B"}).isMultiHop());
}

TEST(MetaColDescriptorTest, StoredColumnsWinOverVirtualOnes) {
    PersistentColumnMap stored;
    stored.insert({"X", PersistentColumnDescriptor("X", ColumnType::Reference, nullptr, "Stored", "OTHER", false, false,
                                                   false, false)});
    VirtualColumnMap virtuals;
    virtuals.insert({"X", VirtualColumnDescriptor("X", ColumnType::Number, "Virtual X", nullptr, "", "1")});
    virtuals.insert({"V", VirtualColumnDescriptor("V", ColumnType::Number, "Virtual", nullptr, "IGNORED", "1")});
    EXPECT_EQ(MetaColDescriptor::getDescriptor(stored, virtuals, "X"),
              (MetaColDescriptor{"Stored", "REFERENCE", "OTHER"}));
    // The virtual column was given the reference IGNORED, but its description comes back without
    // one.
    EXPECT_EQ(MetaColDescriptor::getDescriptor(stored, virtuals, "V"), (MetaColDescriptor{"Virtual", "NUMBER", ""}));
    EXPECT_EQ(MetaColDescriptor::getDescriptor(stored, virtuals, "NONE"), std::nullopt);
}

// Labels are upper-cased, accents removed and blanks turned into underscores; other signs vanish,
// so Été (n°2) gives ETE_N2. A leading digit gets an underscore in front. If the name is taken,
// the first free number is appended: with CLIENT and CLIENT_1 in use the result is CLIENT_2.
TEST(SheetUtilsTest, GenerateSheetName) {
    struct Case {
        const char* label;
        QStringList inUse;
        const char* code;
    } cases[] = {
        {"Prix unitaire", {}, "PRIX_UNITAIRE"},
        {"2024 sales", {}, "_2024_SALES"},
        {"Client", {"CLIENT", "CLIENT_1"}, "CLIENT_2"},
        {"Été (n°2)", {}, "ETE_N2"},
        {"", {}, ""},
        {"", {""}, "_1"},
        {"client", {"client"}, "CLIENT"},  // comparison is exact
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(SheetUtils::generateSheetName(QString::fromUtf8(c.label), c.inUse), c.code);
    }
}

TEST(DeletedLabelTest, TodayUsesTheUtcDayOfTheClock) {
    test::ScopedVirtualClock clock;
    // One second before midnight UTC, in milliseconds: using the local day in a zone east of UTC
    // would give 2024-06-15. The clock must be set before today() reads it.
    clock.clock().now_ = 1'718'409'599'000;  // 2024-06-14T23:59:59Z
    EXPECT_EQ(DeletedLabel::today("Old"), (DeletedLabel{"Old", "2024-06-14"}));
    EXPECT_EQ((DeletedLabel{"Old", "2024-06-14"}).toString(), "DeletedLabel(Old, 2024-06-14)");
    // The hash depends on the order of the fields, so swapping label and date changes it.
    EXPECT_NE(qHash(DeletedLabel{"a", "b"}), qHash(DeletedLabel{"b", "a"}));
}

TEST(MetaDatasTest, CloneIsEqualAndIndependent) {
    MetaDatas meta;
    // B goes in before A, so a map sorted by code would fail the check on the first entry below.
    meta.descriptors.insert(
        {"B", SheetDescriptor::fromUserValues("B", columnsOf({stringColumn("K", true)}), {}, {}, "", {})});
    meta.descriptors.insert({"A", SheetDescriptor::fromUserValues("A", {}, {}, {}, "", {})});
    meta.forms.append(FormDescriptor{"A", "All", "", "", {"K"}, "", false});
    meta.deletedSheets.insert({"OLD", DeletedLabel{"Old", ""}});
    auto copy = meta.clone();
    EXPECT_EQ(copy, meta);
    EXPECT_EQ(copy.descriptors.begin()->first, "B");
    copy.descriptors["B"].label = "Changed";
    // The label came from the first argument, B, and must survive the change made to the copy.
    EXPECT_EQ(meta.descriptors.at("B").label, "B");
}

}  // namespace
}  // namespace gridlark
