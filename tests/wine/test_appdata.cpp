// Linked into every test program of the Windows build. Wine gives a program
// the prefix's own %APPDATA% whatever the Unix side set, so the test's own
// folder arrives as BRUSHWICK_TEST_APPDATA (see cmake/wine-run.sh.in).
#include <QByteArray>
#include <QtGlobal>

namespace {

void take_test_appdata()
{
    const QByteArray dir = qgetenv("BRUSHWICK_TEST_APPDATA");
    if (!dir.isEmpty())
        qputenv("APPDATA", dir);
}

}  // namespace

Q_CONSTRUCTOR_FUNCTION(take_test_appdata)
