/*
 * Supplies the build's website and version strings and works out the folders for user data and
 * program files.
 */
#include "core/base/constants.h"

#include "platform/platform.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>


namespace bw {

const QString OFFICIAL_WEBSITE = QStringLiteral(BRUSHWICK_OFFICIAL_WEBSITE);
const QString APP_VERSION = QStringLiteral(BRUSHWICK_VERSION);

QString user_data_dir()
{
    return join_path(QDir::toNativeSeparators(platform::data_root()), APP_ID);
}

QString resource_dir()
{
    if (QCoreApplication::instance())
        return QDir::toNativeSeparators(QCoreApplication::applicationDirPath());
    // Without an application object (early start-up, tools) ask the OS directly.
    const QString exe = platform::own_executable();
    return QDir::toNativeSeparators(QFileInfo(exe).absolutePath());
}

QString join_path(const QString &a, const QString &b)
{
    // An empty first part must not add a separator, which would turn a relative name into a path
    // from the root.
    if (a.isEmpty())
        return b;
    const QChar sep = QDir::separator();
    // Qt paths use '/' on Windows too.
    if (a.endsWith(sep) || a.endsWith(QLatin1Char('/')))
        return a + b;
    return a + sep + b;
}

}  // namespace bw
