#pragma once

#include "core/export/exporters.h"
#include "core/media/scanner.h"

#include <QList>
#include <QString>

namespace bw::test {

// ../shared beside the project, or an empty string when it is absent.
QString shared_dir();
// Folder of the ONNX models that the build generates for tests.
QString test_models_dir();
// Folder that holds brushwick and brushwick-cli.
QString bin_dir();
// Writes `bytes` to `path`, creating missing folders; aborts the test program
// when that fails. Returns the path with native separators.
QString write_file(const QString &path, const QByteArray &bytes);
// Removes a folder and everything below it, names that Qt cannot list included
// (QTemporaryDir leaves those behind).
void remove_tree(const QString &dir);

// Registers (once per process) an export format of the tests' own, "lines":
// one line per photo, "file category", in a file "lines.txt"; it has a menu
// entry "exp_lines". Returns its id.
QString register_lines_exporter();

// The records as the task of a sort session, each with its category as its
// result, exported through the session as the window and the command line do.
// Throws ExportError.
QString export_through_session(const QList<PhotoRecord> &records, const ExportRequest &request);

// The package details every Camtrap DP test package carries.
ExportOptionValues complete_package_details();

// Calls remove_tree when it goes out of scope.
class TreeRemover {
public:
    explicit TreeRemover(const QString &dir) : m_dir(dir) {}
    ~TreeRemover() { remove_tree(m_dir); }
    TreeRemover(const TreeRemover &) = delete;
    TreeRemover &operator=(const TreeRemover &) = delete;

private:
    QString m_dir;
};

}  // namespace bw::test

// Skips the current test function when the shared photos are not available.
#define BW_REQUIRE_SHARED()                                                        \
    do {                                                                           \
        if (bw::test::shared_dir().isEmpty())                                      \
            QSKIP("../shared is absent");                                          \
    } while (false)
