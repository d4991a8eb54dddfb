#include "main_window.h"

#include "core/constants.h"

namespace bw {

MainWindow::MainWindow(QWidget *parent) : QMainWindow(parent)
{
    setWindowTitle(APP_NAME);
    resize(1280, 800);
}

}  // namespace bw
