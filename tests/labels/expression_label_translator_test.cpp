/*
 * Checks the translation of expressions between column codes and the labels that stand for them,
 * in both directions. Two tables run against the shared label schema: one must survive the trip
 * both ways, the other reads label text and also compares the reported issues. A translator
 * belongs to one sheet, which decides what bare names mean, so the table loops build a new one for
 * each case. The later tests cover labels that look like a label with a code added, unknown codes,
 * single names, and a round trip over the stored columns.
 */
#include "filters/expression_label_translator.h"
#include "label_schema.h"
#include "support/test_support.h"

namespace gridlark {

// GoogleTest finds this by the namespace of its argument, so it has to stay in gridlark, outside
// the test's own namespace. It makes a failed list comparison readable.
void PrintTo(const LabelResolutionIssue& issue, std::ostream* os) {
    *os << "{" << issue.text.toStdString() << (issue.ambiguous ? ", ambiguous}" : ", unknown}");
}

namespace expression_label_translator_test {

using test::labelSchema;

struct BothWays {
    const char* sheet;
    const char* codes;
    // A closing brace inside a label is doubled here and an opening one is not: the label Prix
    // {HT} is written {Prix {HT}}}, where the first two closing braces stand for one and the third
    // ends the name.
    const char* labels;
};

// Each code form shows as its label form, and the label form reads back to the same codes
// without any issue.
const BothWays kBothWays[] = {
    {"CLIENT", "NAME = 'x'", "{Name} = 'x'"},
    {"CLIENT", "ID = 1", "ID = 1"},  // a label equal to its code stays bare
    {"PURCH", "AMT > 100", "{Amount} > 100"},
    {"CLIENT", "SUM(#PURCH.AMT, #PURCH.STATUS = 'PAID')", "SUM(#{Purchase}.{Amount}, #{Purchase}.{Status} = 'PAID')"},
    {"CLIENT", "COUNT(#PURCH['CLIENT'].AMT)", "COUNT(#{Purchase}['Client'].{Amount})"},
    {"CLIENT", "COUNT(#PURCH['SELLER'])", "COUNT(#{Purchase}['Seller'])"},
    {"PURCH", "#CLIENT.NAME", "#{Client}.{Name}"},
    {"CLIENT", "TOT1 + TOT2 > 0", "{Total (TOT1)} + {total (TOT2)} > 0"},
    {"CLIENT", "'NAME' = NAME AND \"TOT1\" <> NAME", "'NAME' = {Name} AND \"TOT1\" <> {Name}"},
    {"CLIENT", "'it''s NAME' = NAME", "'it''s NAME' = {Name}"},  // a doubled quote stays inside the text
    {"CLIENT", "3.14 + 12 > TOT1", "3.14 + 12 > {Total (TOT1)}"},
    {"CLIENT", "DATE(2024, 1, 1) < DATE", "DATE(2024, 1, 1) < {Date de début}"},
    {"CLIENT", "MAX(#PURCH.AMT) = MX", "MAX(#{Purchase}.{Amount}) = {MAX}"},
    {"CLIENT", "NOT NT = 'a' OR NAME = 'b'", "NOT {NOT} = 'a' OR {Name} = 'b'"},
    {"CLIENT", "BR * 2", "{Prix {HT}}} * 2"},
    {"CLIENT", "COUNT(#PROD) + #PROD.PRICE", "COUNT(#{Produits {été}}}) + #{Produits {été}}}.{Prix}"},
    {"CLIENT", "VFULL <> ''", "{Prénom complet} <> ''"},
    {"CLIENT", "HASVALUE(FIRST)", "HASVALUE({ First name })"},
    {"CLIENT", "GONE = 1", "{Gone column} = 1"},
    {"CLIENT", "COUNT(#OLD.X)", "COUNT(#{Old orders}.{Ancien X})"},
    {"CLIENT", "IF(TOT1 > 1,\n'a',\tNAME)", "IF({Total (TOT1)} > 1,\n'a',\t{Name})"},
};

// Labels are compared ignoring case when deciding whether a code must be added: Total and total
// clash in CLIENT, so they show as {Total (TOT1)} and {total (TOT2)}. Quoted text, function names
// before a parenthesis and operator words are left as they are, which is why DATE(2024, 1, 1) <
// DATE changes only its last word.
TEST(ExpressionLabelTranslator, TranslatesBothWays) {
    const auto schema = labelSchema();
    for (const BothWays& c : kBothWays) {
        SCOPED_TRACE(c.codes);
        const auto translator = labelTranslatorFor(schema, QString::fromUtf8(c.sheet));
        EXPECT_EQ(translator->toLabels(QString::fromUtf8(c.codes)), QString::fromUtf8(c.labels));
        QList<LabelResolutionIssue> issues;
        EXPECT_EQ(translator->toCodes(QString::fromUtf8(c.labels), &issues), QString::fromUtf8(c.codes));
        EXPECT_TRUE(issues.isEmpty());
    }
}

// A part that cannot be resolved is expected back just as typed, so codes may still hold braces.
struct ToCodes {
    const char* sheet;
    const char* labels;
    const char* codes;
    // Expected in the order they occur in the text. The flag is true when several columns match
    // and false when none does: {TOTAL} fits both TOT1 and TOT2 ignoring case, while {Nothing}
    // fits no label.
    QList<LabelResolutionIssue> issues;
};

// {Amount (TTC)} is unknown although the label Amount and the code TTC both exist, because the
// code in parentheses has to belong to the column carrying that label. {Montant (TTC)} resolves
// since it is the whole label of MTTC. A bare word that matches nothing, such as Unknown, is kept
// without an issue, unlike a name in braces.
const ToCodes kToCodes[] = {
    // Case: an exact label wins, a label unique ignoring case resolves, two ignoring case do not.
    {"CLIENT", "{Total}", "TOT1", {}},
    {"CLIENT", "{total}", "TOT2", {}},
    {"CLIENT", "{TOTAL}", "{TOTAL}", {{"TOTAL", true}}},
    {"CLIENT", "{name} = {NAME}", "NAME = NAME", {}},
    {"PURCH", "{Note}", "{Note}", {{"Note", true}}},
    {"PURCH", "{Note (N2)}", "N2", {}},
    {"PURCH", "{note (N2)} + {Montant (TTC)} + {taxes (TTC)}", "N2 + MTTC + TTC", {}},
    {"PURCH", "{Amount (TTC)}", "{Amount (TTC)}", {{"Amount (TTC)", false}}},
    {"CLIENT", "{Nothing} > {Name}", "{Nothing} > NAME", {{"Nothing", false}}},
    {"CLIENT", "{  Name  }", "NAME", {}},
    {"CLIENT", "{First name}", "FIRST", {}},
    // Bare words: codes stay, labels become codes, calls and operator words never change.
    {"CLIENT", "Name = NAME", "NAME = NAME", {}},
    {"CLIENT", "Name (1) + Name(2)", "Name (1) + Name(2)", {}},
    {"CLIENT", "{NOT} AND NOT OR", "NT AND NOT OR", {}},
    {"CLIENT", "Unknown = 1", "Unknown = 1", {}},
    // Quotes protect their content, to the end of the text when unterminated.
    {"CLIENT", "'{Name}' = \"Name\"", "'{Name}' = \"Name\"", {}},
    {"CLIENT", "{Name} = 'open {Name}", "NAME = 'open {Name}", {}},
    // Numbers, and names after a number.
    {"CLIENT", "3.Name + 3.14", "3.NAME + 3.14", {}},
    // Characters that start nothing.
    {"CLIENT", "{Name + # 1 + #1", "{NAME + # 1 + #1", {}},
    // Hops: names after "#" are sheets, after "." columns of the sheet reached.
    {"CLIENT", "#{purchase}.{amount}", "#PURCH.AMT", {}},
    {"CLIENT", "#{Purchase}.{Note}", "#PURCH.{Note}", {{"Note", true}}},
    {"CLIENT", "#{Nowhere}.{Amount}", "#{Nowhere}.{Amount}", {{"Nowhere", false}, {"Amount", false}}},
    // Qualifiers: read as codes first, then as labels of either sheet of the hop.
    {"CLIENT", "#{Purchase}['CLIENT']", "#PURCH['CLIENT']", {}},
    {"CLIENT", "#{Purchase}['seller']", "#PURCH['SELLER']", {}},
    {"CLIENT", "#{Purchase}['Nope'].{Amount}", "#PURCH['Nope'].AMT", {{"Nope", false}}},
    {"CLIENT", "#{Purchase}['Note']", "#PURCH['Note']", {{"Note", true}}},
    {"CLIENT", "#OLD#GHOST['Who']", "#OLD#GHOST['Who']", {}},  // neither sheet exists: no issue
};

TEST(ExpressionLabelTranslator, ReadsLabelFormsAndReportsWhatItCannotResolve) {
    const auto schema = labelSchema();
    for (const ToCodes& c : kToCodes) {
        SCOPED_TRACE(c.labels);
        const auto translator = labelTranslatorFor(schema, QString::fromUtf8(c.sheet));
        QList<LabelResolutionIssue> issues;
        EXPECT_EQ(translator->toCodes(QString::fromUtf8(c.labels), &issues), QString::fromUtf8(c.codes));
        EXPECT_EQ(issues, c.issues);
        EXPECT_EQ(translator->toCodes(QString::fromUtf8(c.labels)), QString::fromUtf8(c.codes));
    }
}

// A label that ends in another column's code in parentheses names its own column, in both
// directions; the parentheses pick a column only when the text is no column's label.
TEST(ExpressionLabelTranslator, ALabelEndingInACodeInParenthesesKeepsItsColumn) {
    // PHT is labelled Prix (HT), which is also how column HT, labelled Prix, would look with its
    // code added. PAREN does the same to NOLAB, which has no label. T1 and T2 differ only by case,
    // so they do need their codes.
    auto schema = std::make_shared<MetaDatas>();
    schema->descriptors[QStringLiteral("PRICES")] = test::makeSheet(QStringLiteral("Prices"), {{"ID", "ID"},
                                                                                               {"HT", "Prix"},
                                                                                               {"PHT", "Prix (HT)"},
                                                                                               {"NOLAB", ""},
                                                                                               {"PAREN", "(NOLAB)"},
                                                                                               {"T1", "Taux"},
                                                                                               {"T2", "taux"}});
    const auto translator = labelTranslatorFor(schema, QStringLiteral("PRICES"));
    // {Taux (T2)} gives T2 although its label is spelt taux: the label part is matched ignoring
    // case and the code decides. {Prix (HT) } shows that a blank before the closing brace does not
    // stop a whole label from matching.
    const ToCodes cases[] = {
        {"PRICES", "{Prix (HT)} + {Prix}", "PHT + HT", {}},
        {"PRICES", "{prix (ht)}", "PHT", {}},
        {"PRICES", "{(NOLAB)} + NOLAB", "PAREN + NOLAB", {}},
        {"PRICES", "{Taux (T2)} + {taux (T1)}", "T2 + T1", {}},
        {"PRICES", "{Prix (HT) }", "PHT", {}},
    };
    for (const ToCodes& c : cases) {
        SCOPED_TRACE(c.labels);
        QList<LabelResolutionIssue> issues;
        EXPECT_EQ(translator->toCodes(QString::fromUtf8(c.labels), &issues), QString::fromUtf8(c.codes));
        EXPECT_EQ(issues, c.issues);
    }
    for (const char* code : {"HT", "PHT", "NOLAB", "PAREN", "T1", "T2"}) {
        SCOPED_TRACE(code);
        const QString codes = QStringLiteral("%1 = 1").arg(QString::fromUtf8(code));
        EXPECT_EQ(translator->toCodes(translator->toLabels(codes)), codes);
    }
}

TEST(ExpressionLabelTranslator, LeavesUnknownCodesAloneWhenShowingLabels) {
    const auto translator = labelTranslatorFor(labelSchema(), QStringLiteral("CLIENT"));
    // The hop to PURCH is still translated when the column after it is unknown, so NOPE stays bare
    // behind {Purchase}.
    EXPECT_EQ(translator->toLabels(QStringLiteral("#PURCH.NOPE + #NOWHERE.X + ZZZ")),
              QStringLiteral("#{Purchase}.NOPE + #NOWHERE.X + ZZZ"));
    // WHO is no column of either sheet, yet the column after the qualifier is still looked up in
    // PURCH.
    EXPECT_EQ(translator->toLabels(QStringLiteral("#PURCH['WHO'].AMT")), QStringLiteral("#{Purchase}['WHO'].{Amount}"));
    // The live column wins over a deleted label recorded under the same code.
    EXPECT_EQ(translator->toLabels(QStringLiteral("NAME")), QStringLiteral("{Name}"));
}

// A display is plain text for reading, while a token can be put into an expression: it gets braces
// when it differs from the code, and closing braces inside it are doubled. Sheet and column are
// passed in, so the CLIENT translator also answers for PURCH and OLD.
TEST(ExpressionLabelTranslator, ShowsSingleNames) {
    const auto schema = labelSchema();
    const auto translator = labelTranslatorFor(schema, QStringLiteral("CLIENT"));
    struct Case {
        const char* sheet;
        const char* column;  // null: the sheet itself
        const char* display;
        const char* token;
    };
    const Case cases[] = {
        {"PURCH", nullptr, "Purchase", nullptr},
        {"OLD", nullptr, "Old orders", nullptr},
        {"NOWHERE", nullptr, "NOWHERE", nullptr},
        {"CLIENT", "ID", "ID", "ID"},
        {"CLIENT", "NAME", "Name", "{Name}"},
        {"CLIENT", "TOT2", "total (TOT2)", "{total (TOT2)}"},
        {"CLIENT", "BR", "Prix {HT}", "{Prix {HT}}}"},
        {"CLIENT", "FIRST", " First name ", "{ First name }"},
        {"CLIENT", "BLANK", "BLANK", "BLANK"},  // a label of blanks says nothing
        {"CLIENT", "GONE", "Gone column", "{Gone column}"},
        {"CLIENT", "NOPE", "NOPE", "NOPE"},
        {"PURCH", "N1", "Note (N1)", "{Note (N1)}"},
        {"OLD", "X", "Ancien X", "{Ancien X}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.sheet) + "." + (c.column ? c.column : ""));
        const QString sheet = QString::fromUtf8(c.sheet);
        // Rows for a sheet have no token, so they end here.
        if (!c.column) {
            EXPECT_EQ(translator->sheetDisplay(sheet), QString::fromUtf8(c.display));
            continue;
        }
        const QString column = QString::fromUtf8(c.column);
        EXPECT_EQ(translator->columnDisplay(sheet, column), QString::fromUtf8(c.display));
        EXPECT_EQ(translator->columnToken(sheet, column), QString::fromUtf8(c.token));
        // A token always reads back to its column.
        EXPECT_EQ(labelTranslatorFor(schema, sheet)->toCodes(translator->columnToken(sheet, column)), column);
    }
    // Without a schema there is no translator, so callers have to be ready for null.
    EXPECT_EQ(labelTranslatorFor(nullptr, QStringLiteral("CLIENT")), nullptr);
}

// Every column of every sheet, written through its label and read back.
TEST(ExpressionLabelTranslator, RoundTripsEveryColumnOfTheSchema) {
    const auto schema = labelSchema();
    for (const auto& [sheetCode, sheet] : schema->descriptors) {
        const auto translator = labelTranslatorFor(schema, sheetCode);
        for (const auto& [columnCode, column] : sheet.columns) {
            // For NAME in CLIENT this gives IF(NAME = 'x', #CLIENT.NAME, COUNT(#CLIENT)), so one
            // expression tries the bare name, the name behind a hop and the sheet alone.
            const QString codes = QStringLiteral("IF(%1 = 'x', #%2.%1, COUNT(#%2))").arg(columnCode, sheetCode);
            const QString labels = translator->toLabels(codes);
            QList<LabelResolutionIssue> issues;
            EXPECT_EQ(translator->toCodes(labels, &issues), codes) << labels.toStdString();
            EXPECT_TRUE(issues.isEmpty()) << labels.toStdString();
        }
    }
}

}  // namespace
}  // namespace gridlark
