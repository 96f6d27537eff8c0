/*
 * Checks the message catalogue: the table of rows with their key and two texts, the accessors that
 * fill in parameters, the choice of a language from the preferred locales, and the search for a
 * catalogue through the parents of a QObject. The last test builds a small object tree and
 * installs catalogues on it; the others work on plain values. Expected wordings are written out
 * here, so changing one of them in the table means changing it here too.
 */
#include "l10n/app_localizations.h"
#include "support/test_support.h"

#include <QObject>
#include <QSet>
#include <stdexcept>

namespace catalogue_test {

using namespace gridlark;

TEST(Catalogue, EveryMessageHasItsKeyAndBothTexts) {
    QSet<QString> keys;
    for (const MessageRow& row : messageRows()) {
        // The set holds the keys seen so far, so the second row with the same key is the one
        // reported. Trimming the texts below makes one that holds nothing but blanks count as
        // missing.
        const QString key = QString::fromUtf8(row.key);
        EXPECT_FALSE(keys.contains(key)) << "twice: " << row.key;
        keys.insert(key);
        EXPECT_FALSE(QString::fromUtf8(row.english).trimmed().isEmpty()) << row.key;
        EXPECT_FALSE(QString::fromUtf8(row.french).trimmed().isEmpty()) << row.key;
    }
    // The accessors read the row of their own key, in the right column.
    const AppLocalizationsEn en;
    const AppLocalizationsFr fr;
    // Indexing by MessageId needs the rows to stand in the order of the enum; a row out of place
    // would give another message's text.
    EXPECT_EQ(en.viewNotFound(), QString::fromUtf8(messageRows()[int(MessageId::viewNotFound)].english));
    EXPECT_EQ(fr.viewNotFound(), QStringLiteral("Vue introuvable"));
}

TEST(Catalogue, ParametersAreFilledInOnePass) {
    const AppLocalizationsEn en;
    const AppLocalizationsFr fr;
    EXPECT_EQ(en.totalItems(0), QStringLiteral("0 items"));
    EXPECT_EQ(fr.totalItems(0), QStringLiteral("0 éléments"));
    EXPECT_EQ(en.totalItems(qint64(12345)), QStringLiteral("12345 items"));
    // A value that looks like a placeholder is shown as it is, never filled again.
    EXPECT_EQ(en.recordNotFound(QStringLiteral("%2"), QStringLiteral("k1")),
              QStringLiteral("The record [%2,k1] cannot be found"));
    // The value "%1" goes in as the second parameter. With one arg() call after another, the next
    // value, "B", would land in it, since arg() fills the lowest marker left.
    EXPECT_EQ(fr.referencePairConflict(QStringLiteral("A"), QStringLiteral("%1"), QStringLiteral("B"),
                                       QStringLiteral("b"), QStringLiteral("S")),
              QStringLiteral("Modification bloquée : A « %1 » et B « b » dans « S » ne partageraient plus leur "
                             "parent commun."));
}

TEST(Catalogue, LanguageIsResolvedFromThePreferredLocales) {
    struct Case {
        QStringList preferred;
        QString language;
    };
    // "iw" is read as "he", which has no catalogue, so the search moves on to "fr". An empty list
    // and an empty name both end in English.
    const Case cases[] = {
        {{"de-DE", "fr-FR"}, "fr"},  // the first supported one decides
        {{"es"}, "en"},              // nothing supported: English
        {{"fr-CA"}, "fr"},           // region ignored
        {{"fr_CA"}, "fr"},
        {{"en-US", "fr"}, "en"},
        {{"iw", "fr"}, "fr"},  // a withdrawn code is read as its replacement
        {{"FR"}, "fr"},
        {{}, "en"},
        {{""}, "en"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(resolveLanguage(c.preferred), c.language) << c.preferred.join(',').toStdString();
        // The lookup throws for an unsupported language, so whatever resolveLanguage returns must
        // have a catalogue.
        EXPECT_EQ(lookupAppLocalizations(resolveLanguage(c.preferred))->localeName(), c.language);
    }
}

TEST(Catalogue, LanguageCodesAndLookup) {
    // The code is cut at the first separator of either kind, put in lower case, and replaced if
    // withdrawn: "in_ID" gives "in", then "id". Support plays no part here, so "de" and "zh" come
    // back too.
    const std::pair<QString, QString> codes[] = {
        {"fr_FR", "fr"}, {"en-US", "en"}, {"zh-Hant_TW", "zh"},  {"de", "de"},
        {"iw", "he"},    {"in_ID", "id"}, {"fr_FR.UTF-8", "fr"}, {"C", "c"},
    };
    for (const auto& [name, code] : codes) EXPECT_EQ(languageCodeOf(name), code) << name.toStdString();

    EXPECT_TRUE(isSupported(QStringLiteral("fr-BE")));
    EXPECT_FALSE(isSupported(QStringLiteral("de")));
    EXPECT_EQ(lookupAppLocalizations(QStringLiteral("fr_CA"))->totalItems(2), QStringLiteral("2 éléments"));
    try {
        lookupAppLocalizations(QStringLiteral("de_DE"));
        FAIL() << "an unsupported language must be refused";
    } catch (const std::invalid_argument& e) {
        EXPECT_TRUE(QString::fromUtf8(e.what()).startsWith(
            QStringLiteral("AppLocalizations.delegate failed to load unsupported locale \"de_DE\"")));
    }
}

TEST(Catalogue, ObjectsFindTheCatalogueOfTheirWindow) {
    // Parents are declared before their children: locals are destroyed in reverse order, so each
    // child leaves its parent before the parent could delete an object that lives on the stack.
    QObject window;
    QObject panel(&window);
    QObject field(&panel);
    QObject elsewhere;
    EXPECT_EQ(AppLocalizations::of(&field), nullptr);

    AppLocalizations::install(&window, std::make_shared<AppLocalizationsFr>());
    ASSERT_NE(AppLocalizations::of(&field), nullptr);
    EXPECT_EQ(AppLocalizations::of(&field)->localeName(), QStringLiteral("fr"));
    EXPECT_EQ(AppLocalizations::of(&elsewhere), nullptr);

    // A nearer scope wins; installing again replaces.
    AppLocalizations::install(&panel, std::make_shared<AppLocalizationsEn>());
    EXPECT_EQ(AppLocalizations::of(&field)->localeName(), QStringLiteral("en"));
    EXPECT_EQ(AppLocalizations::of(&window)->localeName(), QStringLiteral("fr"));
    AppLocalizations::install(&window, std::make_shared<AppLocalizationsEn>());
    EXPECT_EQ(AppLocalizations::of(&window)->localeName(), QStringLiteral("en"));
    AppLocalizations::install(&window, nullptr);
    EXPECT_EQ(AppLocalizations::of(&window), nullptr);
}

}  // namespace catalogue_test
