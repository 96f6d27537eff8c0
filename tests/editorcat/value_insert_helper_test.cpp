/*
 * Tests the helper that lets a user choose a row of some sheet and puts its key into an expression
 * as a quoted literal. The action offers a menu of sheets built from the schema; choosing one asks
 * the value source for a row, and once that answer arrives the quoted key goes to the insertion
 * callback. The source used here answers only after a short sleep, so a test has to wait before it
 * looks at what was inserted.
 */
#include "filters/ast.h"
#include "filters/eval_variables.h"
#include "filters/filter_parser.h"
#include "filters/value_insert_helper.h"
#include "l10n/app_localizations.h"
#include "model/sheet.h"
#include "support/test_support.h"

#include <QObject>
#include <QTest>

using namespace gridlark;

namespace value_insert_helper_test {

// Returns shared ownership so that a test can keep the schema and change it after a helper has
// been built on it. Only the label of each descriptor is filled in.
std::shared_ptr<MetaDatas> schemaOf(std::initializer_list<std::pair<const char*, const char*>> sheets) {
    auto md = std::make_shared<MetaDatas>();
    for (const auto& [code, label] : sheets) {
        SheetDescriptor d;
        d.label = QString::fromUtf8(label);
        md->descriptors.insert({QString::fromLatin1(code), d});
    }
    return md;
}

// Answers every pick with a fixed row (or none), after a short real wait so the pick is
// still running when the caller goes on; records what was asked.
class ScriptedSource : public ConditionValueSource {
public:
    explicit ScriptedSource(std::optional<FormSuggestionItem> answer) : answer_(std::move(answer)) {}
    Task<std::optional<FormSuggestionItem>> pickReference(QObject* screen, QString sheet) override {
        asked << sheet;
        screens << screen;
        co_await sleepFor(std::chrono::milliseconds(5));
        // Returns a copy, so the same source can answer more than one pick.
        co_return std::optional<FormSuggestionItem>(answer_);
    }
    // Lists rather than single values, so that comparing them also shows how many times a pick was
    // asked for.
    QStringList asked;
    QList<QObject*> screens;

private:
    std::optional<FormSuggestionItem> answer_;
};

TEST(ValueInsertHelper, QuotedLiteralReadsBackAsTheKey) {
    struct Case {
        const char* key;
        const char* literal;
    };
    // Single quotes are the default, and double quotes are used once the key holds a single one.
    // In the last row the literal ends in three double quotes: two stand for the one in the key
    // and the third closes the literal.
    const Case cases[] = {
        {"K12", "'K12'"},
        {"", "''"},
        {"l'été", "\"l'été\""},
        {"say \"hi\"", "'say \"hi\"'"},
        {"a b", "'a b'"},
        // Both quotes: the double ones are written twice so the literal still closes at the end.
        {"it's \"x\"", "\"it's \"\"x\"\"\""},
    };
    EvalVariables variables;
    for (const Case& c : cases) {
        const QString key = QString::fromUtf8(c.key);
        const QString literal = ValueInsertHelper::quoteLiteral(key);
        EXPECT_EQ(literal, QString::fromUtf8(c.literal)) << c.key;
        // Parsing with the real filter parser proves that the quoting fits the grammar, beyond
        // matching the expected spelling. The expression owns the node that the cast below points
        // into, so it must stay alive until the evaluation.
        ExpressionPtr e = filterParser().parseOrThrow(literal);
        auto* value = dynamic_cast<Value*>(e.get());
        // The cast gives null if the literal parses to anything but a single value, and the
        // pointer is used right after.
        ASSERT_NE(value, nullptr) << c.key;
        const EvalValue v = value->eval(variables);
        ASSERT_TRUE(v.isText()) << c.key;
        EXPECT_EQ(v.asText(), key);
    }
}

TEST(ValueInsertHelper, SheetsOfTheWholeSchemaSortedByLabel) {
    // Code-unit order: capitals before small letters, accented letters last.
    ValueInsertHelper helper(
        schemaOf(
            {{"PURCH", "Purchase"}, {"CLIENT", "client"}, {"EV", "Événements"}, {"AGENT", "Agent"}, {"ZONE", "Zone"}}),
        nullptr, nullptr);
    // Labels decide the order, not codes: "Zone" starts with unit 90, "client" with 99 and
    // "Événements" with 201. By code, CLIENT would have come second.
    EXPECT_EQ(helper.sheets(), (QList<SheetChoice>{{QStringLiteral("Agent"), QStringLiteral("AGENT")},
                                                   {QStringLiteral("Purchase"), QStringLiteral("PURCH")},
                                                   {QStringLiteral("Zone"), QStringLiteral("ZONE")},
                                                   {QStringLiteral("client"), QStringLiteral("CLIENT")},
                                                   {QStringLiteral("Événements"), QStringLiteral("EV")}}));
}

TEST(ValueInsertHelper, ActionIsAMenuOfSheetsAndAbsentWithoutSheets) {
    const AppLocalizationsEn en;
    const AppLocalizationsFr fr;
    QObject screen;
    ValueInsertHelper none(schemaOf({}), nullptr, nullptr);
    EXPECT_FALSE(none.action(&screen, en).has_value());

    auto source = std::make_shared<ScriptedSource>(FormSuggestionItem{QStringLiteral("C7"), QStringLiteral("Ann")});
    // The callback captures this list by reference, so it must outlive any pick that can still
    // insert.
    QStringList inserted;
    auto schema = schemaOf({{"PURCH", "Purchase"}, {"CLIENT", "Client"}});
    ValueInsertHelper helper(schema, source, [&](const QString& t) { inserted << t; });

    std::optional<ExpressionAction> action = helper.action(&screen, en);
    ASSERT_TRUE(action.has_value());
    EXPECT_EQ(action->label, QStringLiteral("Value"));
    EXPECT_EQ(helper.action(&screen, fr)->label, QStringLiteral("Valeur"));
    // The action opens a menu, so it has no direct press handler; choices arrive through
    // onSelected.
    EXPECT_FALSE(action->onPressed);
    EXPECT_FALSE(action->icon.isNull());
    ASSERT_TRUE(action->isMenu());
    // An entry carries the sheet code as its value and the label as its text. Client comes first
    // although the schema was given Purchase first.
    EXPECT_EQ(action->itemBuilder(),
              (QList<ExpressionMenuEntry>{{QStringLiteral("CLIENT"), QStringLiteral("Client"), 48},
                                          {QStringLiteral("PURCH"), QStringLiteral("Purchase"), 48}}));

    // Choosing a sheet picks a row of that sheet over the screen and inserts its key.
    action->onSelected(QStringLiteral("CLIENT"));
    // The choice returns before the pick has finished. Each qWait lets the event loop run, and the
    // limit of 200 rounds of 5 ms makes a missing insertion fail after about a second instead of
    // hanging.
    for (int i = 0; i < 200 && inserted.isEmpty(); ++i) QTest::qWait(5);
    EXPECT_EQ(source->asked, QStringList{QStringLiteral("CLIENT")});
    EXPECT_EQ(source->screens, QList<QObject*>{&screen});
    EXPECT_EQ(inserted, QStringList{QStringLiteral("'C7'")});

    // A sheet added to the schema shows at the next build.
    SheetDescriptor added;
    added.label = QStringLiteral("Agent");
    schema->descriptors.insert({QStringLiteral("AGENT"), added});
    // The helper reads the shared schema anew for each action, so the new sheet appears, and its
    // label sorts before "Client".
    EXPECT_EQ(helper.action(&screen, en)->itemBuilder().first().value, QStringLiteral("AGENT"));
}

TEST(ValueInsertHelper, InsertsOnlyANonEmptyChosenKey) {
    struct Case {
        const char* name;
        std::optional<FormSuggestionItem> answer;
        QStringList inserted;
    };
    // A dismissed pick and a row with an empty key both insert nothing, not even an empty literal.
    // A key made of digits is quoted like any other text.
    const Case cases[] = {
        {"dismissed", std::nullopt, {}},
        {"empty key", FormSuggestionItem{QString(), QStringLiteral("No key")}, {}},
        {"plain key", FormSuggestionItem{QStringLiteral("42"), QStringLiteral("Ann")}, {QStringLiteral("'42'")}},
        {"key with a quote", FormSuggestionItem{QStringLiteral("O'Neil"), QString()}, {QStringLiteral("\"O'Neil\"")}},
    };
    for (const Case& c : cases) {
        auto source = std::make_shared<ScriptedSource>(c.answer);
        QStringList inserted;
        ValueInsertHelper helper(schemaOf({{"CLIENT", "Client"}}), source, [&](const QString& t) { inserted << t; });
        // Waiting for the task to end makes an empty list a final outcome and not an insertion
        // still to come.
        waitTask(helper.insertValueFrom(nullptr, QStringLiteral("CLIENT")));
        EXPECT_EQ(source->asked, QStringList{QStringLiteral("CLIENT")}) << c.name;
        EXPECT_EQ(inserted, c.inserted) << c.name;
    }
}

TEST(ValueInsertHelper, APickOutlivingTheHelperStillInserts) {
    auto source = std::make_shared<ScriptedSource>(FormSuggestionItem{QStringLiteral("K1"), QString()});
    QStringList inserted;
    auto helper = std::make_unique<ValueInsertHelper>(schemaOf({{"CLIENT", "Client"}}), source,
                                                      [&](const QString& t) { inserted << t; });
    Task<void> pick = helper->insertValueFrom(nullptr, QStringLiteral("CLIENT"));
    // Destroys the helper while the caller still holds the unfinished pick. The pick must
    // therefore own what it needs after its wait, above all the callback, and not reach it through
    // the helper.
    helper.reset();
    waitTask(std::move(pick));
    EXPECT_EQ(inserted, QStringList{QStringLiteral("'K1'")});
}

}  // namespace
