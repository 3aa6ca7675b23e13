#pragma once

#include "protocol.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>

#include <netinet/in.h>

// The one connection to the authentication server: opens it, polls it from a
// 10 ms timer, runs the login handshake and reports through three signals.
class Client : public QObject
{
    Q_OBJECT

public:
    enum State {
        Disconnected = 0,
        Connected = 1,
        WaitingDigest = 2,
        WaitingResponse = 3,
    };

    Client();
    ~Client() override;

    void doLogin(QString login, QString password);
    void doLogout();

signals:
    void signalMessage(QString msg);
    void signalConnected(QString msg);
    void signalDisconnected(QString msg);

public slots:
    void slotTimerTick();

private:
    friend struct TestProbe;

    void setPassword(QString password);
    void setLogin(QString login);
    void doDisconnect(QString msg);
    void checkRead();
    void checkWrite();
    void handlePackets();
    void handleMessage(message msg);
    void sendMessage(unsigned char type, const char *data);
    void doConnect();

    QString server;
    QString login;
    QString password;
    QByteArray sendBuffer;
    QByteArray recvBuffer;
    int fd = -1;
    QTimer timer;
    State state = Disconnected;
    in_addr my_addr {};
    int framesInHandling = 0;
};

// Writes the 16 bytes of buf as 32 lower-case hex digits and a NUL into res.
void tohex(unsigned char *buf, char *res);
