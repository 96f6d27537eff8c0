/*
 * Keeps the message table and finds the catalogue that applies to an object. The message list is
 * included once for the rows and once for compile-time checks on the placeholders of both
 * languages. install() hangs a catalogue on a window as a named child object, and of() climbs the
 * parents until it meets one, so widgets inside the window need no pointer to it. The language
 * functions reduce a locale name to its code before comparing.
 */
#include "l10n/app_localizations.h"

#include <QObject>
#include <stdexcept>

namespace gridlark {

namespace {
// The rows come from the same list as MessageId, in the same order, so an id's number is its row;
// text() depends on this.
constexpr MessageRow kRows[] = {
#define GRIDLARK_MSG(key, english, french) {#key, english, french},
#include "l10n/app_messages.inc"
#undef GRIDLARK_MSG
};

// Both texts of a message take the same arguments.
#define GRIDLARK_MSG(key, english, french)                                                                     \
    static_assert(l10n_detail::placeholderCount(english) == l10n_detail::placeholderCount(french),             \
                  "English and French texts of " #key " use different placeholders");                          \
    static_assert(l10n_detail::placeholdersContiguous(english) && l10n_detail::placeholdersContiguous(french), \
                  "placeholders of " #key " must run from %1 without a gap");
#include "l10n/app_messages.inc"
#undef GRIDLARK_MSG

// Holds a window's catalogue as a child of the window, found again by its name.
const char* const kScopeName = "gridlark-app-localizations";
class LocalizationScope : public QObject {
public:
    LocalizationScope(QObject* parent, std::shared_ptr<const AppLocalizations> l)
        : QObject(parent), localizations(std::move(l)) {
        setObjectName(QLatin1String(kScopeName));
    }
    std::shared_ptr<const AppLocalizations> localizations;
};

LocalizationScope* scopeOn(const QObject* object) {
    for (QObject* child : object->children()) {
        // The class has no Q_OBJECT macro, so qobject_cast cannot recognise it; the name alone
        // justifies the static_cast, and no other child may carry it.
        if (child->objectName() == QLatin1String(kScopeName)) return static_cast<LocalizationScope*>(child);
    }
    return nullptr;
}
}  // namespace

std::span<const MessageRow> messageRows() { return kRows; }

QString AppLocalizations::text(MessageId id) const {
    const MessageRow& row = kRows[static_cast<int>(id)];
    return QString::fromUtf8(column() == 0 ? row.english : row.french);
}

const AppLocalizations* AppLocalizations::of(const QObject* context) {
    for (const QObject* o = context; o; o = o->parent()) {
        // The scope keeps its share of the catalogue: a later install() on that window may destroy
        // it, so look it up again rather than keep the pointer.
        if (LocalizationScope* scope = scopeOn(o)) return scope->localizations.get();
    }
    return nullptr;
}

void AppLocalizations::install(QObject* scope, std::shared_ptr<const AppLocalizations> localizations) {
    // The old holder goes first, or scopeOn() would go on finding it before the new one; a null
    // catalogue just removes it.
    delete scopeOn(scope);
    if (localizations) new LocalizationScope(scope, std::move(localizations));
}

QStringList supportedLanguages() { return {QStringLiteral("en"), QStringLiteral("fr")}; }

QString languageCodeOf(const QString& localeName) {
    qsizetype end = localeName.size();
    // The earliest separator wins: "zh-Hant_TW" has "-" at 2 and "_" at 7, so the code is "zh".
    for (QChar stop : {u'-', u'_', u'.', u'@'}) {
        const qsizetype at = localeName.indexOf(stop);
        if (at >= 0 && at < end) end = at;
    }
    const QString code = localeName.left(end).toLower();
    // Language codes that were withdrawn and replaced.
    static const QList<QPair<QString, QString>> replaced = {
        {QStringLiteral("iw"), QStringLiteral("he")}, {QStringLiteral("in"), QStringLiteral("id")},
        {QStringLiteral("ji"), QStringLiteral("yi")}, {QStringLiteral("jw"), QStringLiteral("jv")},
        {QStringLiteral("mo"), QStringLiteral("ro")}, {QStringLiteral("sh"), QStringLiteral("sr")},
    };
    for (const auto& [old, current] : replaced) {
        if (code == old) return current;
    }
    return code;
}

bool isSupported(const QString& localeName) { return supportedLanguages().contains(languageCodeOf(localeName)); }

std::unique_ptr<AppLocalizations> lookupAppLocalizations(const QString& localeName) {
    const QString code = languageCodeOf(localeName);
    if (code == QLatin1String("en")) return std::make_unique<AppLocalizationsEn>();
    if (code == QLatin1String("fr")) return std::make_unique<AppLocalizationsFr>();
    throw std::invalid_argument((QStringLiteral("AppLocalizations.delegate failed to load unsupported locale \"") +
                                 localeName + QStringLiteral("\". Only the languages en and fr are supported."))
                                    .toStdString());
}

QString resolveLanguage(const QStringList& preferredLocales) {
    // "de_DE" followed by "fr_CA" gives "fr": the first is passed over because the catalogue has
    // no German.
    for (const QString& locale : preferredLocales) {
        if (isSupported(locale)) return languageCodeOf(locale);
    }
    return supportedLanguages().constFirst();
}

}  // namespace gridlark
