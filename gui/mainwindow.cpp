/*
 * Fixes the height at 100, keeps the width at least 250, and makes the login form the content.
 */
#include "mainwindow.h"

#include "authwidget.h"

MainWindow::MainWindow(QWidget *parent)
    : QMainWindow(parent, Qt::Window)
{
    setMinimumWidth(250);
    setMinimumHeight(100);
    setMaximumHeight(100);

    pauthwidget = new AuthWidget(this);
    setCentralWidget(pauthwidget);
}

MainWindow::~MainWindow() = default;
