#include "core/constants.h"
#include "ui/main_window.h"

#include <QApplication>

#include <cstdio>

int main(int argc, char *argv[])
{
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
    QApplication app(argc, argv);
    QApplication::setApplicationName(bw::APP_NAME);
    bw::MainWindow window;
    window.show();
    return app.exec();
}
