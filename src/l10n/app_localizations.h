#pragma once
// The message catalogue: every visible text in English and French, from one table
// (l10n/app_messages.inc). AppLocalizationsEn and AppLocalizationsFr read its two columns.
#include <QString>
#include <QStringList>
#include <QStringView>
#include <memory>
#include <span>
#include <type_traits>

class QObject;

namespace gridlark {

namespace l10n_detail {
// Highest placeholder number (%1..%9) of a message text.
constexpr int placeholderCount(const char* text) {
    int highest = 0;
    for (; *text; ++text) {
        if (text[0] == '%' && text[1] >= '1' && text[1] <= '9' && text[1] - '0' > highest) highest = text[1] - '0';
    }
    return highest;
}
// True when every placeholder from %1 to the highest one appears in the text.
constexpr bool placeholdersContiguous(const char* text) {
    const int highest = placeholderCount(text);
    for (int n = 1; n <= highest; ++n) {
        bool found = false;
        for (const char* p = text; *p && !found; ++p) found = p[0] == '%' && p[1] == '0' + n;
        if (!found) return false;
    }
    return true;
}
inline QString toText(const QString& s) { return s; }
inline QString toText(QStringView s) { return s.toString(); }
template <typename T>
requires std::is_integral_v<T> &&(!std::is_same_v<T, bool>)&&(!std::is_same_v<T, char>)QString toText(T n) {
    return QString::number(n);
}
}  // namespace l10n_detail

enum class MessageId {
#define GRIDLARK_MSG(key, english, french) key,
#include "l10n/app_messages.inc"
#undef GRIDLARK_MSG
};

struct MessageRow {
    const char* key;
    const char* english;  // UTF-8
    const char* french;   // UTF-8
};

// The whole table, in MessageId order.
std::span<const MessageRow> messageRows();

class AppLocalizations {
public:
    virtual ~AppLocalizations() = default;
    // "en" or "fr".
    virtual QString localeName() const = 0;

    // The message's text in this language, placeholders left as they are.
    QString text(MessageId id) const;

    // The message with its placeholders filled in one pass (an argument's own "%1" stays as it is).
    template <typename... Args>
    QString format(MessageId id, const Args&... args) const {
        if constexpr (sizeof...(Args) == 0) {
            return text(id);
        } else {
            return text(id).arg(l10n_detail::toText(args)...);
        }
    }

#define GRIDLARK_MSG(key, english, french)                                       \
    template <typename... Args>                                                  \
    QString key(const Args&... args) const {                                     \
        static_assert(sizeof...(Args) == l10n_detail::placeholderCount(english), \
                      "wrong number of arguments for message " #key);            \
        return format(MessageId::key, args...);                                  \
    }
#include "l10n/app_messages.inc"
#undef GRIDLARK_MSG

    // The catalogue installed on the window that holds this object (walking up the parents),
    // or nullptr when none is above it.
    static const AppLocalizations* of(const QObject* context);
    // Makes the catalogue the one of everything below the scope object (a window); replaces any.
    static void install(QObject* scope, std::shared_ptr<const AppLocalizations> localizations);

protected:
    // 0 reads the English column, 1 the French one.
    virtual int column() const = 0;
};

class AppLocalizationsEn : public AppLocalizations {
public:
    QString localeName() const override { return QStringLiteral("en"); }

protected:
    int column() const override { return 0; }
};

class AppLocalizationsFr : public AppLocalizations {
public:
    QString localeName() const override { return QStringLiteral("fr"); }

protected:
    int column() const override { return 1; }
};

// The supported languages, in order: the first is the fallback.
QStringList supportedLanguages();

// The language code of a locale name ("fr_CA", "fr-CA", "zh-Hant_TW", "iw"): the part before any
// "-", "_", "." or "@", lower case, deprecated codes replaced by their current ones.
QString languageCodeOf(const QString& localeName);

// True when the locale's language is one of the catalogue's.
bool isSupported(const QString& localeName);

// The catalogue of the locale's language; throws std::invalid_argument for any other language.
std::unique_ptr<AppLocalizations> lookupAppLocalizations(const QString& localeName);

// The window's language from the system's preferred locales, most preferred first: the first
// whose language the catalogue has, else the first supported language (English).
QString resolveLanguage(const QStringList& preferredLocales);

}  // namespace gridlark
