#include "mainwindow.h"

#include <QApplication>

int main(int argc, char **argv)
{
    QApplication a(argc, argv);
    a.setObjectName(QStringLiteral("Velmorin"));

    // Never deleted: the window, its form and the form's Client live as long
    // as the process. Qt quits once the last window has closed.
    auto *window = new MainWindow(nullptr);
    window->show();

    const int res = a.exec();
    return res;
}
