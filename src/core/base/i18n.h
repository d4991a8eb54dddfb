#pragma once

#include <QHash>
#include <QList>
#include <QString>
#include <QVariant>
#include <QVariantList>

#include <type_traits>
#include <utility>

namespace bw {

inline const QString LANG_EN = QStringLiteral("en");
inline const QString LANG_ZH = QStringLiteral("zh");

struct LanguageOption {
    QString code;
    QString label;  // the language's own name, as the language menu shows it
};

// Supported languages in menu order; the first is the default.
extern const QList<LanguageOption> SUPPORTED;

// Name of the file in user_data_dir() that holds the language choice.
inline const QString SETTINGS_FILE = QStringLiteral("settings.json");

// Looks `key` up in the current language (falling back to English, then to the
// key itself) and fills {0}, {1}, ... and {0:.2f} from `args`. A text that
// cannot be filled (missing argument, non-number for a number format, stray
// brace) comes back unfilled. Safe to call from any thread.
QString tr(const QString &key, const QVariantList &args = {});

namespace detail {

template <typename T>
QVariant to_tr_arg(T &&value)
{
    using D = std::decay_t<T>;
    if constexpr (std::is_same_v<D, bool>)
        return QVariant(value);
    else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>)
        return QVariant(qlonglong(value));
    else if constexpr (std::is_integral_v<D>)
        return QVariant(qulonglong(value));
    else if constexpr (std::is_floating_point_v<D>)
        return QVariant(double(value));
    else if constexpr (std::is_same_v<D, QVariant>)
        return std::forward<T>(value);
    else if constexpr (std::is_convertible_v<T, QString>)
        return QVariant(QString(std::forward<T>(value)));
    else
        return QVariant::fromValue(std::forward<T>(value));
}

// Text of `key` in `current`; an absent or empty text falls back to English, then
// to the key itself.
QString lookup(const QHash<QString, QString> &current, const QString &key);

template <typename T>
inline constexpr bool is_variant_list_v = std::is_same_v<std::decay_t<T>, QVariantList>;

}  // namespace detail

// Convenience form: bw::tr("stat_photos", n), bw::tr("prog_sort", i, n, speed).
// A single QVariantList argument goes to the overload above.
template <typename A, typename... Rest,
          typename = std::enable_if_t<!(sizeof...(Rest) == 0 && detail::is_variant_list_v<A>)>>
QString tr(const QString &key, A &&first, Rest &&...rest)
{
    return tr(key, QVariantList{detail::to_tr_arg(std::forward<A>(first)),
                                detail::to_tr_arg(std::forward<Rest>(rest))...});
}

// Fills placeholders of `text` as tr does; returns `text` unchanged when it cannot.
QString fill_placeholders(const QString &text, const QVariantList &args);

// The current language code ("en" or "zh"). Atomic: read by worker threads while
// the GUI thread may switch it.
QString get_language();
inline QString current_language() { return get_language(); }

// Reads settings.json from user_data_dir(), makes the stored language current and
// returns it; `fallback` when no language is stored (a first start) or the
// file is unreadable or malformed. Never writes.
QString load_saved(const QString &fallback = LANG_EN);

// The supported language for a system's language name: "zh" for any Chinese
// ("zh_CN.UTF-8", "zh-TW", "zh"), else "en".
QString language_of_locale(const QString &name);
// The language the system asks for (platform::ui_language), as above.
QString system_language();

// Makes `code` current and stores it in settings.json (written atomically; a
// failed write is ignored). Unknown codes are ignored entirely.
void set_language(const QString &code);

// The catalog of one language (empty for an unknown code), for checks and tools.
const QHash<QString, QString> &catalog(const QString &code);

}  // namespace bw
