#pragma once

#include <QMainWindow>

class AuthWidget;

// The one top-level window: fixed height, the login form as its content.
class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    explicit MainWindow(QWidget *parent);
    ~MainWindow() override;

private:
    AuthWidget *pauthwidget = nullptr;
};
