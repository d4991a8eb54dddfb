#include "test_support.h"

#include <QDir>
#include <QFileInfo>

namespace bw::test {

QString shared_dir()
{
    const QString dir = QStringLiteral(BRUSHWICK_SHARED_DIR);
    return QFileInfo(dir + QStringLiteral("/data")).isDir() ? QDir(dir).absolutePath() : QString();
}

QString test_models_dir() { return QStringLiteral(BRUSHWICK_TEST_MODELS_DIR); }

QString bin_dir() { return QStringLiteral(BRUSHWICK_BIN_DIR); }

}  // namespace bw::test
