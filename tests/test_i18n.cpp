/*
 * Checks the language layer from its text catalogs to the stored choice: that both catalogs agree,
 * how placeholders are filled, how the language is picked at start, and how it is saved. The
 * current language is shared by the whole process and the settings path follows APPDATA, so each
 * test starts by pointing APPDATA at a new folder and reloading the language. Tests with a
 * matching _data function run once for each row of its table. The last test switches languages
 * while a second thread looks texts up.
 */
#include "core/base/constants.h"
#include "core/base/i18n.h"
#include "core/base/settings.h"

#include <sys/stat.h>

#include <QAtomicInt>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <cstddef>

using namespace bw;

namespace {

// These two markers travel in the same table column as real file contents and tell the test to
// create no file, or a folder in its place.
const QString NO_FILE = QStringLiteral("<no file>");
const QString DIRECTORY = QStringLiteral("<directory>");

// An unreadable file gives the same empty result as an empty one, so callers compare against
// content that is not empty.
QByteArray read_all(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    return f.readAll();
}

// Collects a set, so a translation may reorder or repeat placeholders. The number format is part
// of each entry: {0} and {0:.2f} count as different.
QSet<QString> placeholders(const QString &text)
{
    // Matches {0} or {12}, optionally with a fixed number of decimals as in {0:.2f}. Static, so
    // the pattern is built once.
    static const QRegularExpression re(QStringLiteral("\\{\\d+(:\\.\\d+f)?\\}"));
    QSet<QString> out;
    for (auto it = re.globalMatch(text); it.hasNext();)
        out.insert(it.next().captured());
    return out;
}

}  // namespace

class TestI18n : public QObject {
    Q_OBJECT

    QTemporaryDir *appdata = nullptr;
    QByteArray saved_appdata;

    // Worked out on every call, because tests change APPDATA along the way.
    QString settings_file() const { return join_path(user_data_dir(), SETTINGS_FILE); }

    // A failed check in here leaves only this helper. The calling test is marked as failed but
    // runs on.
    void write_settings(const QByteArray &content)
    {
        QVERIFY(QDir().mkpath(user_data_dir()));
        QFile f(settings_file());
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(f.write(content), content.size());
    }

private slots:
    // Every test gets a fresh per-user folder and starts in English.
    void init()
    {
        saved_appdata = qgetenv("APPDATA");
        appdata = new QTemporaryDir();
        QVERIFY(appdata->isValid());
        qputenv("APPDATA", QFile::encodeName(appdata->path()));
        // The language left by the previous test is still in memory. Loading from the empty folder
        // resets it to English.
        QCOMPARE(load_saved(), LANG_EN);
    }

    void cleanup()
    {
        // The variable is put back before load_saved below, so that the reload no longer looks
        // into the deleted folder.
        qputenv("APPDATA", saved_appdata);
        delete appdata;
        appdata = nullptr;
        load_saved();
    }

    void supported_languages()
    {
        QCOMPARE(SUPPORTED.size(), 2);
        QCOMPARE(SUPPORTED.at(0).code, LANG_EN);
        QCOMPARE(SUPPORTED.at(0).label, QStringLiteral("English"));
        QCOMPARE(SUPPORTED.at(1).code, LANG_ZH);
        QCOMPARE(SUPPORTED.at(1).label, QStringLiteral("中文"));
        QCOMPARE(get_language(), LANG_EN);
        QCOMPARE(current_language(), get_language());
    }

