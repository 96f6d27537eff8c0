/*
 * Checks the catalogue of functions and operators behind an expression editor: what a condition or
 * a value may call, how entries read in English and French, and what text a choice inserts. A name
 * leads to a definition, the definition supplies a description key, parameters and samples, and a
 * localisation object turns keys and types into words. The expected names and texts are written
 * out by hand, so a function added to the catalogue also needs a row in the tables that list them
 * in full. The tests only read the catalogue, so they can run in any order.
 */
#include "filters/expression_catalogue.h"
#include "support/test_support.h"

using namespace gridlark;

namespace expression_catalogue_test {

// Joining gives one readable string in a failure message. Function names and operators hold no
// spaces, so two different lists cannot join to the same text here.
QString joined(const QStringList& l) { return l.join(QLatin1Char(' ')); }

// Follows the map's own iteration order, so comparing two results checks the order of the names as
// well as their presence.
QStringList keysOf(const OrderedMap<QString, FunctionDef>& m) {
    QStringList keys;
    for (const auto& [k, def] : m) keys << k;
    return keys;
}

TEST(ExpressionCatalogue, ConditionsGetEveryFunctionButTheAggregates) {
    struct Case {
        const char* name;
        bool condition;
    };
    // Keep these rows in ascending code-unit order, a shorter name before a longer one it begins
    // (DATE before DATEDIF). The expected lists are filled row by row and compared with their
    // order.
    const Case cases[] = {
        {"ABS", true},     {"AVERAGE", false}, {"COUNT", false}, {"COUNTDISTINCT", false}, {"DATE", true},
        {"DATEDIF", true}, {"DAY", true},      {"FALSE", true},  {"HASVALUE", true},       {"IF", true},
        {"INT", true},     {"MAX", false},     {"MIN", false},   {"MONTH", true},          {"NOW", true},
        {"SUM", false},    {"TODAY", true},    {"TRUE", true},   {"YEAR", true},
    };
    // Each name goes into the value list and only the flagged ones into the condition list, so the
    // condition functions are expected to be a subset: 13 of the 19.
    QStringList condition, value;
    for (const Case& c : cases) {
        const QString name = QString::fromLatin1(c.name);
        value << name;
        if (c.condition) condition << name;
        // Both getters hand out the table's definition.
        const QString descKey = functionDefs().at(name).descKey;
        // A fatal assertion, because the next line dereferences the pointer.
        ASSERT_NE(getValueFunctionDef(name), nullptr) << c.name;
        EXPECT_EQ(getValueFunctionDef(name)->descKey, descKey);
        if (c.condition) {
            ASSERT_NE(getConditionFunctionDef(name), nullptr) << c.name;
            EXPECT_EQ(getConditionFunctionDef(name)->descKey, descKey);
        } else {
            // An aggregate has a definition all the same; only the condition getter must hide it.
            EXPECT_EQ(getConditionFunctionDef(name), nullptr) << c.name;
        }
    }
    // The lists are sorted by code unit; the maps keep the table's order.
    EXPECT_EQ(joined(allConditionFunctions()), joined(condition));
    EXPECT_EQ(joined(allValueFunctions()), joined(value));
    // Equal key lists mean that the value map leaves out no definition and keeps the table's
    // order.
    EXPECT_EQ(keysOf(valueFunctions()), keysOf(functionDefs()));
    // Table order differs from sorted order: IF comes second and TRUE precedes FALSE, so this list
    // cannot be built from the rows above.
    EXPECT_EQ(joined(keysOf(conditionFunctions())),
              QStringLiteral("ABS IF DATE DATEDIF DAY INT MONTH NOW TODAY TRUE FALSE HASVALUE YEAR"));

    // Names are matched exactly: operators, lower case and unknown names are no functions.
    for (const char* other : {"abs", "AND", "NEGATE", "CURRENT", ""}) {
        EXPECT_EQ(getValueFunctionDef(QString::fromLatin1(other)), nullptr) << other;
        EXPECT_EQ(getConditionFunctionDef(QString::fromLatin1(other)), nullptr) << other;
    }
}

TEST(ExpressionCatalogue, FunctionDescriptionsInBothLanguages) {
    struct Case {
        const char* function;
        const char* english;
        const char* french;
    };
    // Rows are looked up by name, so their order is free. The size check below proves the table
    // complete only as long as no function is listed twice.
    const Case cases[] = {
        {"ABS", "Absolute value", "Valeur absolue"},
        {"AVERAGE", "Average of values", "Moyenne des valeurs"},
        {"COUNT", "Count of values", "Nombre de valeurs"},
        {"COUNTDISTINCT", "Count of unique values", "Nombre de valeurs uniques"},
        {"DATE", "Create a date from year, month, day", "Créer une date à partir de l'année, du mois et du jour"},
        {"DATEDIF", "Difference between two dates", "Différence entre deux dates"},
        {"DAY", "Day of a date", "Jour d'une date"},
        {"IF", "Returns value_if_true if condition is true, otherwise value_if_false",
         "Retourne value_if_true si la condition est vraie, sinon value_if_false"},
        {"INT", "Integer part", "Partie entière"},
        {"HASVALUE", "Returns TRUE if the column has a valid value",
         "Renvoie TRUE si la colonne contient une valeur valide"},
        {"MAX", "Maximum value", "Valeur maximale"},
        {"MIN", "Minimum value", "Valeur minimale"},
        {"MONTH", "Month of a date", "Mois d'une date"},
        {"NOW", "Current date and time", "Date et heure actuelles"},
        {"SUM", "Sum of values", "Somme des valeurs"},
        {"TODAY", "Today's date", "Date du jour"},
        {"TRUE", "Boolean value TRUE", "Valeur booléenne TRUE"},
        {"FALSE", "Boolean value FALSE", "Valeur booléenne FALSE"},
        {"YEAR", "Year of a date", "Année d'une date"},
    };
    const AppLocalizationsEn en;
    const AppLocalizationsFr fr;
    ASSERT_EQ(std::size(cases), valueFunctions().size());
    for (const Case& c : cases) {
        // The result is dereferenced at once, so each name in the table must be a value function.
        // One key per function serves both languages.
        const QString key = getValueFunctionDef(QString::fromLatin1(c.function))->descKey;
        // The expected texts are decoded as UTF-8 because the French ones hold accents; the
        // function names are plain ASCII, for which Latin-1 is enough.
        EXPECT_EQ(getFunctionDescription(key, en), QString::fromUtf8(c.english)) << c.function;
        EXPECT_EQ(getFunctionDescription(key, fr), QString::fromUtf8(c.french)) << c.function;
    }
    // Operator keys and other catalogue keys have no description: the key comes back.
    for (const char* key : {"opDescAnd", "opDescNegate", "exprIncorrectSyntax", "funcdescabs", ""}) {
        // The fallback must not depend on the language, hence the same expected key for both
        // objects. An empty key gives an empty text.
        EXPECT_EQ(getFunctionDescription(QString::fromLatin1(key), en), QString::fromLatin1(key));
        EXPECT_EQ(getFunctionDescription(QString::fromLatin1(key), fr), QString::fromLatin1(key));
    }
}

TEST(ExpressionCatalogue, ParameterTypesAndDescriptionInBothLanguages) {
    struct Case {
        const char* type;
        const char* english;
        const char* french;
    };
    // Date, Collection and Condition read the same in both languages, so it is the other rows that
    // show whether the right language was used.
    const Case cases[] = {
        {"NUMBER", "Number", "Nombre"},
        {"DATE", "Date", "Date"},
        {"STRING", "Text", "Texte"},
        {"COLLECTION", "Collection", "Collection"},
        {"CONDITION", "Condition", "Condition"},
        {"COLUMN", "Column", "Colonne"},
        {"ANY", "Any", "Tout"},
        // Anything else is shown as given.
        {"NUMBRE", "NUMBRE", "NUMBRE"},
        {"number", "number", "number"},
        {"", "", ""},
    };
    const AppLocalizationsEn en;
    const AppLocalizationsFr fr;
    for (const Case& c : cases) {
        EXPECT_EQ(getParamTypeLabel(QString::fromLatin1(c.type), en), QString::fromUtf8(c.english)) << c.type;
        EXPECT_EQ(getParamTypeLabel(QString::fromLatin1(c.type), fr), QString::fromUtf8(c.french)) << c.type;
    }
    // Every type the definitions use has a label of its own.
    for (ParamType t : {ParamType::Number, ParamType::Date, ParamType::String, ParamType::Condition, ParamType::Column,
                        ParamType::Any, ParamType::Collection})
        EXPECT_NE(getParamTypeLabel(paramTypeName(t), en), paramTypeName(t)) << paramTypeName(t).toStdString();

    // The text depends on the language alone, not on a parameter. A second parameter with a
    // description key would therefore show this same line.
    EXPECT_EQ(getParamDescription(en), QStringLiteral("Y for year, M for month, D for day"));
    EXPECT_EQ(getParamDescription(fr), QStringLiteral("Y pour année, M pour mois, D pour jour"));
}

// The details pane of a function, as its lines would be shown.
QStringList detailLines(const QString& function, const AppLocalizations& l) {
    // The name must be one of the value functions, since the pointer is not tested before use.
    const FunctionDef& def = *getValueFunctionDef(function);
    // All parameters come first, then all samples. A parameter with a description key adds a
    // second line, indented by two spaces, directly below its own: for DATEDIF that happens after
    // "unit (Text)".
    QStringList lines;
    for (const ParamDef& p : def.params) {
        lines << parameterLine(p, l);
        if (p.descKey) lines << QStringLiteral("  ") + getParamDescription(l);
    }
    for (const FunctionSample& s : def.samples) lines << sampleLine(s);
    return lines;
}

TEST(ExpressionCatalogue, ParameterAndSampleLines) {
    const AppLocalizationsEn en;
    const AppLocalizationsFr fr;
    struct Case {
        const char* function;
        // A pointer to the common base lets one table mix languages. The objects it points to must
        // live as long as the table.
        const AppLocalizations* l;
        QStringList lines;
    };
    // Parameter names are never translated, only their types: in French "value_if_true (Any)"
    // becomes "value_if_true (Tout)". A parameter without a name shows its type alone, as ABS and
    // SUM do.
    const Case cases[] = {
        {"ABS", &en, {"Number", "ABS(-12) → 12"}},
        {"INT", &fr, {"Nombre", "INT(10.1) → 10"}},
        {"IF",
         &fr,
         {"condition (Condition)", "value_if_true (Tout)", "value_if_false (Tout)", "IF({Status} = 'ACTIVE', 1, 0)",
          "IF({Amount} > 100, 'High', 'Low')"}},
        {"DATEDIF",
         &en,
         {"start (Date)", "end (Date)", "unit (Text)", "  Y for year, M for month, D for day",
          "DATEDIF({Birth date}, TODAY(), 'Y')", "DATEDIF({Start date}, {End date}, 'D')",
          "DATEDIF({Start date}, {End date}, 'M')"}},
        {"SUM",
         &en,
         {"Collection", "Condition (optional)", "SUM(#{Purchase}.{Amount})",
          "SUM(#{Purchase}.{Amount}, #{Purchase}.{Status} = 'PAID')"}},
        {"COUNT",
         &fr,
         {"Collection", "Condition (optionnel)", "COUNT(#{Purchase}.{Amount})",
          "COUNT(#{Purchase}.{Amount}, #{Purchase}.{Status} = 'PAID')"}},
        {"HASVALUE", &fr, {"Colonne", "HASVALUE({Amount})", "HASVALUE({Birth date})"}},
        {"NOW", &en, {"NOW()"}},
    };
    for (const Case& c : cases) EXPECT_EQ(detailLines(QString::fromLatin1(c.function), *c.l), c.lines) << c.function;

    // Only ABS and INT show a result.
    QStringList withResult;
    // A sample with a result is recognised by the arrow and its surrounding spaces. The names are
    // gathered in map order, so ABS has to come before INT in the expected list.
    for (const auto& [name, def] : valueFunctions())
        for (const FunctionSample& s : def.samples)
            if (sampleLine(s).contains(QStringLiteral(" → "))) withResult << s.expression;
    EXPECT_EQ(withResult, (QStringList{QStringLiteral("ABS(-12)"), QStringLiteral("INT(10.1)")}));

    // A named optional parameter and an empty name.
    EXPECT_EQ(parameterLine(ParamDef{ParamType::Date, QStringLiteral("when"), std::nullopt, true}, fr),
              QStringLiteral("when (Date) (optionnel)"));
    // Without a name the type stands bare, with no parentheses and no leading space. The optional
    // mark, when there is one, comes last, after the type.
    EXPECT_EQ(parameterLine(ParamDef{ParamType::String, QString(), std::nullopt, false}, fr), QStringLiteral("Texte"));
}

TEST(ExpressionCatalogue, OperatorSectionsInBothLanguages) {
    const AppLocalizationsEn en;
    const AppLocalizationsFr fr;
    QStringList shown;
    // Flattens a section into one string: the title in English, a slash, the title in French, a
    // colon, then the operators. The second section becomes "Comparison/Comparaison:= <> > < >=
    // <=".
    for (const OperatorSection& s : operatorSections())
        shown << en.text(s.title) + QLatin1Char('/') + fr.text(s.title) + QLatin1Char(':') + joined(s.operators);
    // The lists are compared position by position, so the order of the sections and of the
    // operators within them is part of what is checked.
    EXPECT_EQ(shown,
              (QStringList{QStringLiteral("Math/Math:+ - * /"), QStringLiteral("Comparison/Comparaison:= <> > < >= <="),
                           QStringLiteral("Logical/Logique:AND OR NOT")}));
    // Each offered operator is one the language knows.
    for (const OperatorSection& s : operatorSections())
        for (const QString& op : s.operators) EXPECT_TRUE(operatorDefs().contains(op)) << op.toStdString();
    EXPECT_EQ(en.exprEditorOperator(), QStringLiteral("Operator"));
    EXPECT_EQ(fr.exprEditorOperator(), QStringLiteral("Opérateur"));
    EXPECT_EQ(en.exprEditorFunction(), QStringLiteral("Function"));
    EXPECT_EQ(fr.exprEditorFunction(), QStringLiteral("Fonction"));
    // Two headings are joined by a slash so that one assertion covers both.
    EXPECT_EQ(fr.exprEditorParameters() + QLatin1Char('/') + fr.exprEditorExamples(),
              QStringLiteral("Paramètres/Exemples"));
    EXPECT_EQ(en.exprEditorParameters() + QLatin1Char('/') + en.exprEditorExamples(),
              QStringLiteral("Parameters/Examples"));
}

TEST(ExpressionCatalogue, WhatAChoiceInserts) {
    struct Case {
        const char* choice;
        // Selects the map given to the call. Aggregates need false here, since the condition map
        // does not contain them.
        bool condition;
        const char* inserted;
    };
    // A function name gets one slot per required parameter, with commas between the slots: three
    // parameters give two commas, "IF(,,)", while one or none gives "ABS()" or "NOW()".
    const Case cases[] = {
        {"IF", true, "IF(,,)"},
        {"DATE", true, "DATE(,,)"},
        {"DATEDIF", false, "DATEDIF(,,)"},
        {"ABS", true, "ABS()"},
        {"NOW", true, "NOW()"},
        {"TRUE", true, "TRUE()"},
        {"FALSE", false, "FALSE()"},
        // The optional condition of an aggregate gets no slot.
        {"SUM", false, "SUM()"},
        {"COUNTDISTINCT", false, "COUNTDISTINCT()"},
        // A sample goes in as it is written.
        {"ABS(-12)", true, "ABS(-12)"},
        {"SUM(#{Purchase}.{Amount}, #{Purchase}.{Status} = 'PAID')", false,
         "SUM(#{Purchase}.{Amount}, #{Purchase}.{Status} = 'PAID')"},
    };
    // A choice is either a function name or a whole sample. "ABS(-12)" is no key of the map, so it
    // must come back unchanged, with no further parentheses.
    for (const Case& c : cases)
        EXPECT_EQ(
            functionChoiceText(QString::fromLatin1(c.choice), c.condition ? conditionFunctions() : valueFunctions()),
            QString::fromLatin1(c.inserted))
            << c.choice;

    // A space on each side keeps the operator apart from its operands. Symbols and words are
    // padded alike; without the spaces AND would run into the neighbouring names.
    EXPECT_EQ(operatorChoiceText(QStringLiteral("<>")), QStringLiteral(" <> "));
    EXPECT_EQ(operatorChoiceText(QStringLiteral("AND")), QStringLiteral(" AND "));
}

}  // namespace
