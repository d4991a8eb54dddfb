// Time from launching the window program to its first paint, side by side with
// the same launch while OpenCV's image codecs are preloaded (what linking them
// used to cost before main), alternating so both see the same machine load.
//
//   startup_bench [--repeat N] [--program PATH]
//
// Run it under a display (xvfb-run -a) or with QT_QPA_PLATFORM=offscreen. Each
// launch gets a fresh home folder, so the settings and cache are created as on a
// first start; BRUSHWICK_MODELS_DIR is passed through, so the model list is read
// as the user would see it.

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

namespace {

struct Launch {
    double total_ms = 0.0;  // launch to first paint, as seen from outside
    double main_ms = 0.0;   // main() to first paint, as the program reports it
};

std::optional<Launch> launch(const QString &program, const QString &preload)
{
    QTemporaryDir home;
    if (!home.isValid())
        return std::nullopt;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("BRUSHWICK_STARTUP_PROBE"), QStringLiteral("1"));
    if (!preload.isEmpty())
        env.insert(QStringLiteral("LD_PRELOAD"), preload);
    QProcess process;
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::SeparateChannels);
    QElapsedTimer clock;
    clock.start();
    process.start(program, {});
    Launch result;
    QByteArray out;
    while (process.waitForReadyRead(10000)) {
        out += process.readAllStandardOutput();
        if (out.contains('\n')) {
            result.total_ms = double(clock.nsecsElapsed()) / 1e6;
            break;
        }
    }
    process.waitForFinished(10000);
    const QList<QByteArray> words = out.trimmed().split(' ');
    if (words.size() != 2 || words[0] != "shown") {
        std::fprintf(stderr, "startup_bench: no first paint reported: %s\n%s\n", out.constData(),
                     process.readAllStandardError().constData());
        return std::nullopt;
    }
    result.main_ms = words[1].toDouble();
    return result;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

// The codecs library the program no longer links, found beside OpenCV's core.
QString codecs_library()
{
    for (const char *dir : {"/usr/lib/x86_64-linux-gnu", "/usr/lib/aarch64-linux-gnu", "/usr/lib"}) {
        const QStringList found =
            QDir(QString::fromLatin1(dir)).entryList({QStringLiteral("libopencv_imgcodecs.so.*")}, QDir::Files);
        if (!found.isEmpty())
            return QDir(QString::fromLatin1(dir)).filePath(found.first());
    }
    return {};
}

}  // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addOption({QStringLiteral("repeat"), QStringLiteral("Launches per variant (default 9)."),
                      QStringLiteral("N"), QStringLiteral("9")});
    parser.addOption({QStringLiteral("program"), QStringLiteral("The window program (default: beside this one)."),
                      QStringLiteral("PATH")});
    parser.process(app);
    const int repeat = std::max(1, parser.value(QStringLiteral("repeat")).toInt());
    QString program = parser.value(QStringLiteral("program"));
    if (program.isEmpty())
        program = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("brushwick"));
    if (!QFileInfo(program).isExecutable()) {
        std::fprintf(stderr, "startup_bench: %s is not a program\n", qPrintable(program));
        return 2;
    }
    const QString codecs = codecs_library();

    struct Variant {
        const char *name;
        QString preload;
        std::vector<double> total, before_main, main;
    };
    std::vector<Variant> variants = {{"as built", {}, {}, {}, {}}};
    if (!codecs.isEmpty())
        variants.push_back({"+ OpenCV codecs", codecs, {}, {}, {}});

    launch(program, {});  // the first launch warms the file cache for all
    for (int i = 0; i < repeat; ++i) {
        for (Variant &v : variants) {
            const std::optional<Launch> l = launch(program, v.preload);
            if (!l)
                return 1;
            v.total.push_back(l->total_ms);
            v.before_main.push_back(l->total_ms - l->main_ms);
            v.main.push_back(l->main_ms);
        }
    }
    std::printf("%-18s %16s %16s %16s  (median of %d launches)\n", "variant", "launch→paint ms",
                "before main ms", "main→paint ms", repeat);
    for (const Variant &v : variants) {
        std::printf("%-18s %16.1f %16.1f %16.1f\n", v.name, median(v.total), median(v.before_main),
                    median(v.main));
    }
    return 0;
}
