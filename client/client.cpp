#include "client.h"

#include "rus_conv.h"

#include <QStringDecoder>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <arpa/inet.h>
#include <md5.h>
#include <netdb.h>
#include <strings.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr quint16 kServerPort = 4096;
constexpr int kPollIntervalMs = 10;
constexpr qsizetype kHeaderSize = 5;
constexpr quint32 kMaxPayload = 100000;
// One largest frame: with this much buffered a complete frame is always
// waiting, so reading more would only let a flooding server grow our memory.
constexpr qsizetype kRecvBufferBound = kHeaderSize + kMaxPayload;
// Every frame in handling may hold a modal box open on the stack.
constexpr int kMaxFramesInHandling = 8;
constexpr qsizetype kReadChunk = 1024;

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

QString exceptionalConditionText(int fd)
{
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error != 0)
        return systemError(error);
    return QStringLiteral("Exceptional condition on socket");
}

enum class Direction { Read, Write };

struct Readiness
{
    bool ready = false;        // for the direction asked about
    bool exceptional = false;  // e.g. out-of-band data pending
};

// Asks select() without waiting; nothing holds when it finds nothing or fails.
Readiness pollSocket(int fd, Direction direction)
{
    timeval timeout {0, 0};
    fd_set ready;
    fd_set exceptional;
    FD_ZERO(&ready);
    FD_SET(fd, &ready);
    FD_ZERO(&exceptional);
    FD_SET(fd, &exceptional);
    fd_set *readSet = direction == Direction::Read ? &ready : nullptr;
    fd_set *writeSet = direction == Direction::Write ? &ready : nullptr;
    if (::select(fd + 1, readSet, writeSet, &exceptional, &timeout) <= 0)
        return {};
    return {FD_ISSET(fd, &ready) != 0, FD_ISSET(fd, &exceptional) != 0};
}

// Server texts arrive in Windows-1251; rus_conv turns them into KOI8-R in
// place, and KOI8-R is then what they are decoded from.
QString serverText(char *text)
{
    rus_conv("wk", text);
    QStringDecoder koi8r("KOI8-R");
    return koi8r(QByteArrayView(text));
}

} // namespace

Client::Client()
    : server(QStringLiteral(AUTH_SERVER_HOST))
{
}

Client::~Client() = default;

void Client::doLogin(QString login, QString password)
{
    setLogin(login);
    setPassword(password);
    doConnect();
}

void Client::doLogout()
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
    recvBuffer.clear();
    sendBuffer.clear();
    state = Disconnected;
}

void Client::slotTimerTick()
{
    checkRead();
    checkWrite();
    handlePackets();
}

void Client::setPassword(QString password)
{
    this->password = password;
}

void Client::setLogin(QString login)
{
    this->login = login;
}

void Client::doDisconnect(QString msg)
{
    doLogout();
    // Last, so that the slot and every tick nested in its box find the
    // connection already torn down.
    emit signalDisconnected(msg);
}

void Client::checkRead()
{
    if (fd < 0 || recvBuffer.size() >= kRecvBufferBound)
        return;

    const Readiness poll = pollSocket(fd, Direction::Read);
    if (poll.ready) {
        char buffer[kReadChunk];
        const ssize_t readed = ::read(fd, buffer, sizeof buffer);
        if (readed < 0) {
            doDisconnect(systemError(errno));
            return;
        }
        if (readed == 0) {
            doDisconnect(QStringLiteral("Connection closed by server"));
            return;
        }
        recvBuffer.append(buffer, readed);
    }
    if (poll.exceptional)
        doDisconnect(exceptionalConditionText(fd));
}