    // A key missing on one side would show English (or a bare key) to a Chinese
    // user; a placeholder lost in translation would drop a number from a message.
    void catalogs_match()
    {
        const QHash<QString, QString> &en = catalog(LANG_EN);
        const QHash<QString, QString> &zh = catalog(LANG_ZH);
        QVERIFY(!en.isEmpty());
        // Equal sizes are not enough: {a, b} and {a, c} both hold two keys. The loops below
        // therefore look up each key in both directions and name the one that is missing.
        QCOMPARE(zh.size(), en.size());
        // An unsupported language gives an empty catalog, not the English one.
        QVERIFY(catalog(QStringLiteral("fr")).isEmpty());
        for (auto it = en.cbegin(); it != en.cend(); ++it)
            QVERIFY2(zh.contains(it.key()), qPrintable(QStringLiteral("no Chinese text for ") + it.key()));
        for (auto it = zh.cbegin(); it != zh.cend(); ++it)
            QVERIFY2(en.contains(it.key()), qPrintable(QStringLiteral("no English text for ") + it.key()));
        for (auto it = en.cbegin(); it != en.cend(); ++it) {
            // value() returns a temporary, and binding it to a const reference keeps it alive to
            // the end of the loop body.
            const QString &zh_text = zh.value(it.key());
            QVERIFY2(!it.value().isEmpty() && !zh_text.isEmpty(), qPrintable(it.key()));
            QCOMPARE(placeholders(zh_text), placeholders(it.value()));
            // Only placeholders may hold braces, or filling would fail at run time.
            const QVariantList ten = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
            for (const QString &text : {it.value(), zh_text}) {
                // Ten arguments cover positions 0 to 9. A text that cannot be filled comes back
                // unchanged, so any brace left over reveals a malformed placeholder or a higher
                // position.
                const QString filled = fill_placeholders(text, ten);
                QVERIFY2(!filled.contains(QLatin1Char('{')) && !filled.contains(QLatin1Char('}')),
                         qPrintable(it.key()));
            }
        }
    }

    void catalog_texts_that_matter()
    {
        const QHash<QString, QString> &en = catalog(LANG_EN);
        const QHash<QString, QString> &zh = catalog(LANG_ZH);
        // This entry reads the same in both languages.
        QCOMPARE(en.value(QStringLiteral("help_language")), zh.value(QStringLiteral("help_language")));
        // QString::count counts overlapping matches: two runs of exactly three spaces give 2,
        // while two runs of four would give 4.
        QCOMPARE(en.value(QStringLiteral("tip_first_run")).count(QStringLiteral("   ")), 2);
        QCOMPARE(zh.value(QStringLiteral("tip_first_run")).count(QStringLiteral("   ")), 2);
        for (const QString &lang : {LANG_EN, LANG_ZH}) {
            const QString about = catalog(lang).value(QStringLiteral("about_text"));
            // The name and version must already be in the catalog text, since it is read here
            // without any filling.
            QVERIFY(about.contains(APP_NAME));
            QVERIFY(about.contains(APP_VERSION));
            QVERIFY(about.contains(QStringLiteral("MIT License")));
        }
    }

    void tr_fill_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QVariantList>("args");
        QTest::addColumn<QString>("expected");

