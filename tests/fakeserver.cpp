/*
 * Plays the authentication server for tests: listens on port 4096 at a given address, accepts one
 * client at a time, and lets a test send whole frames, partial bytes, an urgent byte or an
 * abortive reset. What the client sends collects in one buffer per connection, read without
 * waiting, and eof records that the client closed or the socket failed. loginAnswer builds the
 * response a correct client must send for a challenge, so a test can compare it with the received
 * bytes.
 */
#include "fakeserver.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QTest>

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

FakeServer::FakeServer(const char *address)
{
    // Turns any failure into listenError text and leaves listener at -1, so accept then returns
    // false.
    const auto fail = [&](int error) {
        const QString where = QStringLiteral("Cannot listen on %1:4096: ").arg(QLatin1String(address));
        listenError = error == EADDRINUSE
            ? where + QStringLiteral("another program holds the port; stop it and run the tests again")
            : where + QString::fromLocal8Bit(std::strerror(error));
        if (listener >= 0)
            ::close(listener);
        listener = -1;
    };

    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    if (listener < 0) {
        fail(errno);
        return;
    }
    // SO_REUSEADDR lets a new run bind the port while connections of an earlier one still linger.
    const int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);

    sockaddr_in sa {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(4096);
    // Only a dotted IPv4 address parses; anything else is reported as EINVAL.
    if (::inet_pton(AF_INET, address, &sa.sin_addr) != 1) {
        fail(EINVAL);
        return;
    }
    if (::bind(listener, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0
        || ::listen(listener, 16) < 0)
        fail(errno);
}

void FakeServer::verifyCanListen(const char *address)
{
    // The probe's destructor frees the port again when this returns.
    const FakeServer probe(address);
    QVERIFY2(probe.isListening(), qPrintable(probe.error()));
}

FakeServer::~FakeServer()
{
    close();
    if (listener >= 0)
        ::close(listener);
}

bool FakeServer::accept(int timeoutMs)
{
    // Any earlier peer is dropped first, and eof and the buffer are reset so they speak of the new
    // connection only.
    close();
    if (listener < 0)
        return false;
    pollfd p {listener, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0)
        return false;
    peer = ::accept(listener, nullptr, nullptr);
    eof = false;
    in.clear();
    return peer >= 0;
}

QString FakeServer::peerAddress() const
{
    sockaddr_in sa {};
    socklen_t len = sizeof sa;
    if (peer < 0 || ::getpeername(peer, reinterpret_cast<sockaddr *>(&sa), &len) < 0)
        return QString();
    return QString::fromLatin1(::inet_ntoa(sa.sin_addr));
}

bool FakeServer::send(const QByteArray &bytes)
{
    qsizetype done = 0;
    // send may take fewer bytes than asked, so this loops; EINTR retries, while any other error or
    // a closed peer gives false.
    while (peer >= 0 && done < bytes.size()) {
        const ssize_t n = ::send(peer, bytes.constData() + done, size_t(bytes.size() - done), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += n;
    }
    return peer >= 0;
}

bool FakeServer::sendFrame(unsigned char type, const QByteArray &payload)
{
    return send(frame(type, payload));
}

bool FakeServer::sendOob(char byte)
{
    // Urgent data, which the client's select() sees as an exceptional condition.
    return peer >= 0 && ::send(peer, &byte, 1, MSG_OOB | MSG_NOSIGNAL) == 1;
}

qsizetype FakeServer::sendSome(const char *data, qsizetype size)
{
    if (peer < 0)
        return -1;
    // Never waits: returns 0 when the send queue is full, so a test can fill the client's receive
    // window.
    const ssize_t n = ::send(peer, data, size_t(size), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
    return n;
}

qsizetype FakeServer::unsentBytes() const
{
    int n = 0;
    // SIOCOUTQ gives the bytes still in this socket's send queue; 0 with no peer or when the call
    // fails.
    return peer >= 0 && ::ioctl(peer, SIOCOUTQ, &n) == 0 ? n : 0;
}

void FakeServer::drain()
{
    char buffer[4096];
    // Takes what is there without waiting; a return of 0 or a hard error marks eof, after which
    // nothing more is read.
    while (peer >= 0 && !eof) {
        const ssize_t n = ::recv(peer, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0)
            in.append(buffer, n);
        else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            eof = true;
        else
            break;
    }
}

QByteArray FakeServer::received()
{
    drain();
    return in;
}

bool FakeServer::waitForReceived(qsizetype n, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (received().size() < n) {
        if (deadline.hasExpired())
            return false;
        // qWait runs the event loop, so the client's timer ticks and can answer while this waits.
        QTest::qWait(5);
    }
    return true;
}

bool FakeServer::peerClosed()
{
    drain();
    return eof;
}

void FakeServer::close()
{
    if (peer >= 0)
        ::close(peer);
    peer = -1;
}

void FakeServer::reset()
{
    if (peer < 0)
        return;
    // A zero linger time makes close() reset the connection instead of ending it in order, so the
    // client's read fails instead of returning 0.
    const linger abortive {1, 0};
    ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    close();
}

// The header is the type byte and then the payload length big-endian: for type 2 with 3 bytes of
// payload it is 02 00 00 00 03.
QByteArray FakeServer::frame(unsigned char type, const QByteArray &payload)
{
    const auto n = quint32(payload.size());
    QByteArray bytes;
    bytes.append(char(type));
    bytes.append(char(n >> 24));
    bytes.append(char(n >> 16));
    bytes.append(char(n >> 8));
    bytes.append(char(n));
    return bytes + payload;
}

QByteArray FakeServer::loginAnswer(const QByteArray &login, const QByteArray &address,
                                   const QByteArray &challenge, const QByteArray &password)
{
    const QByteArray challengeText(challenge.constData()); // up to the first NUL
    // The same digest the client computes: MD5 over the challenge text, the password and the
    // address, sent as lower-case hex after the login and the address.
    const QByteArray digest = QCryptographicHash::hash(challengeText + password + address,
                                                       QCryptographicHash::Md5);
    return login + ' ' + address + ' ' + digest.toHex();
}