void Client::checkWrite()
{
    if (fd < 0 || sendBuffer.isEmpty())
        return;

    const Readiness poll = pollSocket(fd, Direction::Write);
    if (poll.ready) {
        // No SIGPIPE from a peer that has gone, and no waiting on one that
        // stops reading: what does not fit now stays queued.
        const ssize_t wrote = ::send(fd, sendBuffer.constData(), size_t(sendBuffer.size()),
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
        if (wrote <= 0) {
            doDisconnect(systemError(errno));
            return;
        }
        sendBuffer.remove(0, wrote);
    }
    if (poll.exceptional)
        doDisconnect(exceptionalConditionText(fd));
}

void Client::handlePackets()
{
    if (framesInHandling >= kMaxFramesInHandling || recvBuffer.size() < kHeaderSize)
        return;

    const auto *bytes = reinterpret_cast<const unsigned char *>(recvBuffer.constData());
    const quint32 n = quint32(bytes[1]) << 24 | quint32(bytes[2]) << 16
                      | quint32(bytes[3]) << 8 | quint32(bytes[4]);
    if (n > kMaxPayload) {
        doDisconnect(QStringLiteral("Message size overflow"));
        return;
    }
    if (recvBuffer.size() < kHeaderSize + qsizetype(n))
        return;

    // The frame leaves the buffer before it is handled: a tick nested in the
    // handler's box takes the next frame, never this one again.
    QByteArray payload(recvBuffer.constData() + kHeaderSize, qsizetype(n));
    const message msg {bytes[0], n, reinterpret_cast<unsigned char *>(payload.data())};
    recvBuffer.remove(0, kHeaderSize + qsizetype(n));

    ++framesInHandling;
    handleMessage(msg);
    --framesInHandling;
}

void Client::handleMessage(message msg)
{
    char *text = reinterpret_cast<char *>(msg.data);
    const QString wrongType = QStringLiteral("Wrong message type");

    if (state == Connected && msg.type != MsgMessage) {
        emit signalMessage(wrongType);
        return;
    }

    switch (msg.type) {
    case MsgDigest: {
        if (state != WaitingDigest) {
            emit signalMessage(wrongType);
            return;
        }
        state = WaitingResponse;

        const QByteArray ipaddr(::inet_ntoa(my_addr));
        const QByteArray secret = password.toLatin1();
        MD5_CTX context;
        MD5Init(&context);
        MD5Update(&context, msg.data, std::strlen(text));
        MD5Update(&context, reinterpret_cast<const uint8_t *>(secret.constData()), size_t(secret.size()));
        MD5Update(&context, reinterpret_cast<const uint8_t *>(ipaddr.constData()), size_t(ipaddr.size()));
        unsigned char buf[MD5_DIGEST_LENGTH];
        MD5Final(buf, &context);
        char res[MD5_DIGEST_STRING_LENGTH];
        tohex(buf, res);

        // The login as text: it ends at its first NUL, if it has one.
        const QByteArray response = QByteArray(login.toLatin1().constData()) + ' ' + ipaddr + ' ' + res;
        sendMessage(MsgResponse, response.constData());
        return;
    }
    case MsgAuthSuccess:
    case MsgAdminAuthSuccess: {
        if (state != WaitingResponse) {
            emit signalMessage(wrongType);
            return;
        }
        const QString prefix = msg.type == MsgAuthSuccess ? QStringLiteral("Auth success: ")
                                                          : QStringLiteral("Admin auth success: ");
        emit signalConnected(prefix + serverText(text));
        // Only now: frames handled while the box was open were judged as
        // still waiting for the verdict.
        state = Connected;
        return;
    }
    case MsgAuthRejected:
        if (state != WaitingResponse) {
            emit signalMessage(wrongType);
            return;
        }
        doDisconnect(serverText(text));
        return;
    case MsgMessage:
        emit signalMessage(serverText(text));
        return;
    default:
        // Types without meaning are dropped until the login is through.
        return;
    }
}

void Client::sendMessage(unsigned char type, const char *data)
{
    const auto n = quint32(std::strlen(data));
    const char header[kHeaderSize] = {char(type), char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
    sendBuffer.append(header, kHeaderSize);
    sendBuffer.append(data, qsizetype(n));
}

void Client::doConnect()
{
    // A new attempt never inherits the old stream's bytes or queued frames.
    if (fd >= 0)
        doLogout();

    // A failed step leaves no descriptor behind; state and timer stay as they were.
    auto fail = [this](const QString &msg) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
        emit signalDisconnected(msg);
    };

    fd = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // select() cannot watch a descriptor at or past FD_SETSIZE.
    if (fd < 0 || fd >= FD_SETSIZE) {
        fail(QStringLiteral("Socket creation failed"));
        return;
    }

    sockaddr_in sa;
    bzero(&sa, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = 0;
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t sa_len = sizeof sa;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&sa), sa_len) < 0)
        qDebug("bind() falied");

    sa.sin_port = htons(kServerPort);

    const QByteArray host = server.toLatin1();
    const hostent *he = ::gethostbyname(host.constData());
    if (!he || he->h_addrtype != AF_INET || he->h_length != int(sizeof sa.sin_addr)
        || !he->h_addr_list[0]) {
        fail(QStringLiteral("Cann't resolve host ") + server);
        return;
    }
    std::memcpy(&sa.sin_addr, he->h_addr_list[0], sizeof sa.sin_addr);

    if (::connect(fd, reinterpret_cast<sockaddr *>(&sa), sa_len) < 0) {
        fail(QStringLiteral("Connection failed") + systemError(errno));
        return;
    }

    // The address the server sees us by, not the 0.0.0.0 of the bind.
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &sa_len) < 0) {
        fail(QStringLiteral("getsockname failed"));
        return;
    }
    my_addr = sa.sin_addr;

    // Queued: Qt does not fire a timer again while its timeout() is still being
    // handled, and a tick that opened a box must not stop the poll under it.
    connect(&timer, &QTimer::timeout, this, &Client::slotTimerTick,
            Qt::ConnectionType(Qt::QueuedConnection | Qt::UniqueConnection));
    timer.start(kPollIntervalMs);
    state = WaitingDigest;
}

void tohex(unsigned char *buf, char *res)
{
    for (int i = 0; i < MD5_DIGEST_LENGTH; ++i)
        std::snprintf(res + 2 * i, 3, "%02x", buf[i]);
}
