#include "core/base/constants.h"
#include "core/base/i18n.h"
#include "platform/platform.h"
#include "ui/main_window.h"
#include "ui/theme.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QTimer>
#include <QFile>
#include <QFileInfo>
#include <QIcon>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>
#include <QTime>

#include <cstdio>

namespace {

// Appends "HH:mm:ss<TAB>stage" to startup_debug.log beside the executable. The
// log is a diagnostic convenience: every failure is ignored.
void log_stage(const char *stage)
{
    // The resource directory is the executable's own folder.
    QFile file(bw::join_path(bw::resource_dir(), QStringLiteral("startup_debug.log")));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text))
        return;
    const QString line = QTime::currentTime().toString(QStringLiteral("HH:mm:ss")) + QLatin1Char('\t')
                         + QLatin1String(stage) + QLatin1Char('\n');
    file.write(line.toUtf8());
}

// Qt's own texts (standard buttons, file dialogs) in the chosen language: from
// the system's Qt translations, or the "translations" folder that windeployqt
// puts beside the executable.
void install_qt_translations(QApplication &app)
{
    if (bw::get_language() != bw::LANG_ZH)
        return;
    const QLocale locale(QLocale::Chinese, QLocale::China);
    const QStringList folders = {bw::join_path(bw::resource_dir(), QStringLiteral("translations")),
                                 QLibraryInfo::path(QLibraryInfo::TranslationsPath)};
    for (const QString &folder : folders) {
        auto *translator = new QTranslator(&app);
        if (translator->load(locale, QStringLiteral("qtbase"), QStringLiteral("_"), folder)) {
            QApplication::installTranslator(translator);
            return;
        }
        delete translator;
    }
}

// With BRUSHWICK_STARTUP_PROBE set, the first paint of the window prints the
// milliseconds since main() began and ends the program: bench/startup_bench
// times launches with it, so the figure covers the dynamic loader as well.
class StartupProbe : public QObject {
public:
    explicit StartupProbe(const QElapsedTimer &since_main) : m_since_main(since_main) {}

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint && !m_reported) {
            m_reported = true;
            std::printf("shown %.1f\n", double(m_since_main.nsecsElapsed()) / 1e6);
            std::fflush(stdout);
            QTimer::singleShot(0, qApp, &QCoreApplication::quit);
        }
        return QObject::eventFilter(watched, event);
    }

private:
    const QElapsedTimer &m_since_main;
    bool m_reported = false;
};

}  // namespace

int main(int argc, char *argv[])
{
    QElapsedTimer since_main;
    since_main.start();
#if defined(Q_OS_UNIX) && !defined(Q_OS_MACOS)
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")
        && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        std::fprintf(stderr,
                     "brushwick: no display found; run it under xvfb-run (xvfb-run -a %s) "
                     "or use brushwick-cli.\n",
                     argv[0]);
        return 1;
    }
#endif
    // Before any text is looked up, so every text of this run is in one language.
    // Until the user chooses, the system's language.
    bw::load_saved(bw::system_language());

    log_stage("main-enter");
    QApplication app(argc, argv);
    QApplication::setApplicationName(bw::APP_NAME);
    log_stage("qapp-created");

    bw::platform::set_process_identity(bw::APP_ID);
    install_qt_translations(app);

    const QString icon_path = bw::resource_path(QStringLiteral("app.ico"));
    if (QFileInfo::exists(icon_path))
        QApplication::setWindowIcon(QIcon(icon_path));

    bw::apply_theme(app);
    log_stage("theme-applied");

    log_stage("importing-mainwindow");
    log_stage("mainwindow-imported");

    bw::MainWindow window;
    log_stage("mainwindow-created");

    StartupProbe probe(since_main);
    if (qEnvironmentVariableIsSet("BRUSHWICK_STARTUP_PROBE"))
        window.installEventFilter(&probe);
    window.show();
    log_stage("mainwindow-shown");

    window.load_startup_paths(QApplication::arguments().mid(1));
    QTimer::singleShot(0, &window, &bw::MainWindow::show_cache_notices);
    QTimer::singleShot(0, &window, &bw::MainWindow::check_unfinished_runs);

    // Runs still going after their window closed belong to the application, whose
    // destruction at the end of main waits for them.
    return app.exec();
}
