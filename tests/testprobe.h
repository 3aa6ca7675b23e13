#pragma once

#include "client.h"

// The tests' one way into the private parts of Client and AuthWidget; the
// program itself never uses it.
struct TestProbe
{
    static QString &server(Client &c) { return c.server; }
    static const QString &login(const Client &c) { return c.login; }
    static const QString &password(const Client &c) { return c.password; }
    static QByteArray &sendBuffer(Client &c) { return c.sendBuffer; }
    static QByteArray &recvBuffer(Client &c) { return c.recvBuffer; }
    static int &fd(Client &c) { return c.fd; }
    static QTimer &timer(Client &c) { return c.timer; }
    static Client::State &state(Client &c) { return c.state; }
    static in_addr &myAddr(Client &c) { return c.my_addr; }
    static int framesInHandling(const Client &c) { return c.framesInHandling; }

    static void checkRead(Client &c) { c.checkRead(); }
    static void checkWrite(Client &c) { c.checkWrite(); }
    static void handlePackets(Client &c) { c.handlePackets(); }
    static void handleMessage(Client &c, message msg) { c.handleMessage(msg); }
    static void sendMessage(Client &c, unsigned char type, const char *data) { c.sendMessage(type, data); }
    static void doDisconnect(Client &c, const QString &msg) { c.doDisconnect(msg); }

    // A template so that the connection tests need not link the widgets.
    template <typename Form>
    static Client *client(Form &form) { return form.client; }
};