        // The raw catalog texts, which are also the expected result wherever filling is refused.
        const QString sort_raw = QStringLiteral("Sorting {0}/{1} · {2} pics/s");
        const QString conf_raw = QStringLiteral("Confidence {0:.2f}");
        QTest::newRow("no args keeps placeholders") << LANG_EN << "prog_sort" << QVariantList{} << sort_raw;
        // Filling is all or nothing: with one argument for three positions the result is the raw
        // text, not "Sorting 5/{1}".
        QTest::newRow("too few args unfilled") << LANG_EN << "prog_sort" << QVariantList{5} << sort_raw;
        QTest::newRow("all args") << LANG_EN << "prog_sort" << QVariantList{5, 100, QStringLiteral("3.2")}
                                  << QStringLiteral("Sorting 5/100 · 3.2 pics/s");
        QTest::newRow("extra args ignored") << LANG_EN << "stat_photos" << QVariantList{3, 4}
                                            << QStringLiteral("3 photos");
        // Numbers are written without thousands separators, whatever the locale.
        QTest::newRow("no digit grouping") << LANG_EN << "stat_photos" << QVariantList{1234567}
                                           << QStringLiteral("1234567 photos");
        QTest::newRow("double as text") << LANG_EN << "stat_backend" << QVariantList{3.25}
                                        << QStringLiteral("Engine: 3.25");
        QTest::newRow("line breaks") << LANG_EN << "arch_confirm_copy" << QVariantList{2, QStringLiteral("D:\\x")}
                                     << QStringLiteral("Copy 2 photos to:\nD:\\x");
        // Inserted text is not scanned again, so the braces of the argument come out literally and
        // are not taken for position 1.
        QTest::newRow("argument with braces is not refilled")
            << LANG_EN << "log_fail" << QVariantList{QStringLiteral("{1}}")} << QStringLiteral("Failed: {1}}");
        QTest::newRow("two decimals") << LANG_EN << "rev_conf" << QVariantList{0.5} << QStringLiteral("Confidence 0.50");
        // A whole number is accepted where the text asks for decimals.
        QTest::newRow("two decimals of an int") << LANG_EN << "rev_conf" << QVariantList{1}
                                                << QStringLiteral("Confidence 1.00");
        QTest::newRow("rounds up to 1.00") << LANG_EN << "rev_conf" << QVariantList{0.999}
                                           << QStringLiteral("Confidence 1.00");
        // 0.125 is exact in binary: half to even, as in the original number formatting.
        QTest::newRow("exact half") << LANG_EN << "rev_conf" << QVariantList{0.125}
                                    << QStringLiteral("Confidence 0.12");
        // 0.875 is exact as a float, so widening adds no error. It is a tie between 0.87 and 0.88,
        // and the even last digit wins.
        QTest::newRow("widened float") << LANG_EN << "rev_conf" << QVariantList{double(0.875f)}
                                       << QStringLiteral("Confidence 0.88");
        // Text is not converted to a number, even when it looks like one, so the whole message
        // stays unfilled.
        QTest::newRow("number format of text unfilled") << LANG_EN << "rev_conf" << QVariantList{QStringLiteral("0.5")}
                                                        << conf_raw;
        // A key found in no catalog is returned as it is, and arguments make no difference to
        // that.
        QTest::newRow("unknown key") << LANG_EN << "no_such_key" << QVariantList{} << QStringLiteral("no_such_key");
        QTest::newRow("unknown key with args") << LANG_ZH << "no_such_key" << QVariantList{1}
                                               << QStringLiteral("no_such_key");
        QTest::newRow("chinese") << LANG_ZH << "stat_photos" << QVariantList{12} << QStringLiteral("共 12 张");
        QTest::newRow("chinese number format") << LANG_ZH << "rev_conf" << QVariantList{0.5}
                                               << QStringLiteral("置信度 0.50");
        QTest::newRow("chinese without args") << LANG_ZH << "tab_vehicle" << QVariantList{}
                                              << QStringLiteral("交通工具");
    }

    void tr_fill()
    {
        QFETCH(QString, language);
        QFETCH(QString, key);
        QFETCH(QVariantList, args);
        QFETCH(QString, expected);
        // This also writes the settings file, which lands in the temporary folder.
        set_language(language);
        QCOMPARE(get_language(), language);
        // The bw:: prefix is needed: inside a QObject class a plain tr would find QObject::tr.
        QCOMPARE(bw::tr(key, args), expected);
    }

    void variadic_form_packs_arguments()
    {
        // Mixed types on purpose: an unsigned size, a long and a character array must all be
        // packed into the argument list.
        const std::size_t done = 5;
        const long total = 100;
        QCOMPARE(bw::tr(QStringLiteral("prog_sort"), done, total, "3.2"),
                 QStringLiteral("Sorting 5/100 · 3.2 pics/s"));
        QCOMPARE(bw::tr(QStringLiteral("rev_conf"), 0.5f), QStringLiteral("Confidence 0.50"));
        QCOMPARE(bw::tr(QStringLiteral("stat_photos"), -3), QStringLiteral("-3 photos"));
        // A ready-made list is used as the arguments themselves, not wrapped as a single argument,
        // so {0} becomes 7.
        const QVariantList list = {7};
        QCOMPARE(bw::tr(QStringLiteral("stat_photos"), list), QStringLiteral("7 photos"));
        QCOMPARE(bw::tr(QStringLiteral("stat_photos")), QStringLiteral("{0} photos"));
    }

    // The test fills each text with the arguments "a" and "b". One flaw leaves the whole text
    // untouched, including placeholders that are valid on their own.
    void fill_rejects_malformed_text_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        const QString same;  // empty: expect the text back unchanged
        // Positions choose the argument, not the order of appearance: {1} gives b and {0} gives a.
        QTest::newRow("reordered") << "{1} then {0}" << "b then a";
        QTest::newRow("repeated") << "{0}{0}" << "aa";
        QTest::newRow("stray open") << "a { b {0}" << same;
        QTest::newRow("stray close") << "{0} }" << same;
        QTest::newRow("unterminated") << "{0" << same;
        QTest::newRow("empty field") << "{}" << same;
        QTest::newRow("named field") << "{name}" << same;
        QTest::newRow("space in field") << "{ 0}" << same;
        // Doubled braces are not an escape here. They count as malformed, so they do not turn into
        // {0}.
        QTest::newRow("escaped braces") << "{{0}}" << same;
        QTest::newRow("other format") << "{0:d}" << same;
        QTest::newRow("format without f") << "{0:.2}" << same;
        // Position 7 has no argument, and because of it {0} is not filled either.
        QTest::newRow("position beyond args") << "{0} {7}" << same;
        // The number is too large for a 64-bit integer. It has to be refused and must not wrap
        // round to a valid position.
        QTest::newRow("huge position") << "{99999999999999999999}" << same;
    }

    void fill_rejects_malformed_text()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        const QVariantList args = {QStringLiteral("a"), QStringLiteral("b")};
        // An empty expectation stands for the unchanged text, so no row can ask for an empty
        // result.
        QCOMPARE(fill_placeholders(text, args), expected.isEmpty() ? text : expected);
    }

    void empty_or_missing_text_falls_back_to_english()
    {
        // A catalog with one empty and one present text. An empty text is treated like a missing
        // one: btn_start and btn_browse both come from English, and btn_undo keeps its own.
        const QHash<QString, QString> partial = {
            {QStringLiteral("btn_start"), QString()},
            {QStringLiteral("btn_undo"), QStringLiteral("撤销")},
        };
        QCOMPARE(detail::lookup(partial, QStringLiteral("btn_start")), QStringLiteral("Start Sorting"));
        QCOMPARE(detail::lookup(partial, QStringLiteral("btn_browse")), QStringLiteral("Browse"));
        QCOMPARE(detail::lookup(partial, QStringLiteral("btn_undo")), QStringLiteral("撤销"));
        // When English lacks the key too, the key itself is the last resort.
        QCOMPARE(detail::lookup(partial, QStringLiteral("nope")), QStringLiteral("nope"));
    }

    void first_start_follows_the_system_data()
    {
        QTest::addColumn<QByteArray>("lc_all");
        QTest::addColumn<QByteArray>("lc_messages");
        QTest::addColumn<QByteArray>("lang");
        QTest::addColumn<QByteArray>("settings");
        QTest::addColumn<QString>("expected");
        // An empty value means that the variable is removed from the environment, not set to an
        // empty text.
        const QByteArray none;
        QTest::newRow("Chinese system") << none << none << QByteArray("zh_CN.UTF-8") << NO_FILE.toUtf8() << LANG_ZH;
        // There is one Chinese catalog, so any region shown here leads to it.
        QTest::newRow("Taiwan") << none << none << QByteArray("zh_TW.UTF-8") << NO_FILE.toUtf8() << LANG_ZH;
        QTest::newRow("English system") << none << none << QByteArray("en_GB.UTF-8") << NO_FILE.toUtf8() << LANG_EN;
        QTest::newRow("C locale") << none << none << QByteArray("C.UTF-8") << NO_FILE.toUtf8() << LANG_EN;
        QTest::newRow("nothing set") << none << none << none << NO_FILE.toUtf8() << LANG_EN;
        // The next two rows fix the order of the variables: LC_ALL and LC_MESSAGES each override
        // LANG when they are set.
        QTest::newRow("LC_ALL over LANG") << QByteArray("zh_CN.UTF-8") << none << QByteArray("en_US.UTF-8")
                                          << NO_FILE.toUtf8() << LANG_ZH;
        QTest::newRow("LC_MESSAGES over LANG") << none << QByteArray("en_US.UTF-8") << QByteArray("zh_CN.UTF-8")
                                               << NO_FILE.toUtf8() << LANG_EN;
        // A valid file that lacks the language member counts as no choice, so the system language
        // applies.
        QTest::newRow("settings without a language")
            << none << none << QByteArray("zh_CN.UTF-8") << QByteArray(R"({"bursts": true})") << LANG_ZH;
        QTest::newRow("the user's choice wins")
            << none << none << QByteArray("zh_CN.UTF-8") << QByteArray(R"({"language": "en"})") << LANG_EN;
    }

    // With no choice stored, the language is the system's; a choice wins.
    void first_start_follows_the_system()
    {
#ifdef _WIN32
        QSKIP("Windows asks GetUserDefaultUILanguage, not the environment (checked under Wine)");
#else
        QFETCH(QByteArray, lc_all);
        QFETCH(QByteArray, lc_messages);
        QFETCH(QByteArray, lang);
        QFETCH(QByteArray, settings);
        QFETCH(QString, expected);
        // The names and the values below are paired by index and must stay in the same order.
        const char *names[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
        const QByteArray values[] = {lc_all, lc_messages, lang};
        QByteArray saved[3];
        for (int i = 0; i < 3; ++i) {
            saved[i] = qgetenv(names[i]);
            if (values[i].isEmpty())
                qunsetenv(names[i]);
            else
                qputenv(names[i], values[i]);
        }
        if (settings != NO_FILE.toUtf8())
            write_settings(settings);
        // The system language is only the fallback passed in; a stored choice replaces it. The
        // result is kept in a variable because the environment is restored before any comparison:
        // a failing one leaves the function at once, and the changed locale would leak into later
        // tests.
        const QString got = load_saved(system_language());
        for (int i = 0; i < 3; ++i) {
            if (saved[i].isEmpty())
                qunsetenv(names[i]);
            else
                qputenv(names[i], saved[i]);
        }
        QCOMPARE(got, expected);
        // The loaded language must also become the current one, not merely be returned.
        QCOMPARE(get_language(), expected);
        // Following the system stores nothing: a later change of it is followed too.
        if (settings == NO_FILE.toUtf8())
            QVERIFY(!QFile::exists(settings_file()));
#endif
    }

    void load_saved_cases_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("expected");
        QTest::newRow("no file") << NO_FILE.toUtf8() << LANG_EN;
        // A folder at that path cannot be read as a file, and loading must fall back to English.
        QTest::newRow("settings.json is a folder") << DIRECTORY.toUtf8() << LANG_EN;
        QTest::newRow("empty file") << QByteArray() << LANG_EN;
        // The length is given because the data starts with a zero byte, where a plain C string
        // would end. It is 3 escaped bytes plus the 7 letters of "garbage".
        QTest::newRow("garbage") << QByteArray("\x00\xff\x13garbage", 10) << LANG_EN;
        QTest::newRow("chinese") << QByteArray(R"({"language": "zh"})") << LANG_ZH;
        QTest::newRow("english") << QByteArray(R"({"language": "en"})") << LANG_EN;
        // A UTF-8 byte order mark in front of the JSON is tolerated.
        QTest::newRow("bom then chinese") << QByteArray("\xEF\xBB\xBF{\"language\": \"zh\"}") << LANG_ZH;
        QTest::newRow("pretty printed with other members")
            << QByteArray("{\n  \"theme\": [1, 2],\n  \"language\": \"zh\"\n}\n") << LANG_ZH;
        QTest::newRow("other code") << QByteArray(R"({"language": "fr"})") << LANG_EN;
        // Codes are compared exactly, so "ZH" is not "zh".
        QTest::newRow("upper case code") << QByteArray(R"({"language": "ZH"})") << LANG_EN;
        QTest::newRow("number") << QByteArray(R"({"language": 1})") << LANG_EN;
        QTest::newRow("object") << QByteArray(R"({"language": {"code": "zh"}})") << LANG_EN;
        QTest::newRow("other member name") << QByteArray(R"({"lang": "zh"})") << LANG_EN;
        QTest::newRow("array") << QByteArray(R"(["zh"])") << LANG_EN;
        QTest::newRow("bare string") << QByteArray(R"("zh")") << LANG_EN;
        // The whole file has to be valid JSON. A readable language member does not help when
        // something follows the closing brace.
        QTest::newRow("trailing garbage") << QByteArray(R"({"language": "zh"} x)") << LANG_EN;
        QTest::newRow("truncated") << QByteArray(R"({"language": "zh")") << LANG_EN;
        // The byte C3 opens a two-byte sequence and 28 cannot continue it. The flaw sits in
        // another member, yet the whole file is rejected.
        QTest::newRow("invalid utf-8 elsewhere") << QByteArray("{\"language\": \"zh\", \"x\": \"\xC3\x28\"}")
                                                 << LANG_EN;
    }

    void load_saved_cases()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, expected);
        // Start from the other language so that a no-op would show.
        set_language(expected == LANG_EN ? LANG_ZH : LANG_EN);
        // The switch above has just written a settings file. It is removed so that the row alone
        // decides what is on disk.
        QFile::remove(settings_file());
        if (content == DIRECTORY.toUtf8())
            QVERIFY(QDir().mkpath(settings_file()));
        else if (content != NO_FILE.toUtf8())
            write_settings(content);

        QCOMPARE(bw::load_saved(), expected);
        QCOMPARE(get_language(), expected);
        // Loading only reads: it must not create the file with a default.
        if (content == NO_FILE.toUtf8())
            QVERIFY(!QFile::exists(settings_file()));
    }

    void set_language_writes_exact_file()
    {
        // The data folder does not exist yet: it is created with its parents.
        const QString nested = join_path(appdata->path(), QStringLiteral("a/b"));
        // The path is looked up again on each call, so the new location counts from here on.
        qputenv("APPDATA", QFile::encodeName(nested));
        QVERIFY(!QFile::exists(settings_file()));

        set_language(LANG_ZH);
        QCOMPARE(get_language(), LANG_ZH);
        // The comparison is byte for byte: a space after the colon and no line break at the end.
        QCOMPARE(read_all(settings_file()), QByteArray(R"({"language": "zh"})"));
        QCOMPARE(bw::tr(QStringLiteral("btn_start")), QStringLiteral("开始分拣"));

        set_language(LANG_EN);
        QCOMPARE(read_all(settings_file()), QByteArray(R"({"language": "en"})"));
        // Reads the choice back from disk, which closes the round trip.
        QCOMPARE(bw::load_saved(), LANG_EN);
        // No temporary file is left beside it.
        QCOMPARE(QDir(user_data_dir()).entryList(QDir::Files), QStringList{SETTINGS_FILE});
    }

    // Other remembered choices live beside the language and must survive a switch.
    void set_language_keeps_other_members()
    {
        write_settings(R"({"language": "en", "window": {"w": 800}})");
        set_language(LANG_ZH);
        // Only the language value changes. The top level is written with spaces after colons and
        // commas, while nested values come out compact: {"w": 800} turns into {"w":800}.
        QCOMPARE(read_all(settings_file()), QByteArray(R"({"language": "zh", "window": {"w":800}})"));
        QCOMPARE(bw::load_saved(), LANG_ZH);
    }

    // A FIFO would block the read for ever; an oversized file is not ours.
    void settings_read_only_small_regular_files()
    {
        QVERIFY(QDir().mkpath(user_data_dir()));
        // Nothing ever writes to this pipe, so a plain open for reading would hang the test.
        QVERIFY(mkfifo(QFile::encodeName(settings_file()).constData(), 0600) == 0);
        QCOMPARE(bw::load_saved(), LANG_EN);
        // The pipe has to go before write_settings opens the same path, or that open would wait
        // for a reader.
        QFile::remove(settings_file());

        // The padding alone is as long as the limit, so the surrounding JSON pushes the file over
        // it. The content is otherwise valid and says "zh", so an English result can only come
        // from the size check.
        QByteArray big = QByteArray(R"({"language": "zh", "pad": ")") + QByteArray(int(bw::SETTINGS_MAX_BYTES), 'x');
        big.append(R"("})");
        write_settings(big);
        QCOMPARE(bw::load_saved(), LANG_EN);
    }

    void set_language_ignores_unknown_codes_data()
    {
        QTest::addColumn<QString>("code");
        QTest::newRow("fr") << "fr";
        QTest::newRow("empty") << "";
        QTest::newRow("upper case") << "ZH";
        QTest::newRow("label instead of code") << "中文";
    }

    void set_language_ignores_unknown_codes()
    {
        QFETCH(QString, code);
        set_language(LANG_ZH);
        // The placeholder text is not valid settings, so any rewrite by the next call would
        // replace it and be noticed.
        write_settings("keep me");
        set_language(code);
        QCOMPARE(get_language(), LANG_ZH);
        QCOMPARE(read_all(settings_file()), QByteArray("keep me"));
    }

    // Failing to store the choice must neither crash nor cancel the switch.
    void set_language_survives_unwritable_place_data()
    {
        // Selects one of two obstacles: APPDATA names a plain file, so no folder can be made below
        // it, or a folder occupies the place of the settings file.
        QTest::addColumn<bool>("appdata_is_file");
        QTest::newRow("data folder cannot be created") << true;
        QTest::newRow("settings.json is a folder") << false;
    }

    void set_language_survives_unwritable_place()
    {
        QFETCH(bool, appdata_is_file);
        if (appdata_is_file) {
            const QString blocker = join_path(appdata->path(), QStringLiteral("blocker"));
            QFile f(blocker);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.close();
            qputenv("APPDATA", QFile::encodeName(blocker));
        } else {
            QVERIFY(QDir().mkpath(settings_file()));
        }
        set_language(LANG_ZH);
        // The switch takes effect in memory even though nothing could be stored.
        QCOMPARE(get_language(), LANG_ZH);
        QCOMPARE(bw::tr(QStringLiteral("dlg_hint")), QStringLiteral("提示"));
        // With no readable file, loading returns to English, so the choice lasted only as long as
        // it was held in memory.
        QCOMPARE(bw::load_saved(), LANG_EN);
    }

    // A worker looking texts up while the GUI thread switches must always get a
    // whole text of one language.
    void lookup_while_switching()
    {
        // The expected texts are built by plain replacement, so they do not depend on the filling
        // code under test.
        const QString en = catalog(LANG_EN).value(QStringLiteral("log_fail")).replace(QStringLiteral("{0}"), "x");
        const QString zh = catalog(LANG_ZH).value(QStringLiteral("log_fail")).replace(QStringLiteral("{0}"), "x");
        QAtomicInt stop{0};
        QAtomicInt bad{0};
        // The lambda uses the local variables by reference, so the thread has to be joined before
        // this function ends.
        QThread *reader = QThread::create([&] {
            while (!stop.loadAcquire()) {
                const QString s = bw::tr(QStringLiteral("log_fail"), QStringLiteral("x"));
                // The result is noted in a flag, because a failing check macro would only return
                // from the lambda and not from the test.
                if (s != en && s != zh)
                    bad.storeRelease(1);
            }
        });
        reader->start();
        // Switch in memory only; the file writes are covered above.
        qputenv("APPDATA", QFile::encodeName(join_path(appdata->path(), QStringLiteral("blocker"))));
        // With a plain file where the data folder should be, each attempt to store the choice
        // fails and only the memory changes.
        QFile f(join_path(appdata->path(), QStringLiteral("blocker")));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.close();
        // Even rounds switch to Chinese and odd ones to English, so each call really changes the
        // language.
        for (int i = 0; i < 2000; ++i)
            set_language(i % 2 ? LANG_EN : LANG_ZH);
        // Must come before the wait, which has no time limit: the reader loops until it sees this.
        stop.storeRelease(1);
        QVERIFY(reader->wait());
        // QThread::create hands the thread object to the caller, who has to delete it once it has
        // finished.
        delete reader;
        QCOMPARE(bad.loadAcquire(), 0);
    }
};

QTEST_GUILESS_MAIN(TestI18n)
#include "test_i18n.moc"
