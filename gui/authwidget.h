/*
 * Declares the login form; its slots take the two button clicks and the Client's three signals.
 */
#pragma once

#include <QString>
#include <QWidget>

class Client;
class QLineEdit;
class QPushButton;

// The login form: two fields, Connect and Disconnect, and the one Client.
class AuthWidget : public QWidget
{
    Q_OBJECT

public:
    explicit AuthWidget(QWidget *parent);
    ~AuthWidget() override;

public slots:
    void slotConnect();
    void slotDisconnect();
    void slotConnected(QString msg);
    void slotDisconnected(QString msg);
    void slotMessage(QString msg);

private:
    friend struct TestProbe;

    // Children of the form, set once by its constructor, so Qt deletes them with it.
    QLineEdit *plineeditLogin = nullptr;
    QLineEdit *plineeditPassword = nullptr;
    QPushButton *ppushbuttonConnect = nullptr;
    QPushButton *ppushbuttonDisconnect = nullptr;
    Client *client = nullptr;
};
