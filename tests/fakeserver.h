#pragma once

#include <QByteArray>
#include <QString>

// A stand-in authentication server on a loopback address, port 4096, driven
// synchronously by the test: it accepts one client at a time and sends and
// receives raw bytes, so a test can say exactly what goes on the wire.
class FakeServer
{
public:
    explicit FakeServer(const char *address);
    ~FakeServer();
    FakeServer(const FakeServer &) = delete;
    FakeServer &operator=(const FakeServer &) = delete;

    bool isListening() const { return listener >= 0; }
    // Why it is not listening, naming the address and port; empty while it is.
    QString error() const { return listenError; }
    // For a suite's initTestCase(): fails once, saying why, when the port is
    // taken, rather than in every test that needs it.
    static void verifyCanListen(const char *address);

    // Takes the next connection from the backlog, closing the previous one.
    bool accept(int timeoutMs = 5000);
    bool hasPeer() const { return peer >= 0; }
    // The address the client is seen from, dotted decimal.
    QString peerAddress() const;

    bool send(const QByteArray &bytes);
    bool sendFrame(unsigned char type, const QByteArray &payload);
    bool sendOob(char byte);
    // Sends what fits without waiting: the count sent, 0 while the kernel's
    // queue is full, -1 once the connection has failed.
    qsizetype sendSome(const char *data, qsizetype size);
    // Bytes sent but not yet taken by the client.
    qsizetype unsentBytes() const;

    // Everything the client has written so far (reads what has arrived).
    QByteArray received();
    // Waits until at least n bytes have come in, running the event loop.
    bool waitForReceived(qsizetype n, int timeoutMs = 5000);
    // True once the client has closed its end (the stream has ended).
    bool peerClosed();

    void close();  // an orderly end of the stream
    void reset();  // an abortive close: the client's next use sees a reset

    static QByteArray frame(unsigned char type, const QByteArray &payload);
    // The login answer the server checks a client's against: the login, the
    // address the server sees the client by, and the MD5 (Qt's own, apart
    // from the client's) of the challenge up to its first NUL, the password
    // and that address, in lower-case hex.
    static QByteArray loginAnswer(const QByteArray &login, const QByteArray &address,
                                  const QByteArray &challenge, const QByteArray &password);

private:
    void drain();

    int listener = -1;
    int peer = -1;
    bool eof = false;
    QByteArray in;
    QString listenError;
};
