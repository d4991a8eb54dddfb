/*
 * Checks that user_data_dir() follows APPDATA, with the home folder as fall-back outside Windows,
 * and that join_path() puts one separator between its parts.
 */
#include "core/base/constants.h"

#include <QDir>
#include <QTest>

using namespace bw;

class TestConstants : public QObject {
    Q_OBJECT
private slots:
    void user_data_dir_follows_appdata()
    {
        const QByteArray saved = qgetenv("APPDATA");
        qputenv("APPDATA", "/tmp/some where");
        QCOMPARE(user_data_dir(), QDir::toNativeSeparators(QStringLiteral("/tmp/some where/OlvenarBrushwick")));
        qunsetenv("APPDATA");
#ifndef _WIN32
        // Windows asks the system for the Roaming folder instead (test_windows).
        QCOMPARE(user_data_dir(), join_path(QDir::toNativeSeparators(QDir::homePath()), APP_ID));
#endif
        qputenv("APPDATA", saved);
    }

    void join_path_uses_one_separator()
    {
        const QString sep = QDir::separator();
        QCOMPARE(join_path(QStringLiteral("a"), QStringLiteral("b")), QStringLiteral("a") + sep + QStringLiteral("b"));
        // A first part that already ends in the separator gets no second one.
        QCOMPARE(join_path(QStringLiteral("a") + sep, QStringLiteral("b")), QStringLiteral("a") + sep + QStringLiteral("b"));
        // An empty first part adds no separator, so the name stays relative.
        QCOMPARE(join_path(QString(), QStringLiteral("b")), QStringLiteral("b"));
    }
};

QTEST_GUILESS_MAIN(TestConstants)
#include "test_constants.moc"
