/*
 * Checks Client against a FakeServer on a loopback address, and against a Unix socket pair where a
 * test needs an end it owns. Most tests call connectToFake, which stops the Client's timer; they
 * then step slotTimerTick or TestProbe's checkRead, checkWrite and handlePackets by hand, so each
 * read, frame and write happens exactly when the test says. Bytes on the wire are written out
 * literally with raw(), so the expected frames do not come from the code under test. A frame is a
 * type byte and a four-byte big-endian length, followed by the payload. SignalLog keeps every
 * report in order, and checkEndedQuietly asserts the state a finished connection must leave.
 */
#include "client.h"
#include "fakeserver.h"
#include "testprobe.h"

#include <QSignalSpy>
#include <QTest>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The fake server's address. kDeadAddress and kUnresolvableHost cover the two ways a set-up can
// fail.
const char *const kServerAddress = "127.0.0.2";
// Nothing listens here: a connect is refused at once.
const char *const kDeadAddress = "127.0.0.92";
const char *const kUnresolvableHost = "no-such-host.invalid";

// Bytes written out literally, NULs included, so that the frames a test
// expects do not come from the code under test.
template <qsizetype N>
QByteArray raw(const char (&bytes)[N])
{
    // N counts the literal's closing NUL, so N - 1 keeps every byte written, embedded NULs
    // included.
    return QByteArray(bytes, N - 1);
}

QString systemText(int error)
{
    // Expected texts are built from the same strerror call the Client's reports are compared
    // against.
    return QString::fromLocal8Bit(std::strerror(error));
}

QString messaged(const QString &text)
{
    return QStringLiteral("message: ") + text;
}

QString disconnected(const QString &text)
{
    return QStringLiteral("disconnected: ") + text;
}

// Every report of a Client in the order it came. A disconnect report also
// notes the descriptor it found: it must come after the teardown, so that
// ticks nested in its box find nothing to do.
class SignalLog : public QObject
{
public:
    explicit SignalLog(Client &client)
    {
        connect(&client, &Client::signalMessage, this,
                [this](const QString &msg) { entries << messaged(msg); });
        connect(&client, &Client::signalConnected, this,
                [this](const QString &msg) { entries << QStringLiteral("connected: ") + msg; });
        // The descriptor is recorded at the moment of the signal. A -1 there shows the socket was
        // closed before the report went out.
        connect(&client, &Client::signalDisconnected, this, [this, &client](const QString &msg) {
            entries << disconnected(msg);
            fdAtDisconnect << TestProbe::fd(client);
        });
    }

    QStringList entries;
    QList<int> fdAtDisconnect;
};

int openDescriptors()
{
    // Counts the entries of /proc/self/fd, leaving out "." and "..". The count includes the
    // descriptor opendir itself holds, but that adds the same one to every call, so comparisons
    // between calls stay fair. It returns -1 where /proc cannot be read.
    DIR *dir = ::opendir("/proc/self/fd");
    if (!dir)
        return -1;
    int n = 0;
    while (const dirent *entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            ++n;
    }
    ::closedir(dir);
    return n;
}

// Bytes the kernel holds for the client's socket, not yet read.
int pendingBytes(Client &client)
{
    int n = -1;
    // FIONREAD gives the number of bytes the kernel has received for the socket and not yet handed
    // to a read.
    if (::ioctl(TestProbe::fd(client), FIONREAD, &n) < 0)
        return -1;
    return n;
}

// The conditions among events that hold on the client's socket right now.
short socketEvents(Client &client, short events)
{
    // A zero timeout asks only about the present moment; a failed poll reports no event.
    pollfd p {TestProbe::fd(client), events, 0};
    if (::poll(&p, 1, 0) < 0)
        return 0;
    return p.revents;
}

void tick(Client &client, int times = 1)
{
    for (int i = 0; i < times; ++i)
        client.slotTimerTick();
}

QString dotted(in_addr address)
{
    return QString::fromLatin1(::inet_ntoa(address));
}

// Connects client to the fake server and takes the connection on the server
// side. The timer is stopped: the test steps the ticks itself.
bool connectToFake(Client &client, FakeServer &server)
{
    if (!server.isListening())
        return false;
    TestProbe::server(client) = QString::fromLatin1(kServerAddress);
    // doLogin connects before it returns, so server.accept finds the connection already queued.
    client.doLogin(QStringLiteral("alice"), QStringLiteral("secret"));
    // Stopped right after the login, before any tick could run, so ticks happen only when the test
    // calls them.
    TestProbe::timer(client).stop();
    return TestProbe::fd(client) >= 0 && server.accept();
}

// A connection that has ended: nothing left, and later ticks change nothing.
void checkEndedQuietly(Client &client, const SignalLog &log, const QStringList &expected)
{
    // The second round follows three ticks, showing that ticks after the end add no report and
    // reopen nothing.
    for (int round = 0; round < 2; ++round) {
        QCOMPARE(log.entries, expected);
        QCOMPARE(TestProbe::fd(client), -1);
        QCOMPARE(TestProbe::recvBuffer(client), QByteArray());
        QCOMPARE(TestProbe::sendBuffer(client), QByteArray());
        QCOMPARE(TestProbe::state(client), Client::Disconnected);
        tick(client, 3);
    }
    QVERIFY(std::all_of(log.fdAtDisconnect.cbegin(), log.fdAtDisconnect.cend(),
                        [](int fd) { return fd == -1; }));
}

} // namespace

class tst_Client : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void logsInEndToEnd();

    // Set-up
    void newClientIsIdle();
    void setUpSucceeds();
    void storesCredentialsWhateverTheOutcome_data();
    void storesCredentialsWhateverTheOutcome();
    void setUpFailureIsReportedOnce_data();
    void setUpFailureIsReportedOnce();
    void secondLoginEndsLiveConnectionSilently();
    void tickAttachedOnceAfterTwoLogins();
    void failedAttemptsLeaveNoDescriptor();
    void descriptorPastFdSetSizeIsRefused();

    // Logout
    void logoutDropsQueuedAndPartialFrames();
    void logoutWithoutSocket();

    // Frames
    void handlePackets_data();
    void handlePackets();
    void sendMessageAppendsFrame_data();
    void sendMessageAppendsFrame();

    // Polling
    void readsAtMost1024BytesPerTick();
    void handlesOneFramePerTick();
    void peerCloseEndsConnectionOnce();
    void bytesArrivingWithEndOfStreamAreDropped();
    void exceptionalConditionEndsConnection_data();
    void exceptionalConditionEndsConnection();
    void writeAfterResetEndsConnection_data();
    void writeAfterResetEndsConnection();
    void partialWriteKeepsUnsentRestFirst();
    void readPausesAtReceiveBound_data();
    void readPausesAtReceiveBound();
};

void tst_Client::initTestCase()
{
    FakeServer::verifyCanListen(kServerAddress);
}

void tst_Client::logsInEndToEnd()
{
    FakeServer server(kServerAddress);
    QVERIFY(server.isListening());

    Client client;
    TestProbe::server(client) = QString::fromLatin1(kServerAddress);
    QSignalSpy connected(&client, &Client::signalConnected);
    QSignalSpy disconnected(&client, &Client::signalDisconnected);

    // The login connects at once and reports nothing; the client then waits for the challenge.
    client.doLogin(QStringLiteral("alice"), QStringLiteral("secret"));
    QCOMPARE(disconnected.size(), 0);
    QCOMPARE(TestProbe::state(client), Client::WaitingDigest);
    QVERIFY(server.accept());

    server.sendFrame(MsgDigest, "challenge");
    const QByteArray answer
        = FakeServer::loginAnswer("alice", server.peerAddress().toLatin1(), "challenge", "secret");
    QVERIFY(server.waitForReceived(5 + answer.size()));
    QCOMPARE(server.received(), FakeServer::frame(MsgResponse, answer));

    // The welcome, in the server's code page. The report must show it decoded.
    server.sendFrame(MsgAuthSuccess, "\xcf\xf0\xe8\xe2\xe5\xf2");
    // QTRY lets the running timer read the verdict frame and emit the signal.
    QTRY_COMPARE(connected.size(), 1);
    QCOMPARE(connected.at(0).at(0).toString(), QString::fromUtf8("Auth success: Привет"));
    QCOMPARE(TestProbe::state(client), Client::Connected);

    // Every test that connects ends with doLogout, so no socket outlives its test.
    client.doLogout();
}

void tst_Client::newClientIsIdle()
{
    // Counted before and after construction: a new Client opens no descriptor.
    const int before = openDescriptors();
    Client client;
    QCOMPARE(openDescriptors(), before);

    QCOMPARE(TestProbe::fd(client), -1);
    QCOMPARE(TestProbe::sendBuffer(client), QByteArray());
    QCOMPARE(TestProbe::recvBuffer(client), QByteArray());
    QVERIFY(TestProbe::login(client).isNull());
    QVERIFY(TestProbe::password(client).isNull());
    // Until a test overrides it, the server is the compiled-in host.
    QCOMPARE(TestProbe::server(client), QStringLiteral(AUTH_SERVER_HOST));
    QVERIFY(!TestProbe::timer(client).isActive());
}

void tst_Client::setUpSucceeds()
{
    FakeServer server(kServerAddress);
    QVERIFY(server.isListening());
    Client client;
    SignalLog log(client);
    TestProbe::server(client) = QString::fromLatin1(kServerAddress);

    client.doLogin(QStringLiteral("alice"), QStringLiteral("secret"));
    QVERIFY(log.entries.isEmpty());
    QCOMPARE(TestProbe::state(client), Client::WaitingDigest);
    QVERIFY(TestProbe::fd(client) >= 0);
    QTimer &timer = TestProbe::timer(client);
    QVERIFY(timer.isActive());
    // A repeating 10 ms timer drives every read and write.
    QCOMPARE(timer.interval(), 10);
    QVERIFY(!timer.isSingleShot());
    timer.stop();

    QVERIFY(server.accept());
    // The address the server sees us by: a concrete one, not the bind's 0.0.0.0.
    QCOMPARE(dotted(TestProbe::myAddr(client)), server.peerAddress());

    // The server speaks first.
    tick(client, 5);
    QCOMPARE(TestProbe::sendBuffer(client), QByteArray());
    QCOMPARE(server.received(), QByteArray());
    QVERIFY(!server.peerClosed());

    // Once the challenge has come, the answer goes out: the silence above was
    // not a dead connection.
    QVERIFY(server.sendFrame(MsgDigest, "challenge"));
    // 14 = 5 header bytes + the 9 bytes of "challenge". Waiting for all of them lets a single tick
    // see the whole frame.
    QTRY_COMPARE(pendingBytes(client), 14);
    // Two ticks: one takes in and handles the challenge, and the queued answer is then written.
    tick(client, 2);
    QVERIFY(server.waitForReceived(1));
    // Only the type byte is checked here; logsInEndToEnd checks the whole answer.
    QCOMPARE(server.received().at(0), char(MsgResponse));
    QVERIFY(log.entries.isEmpty());

    client.doLogout();
}

void tst_Client::storesCredentialsWhateverTheOutcome_data()
{
    QTest::addColumn<QString>("login");
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("listening");

    // A non-null empty string, unlike QString(): the stored values must be empty rather than null.
    const QString empty = QLatin1String("");
    QTest::newRow("connected") << QStringLiteral("alice") << QStringLiteral("secret") << true;
    QTest::newRow("connected, both empty") << empty << empty << true;
    QTest::newRow("refused") << QStringLiteral("bob") << QStringLiteral("hunter2") << false;
    QTest::newRow("refused, empty login") << empty << QStringLiteral("hunter2") << false;
    QTest::newRow("refused, empty password") << QStringLiteral("bob") << empty << false;
    QTest::newRow("refused, both empty") << empty << empty << false;
}

void tst_Client::storesCredentialsWhateverTheOutcome()
{
    QFETCH(QString, login);
    QFETCH(QString, password);
    QFETCH(bool, listening);

    FakeServer server(kServerAddress);
    QVERIFY(server.isListening());
    Client client;
    SignalLog log(client);
    TestProbe::server(client) = QString::fromLatin1(listening ? kServerAddress : kDeadAddress);

    client.doLogin(login, password);
    // Stored whether or not the connect succeeds.
    QCOMPARE(TestProbe::login(client), login);
    QCOMPARE(TestProbe::password(client), password);
    // Empty texts are no reason not to try.
    if (listening) {
        QCOMPARE(log.entries, QStringList());
        QCOMPARE(TestProbe::state(client), Client::WaitingDigest);
    } else {
        QCOMPARE(log.entries,
                 QStringList {disconnected(QStringLiteral("Connection failed") + systemText(ECONNREFUSED))});
    }
    // Also run after a refused connect, where it must be harmless.
    client.doLogout();
}

void tst_Client::setUpFailureIsReportedOnce_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<bool>("afterLiveConnection");
    QTest::addColumn<QString>("report");

    // The system's text follows the prefix directly.
    const QString refused = QStringLiteral("Connection failed") + systemText(ECONNREFUSED);
    QTest::newRow("nothing listening, fresh client")
        << QString::fromLatin1(kDeadAddress) << false << refused;
    QTest::newRow("nothing listening, after a live connection")
        << QString::fromLatin1(kDeadAddress) << true << refused;
    QTest::newRow("unresolvable host, fresh client")
        << QString::fromLatin1(kUnresolvableHost) << false
        << QStringLiteral("Cann't resolve host ") + QString::fromLatin1(kUnresolvableHost);
}

void tst_Client::setUpFailureIsReportedOnce()
{
    QFETCH(QString, host);
    QFETCH(bool, afterLiveConnection);
    QFETCH(QString, report);

    FakeServer server(kServerAddress);
    QVERIFY(server.isListening());
    Client client;
    SignalLog log(client);
    // Counted before any login, so a live connection's socket must also be gone by the end.
    const int descriptors = openDescriptors();

    // Set in both branches below.
    Client::State stateBefore;
    if (afterLiveConnection) {
        TestProbe::server(client) = QString::fromLatin1(kServerAddress);
        client.doLogin(QStringLiteral("alice"), QStringLiteral("secret"));
        QCOMPARE(TestProbe::state(client), Client::WaitingDigest);
        // The old connection is ended silently before the new attempt.
        stateBefore = Client::Disconnected;
    } else {
        // Values nothing in a failed set-up may touch.
        TestProbe::state(client) = Client::WaitingResponse;
        ::inet_pton(AF_INET, "10.1.2.3", &TestProbe::myAddr(client));
        stateBefore = Client::WaitingResponse;
    }
    const QString addressBefore = dotted(TestProbe::myAddr(client));
    const bool timerBefore = TestProbe::timer(client).isActive();
    // The timer runs only when a live connection came first; a failure neither stops it nor starts
    // it.
    QCOMPARE(timerBefore, afterLiveConnection);

    TestProbe::server(client) = host;
    client.doLogin(QStringLiteral("bob"), QStringLiteral("pw"));

    QCOMPARE(log.entries, QStringList {disconnected(report)});
    // Exactly one report, sent after the descriptor was already -1.
    QCOMPARE(log.fdAtDisconnect, QList<int> {-1});
    QCOMPARE(TestProbe::fd(client), -1);
    // The live connection's socket and the failed attempt's are both closed.
    QCOMPARE(openDescriptors(), descriptors);
    QCOMPARE(TestProbe::state(client), stateBefore);
    QCOMPARE(TestProbe::timer(client).isActive(), timerBefore);
    QCOMPARE(dotted(TestProbe::myAddr(client)), addressBefore);
    QCOMPARE(TestProbe::sendBuffer(client), QByteArray());
    QCOMPARE(TestProbe::recvBuffer(client), QByteArray());

    // Nothing is left that a running timer could report on later.
    tick(client, 3);
    QCOMPARE(log.entries.size(), 1);
}

void tst_Client::secondLoginEndsLiveConnectionSilently()
{
    FakeServer server(kServerAddress);
    Client client;
    SignalLog log(client);
    QVERIFY(connectToFake(client, server));

    // The old stream stops inside a frame announcing 10 bytes, of which 3 came.
    const QByteArray cutShort = raw("\x06\x00\x00\x00\x0a" "abc");
    QVERIFY(server.send(cutShort));
    QTRY_COMPARE(pendingBytes(client), int(cutShort.size()));
    // One tick reads the 8 bytes. They stay buffered, since the frame is not yet complete.
    tick(client);
    QCOMPARE(TestProbe::recvBuffer(client), cutShort);
    // And a frame is queued for the old connection, not yet written.
    TestProbe::sendMessage(client, MsgResponse, "stale");

    // A second login over a live connection: the old one is dropped without any report.
    client.doLogin(QStringLiteral("bob"), QStringLiteral("pw2"));
    TestProbe::timer(client).stop();
    QCOMPARE(log.entries, QStringList());
    QVERIFY(TestProbe::fd(client) >= 0);
    QCOMPARE(TestProbe::state(client), Client::WaitingDigest);
    QCOMPARE(TestProbe::recvBuffer(client), QByteArray());
    QCOMPARE(TestProbe::sendBuffer(client), QByteArray());
    QCOMPARE(TestProbe::login(client), QStringLiteral("bob"));

    // The old socket was closed, without the queued frame.
    QTRY_VERIFY(server.peerClosed());
    // The end of the stream, with none of the stale frame's bytes before it.
    QCOMPARE(server.received(), QByteArray());

    QVERIFY(server.accept());
    // Had the old 8 bytes stayed, this frame would complete the old one.
    QVERIFY(server.sendFrame(MsgMessage, "new"));
    // 8 = 5 header bytes + "new".
    QTRY_COMPARE(pendingBytes(client), 8);
    tick(client);
    QCOMPARE(log.entries, QStringList {messaged(QStringLiteral("new"))});
    QCOMPARE(TestProbe::recvBuffer(client), QByteArray());

    // The first bytes the new connection carries are the new frame's.
    TestProbe::sendMessage(client, MsgResponse, "mark");
    tick(client);
    QVERIFY(server.waitForReceived(9));
    // "mark" is the first thing written on the new connection, so nothing queued for the old one
    // carried over.
    QCOMPARE(server.received(), raw("\x01\x00\x00\x00\x04" "mark"));

    client.doLogout();
}

void tst_Client::tickAttachedOnceAfterTwoLogins()
{
    FakeServer server(kServerAddress);
    QVERIFY(server.isListening());
    Client client;
    SignalLog log(client);
    TestProbe::server(client) = QString::fromLatin1(kServerAddress);

    client.doLogin(QStringLiteral("alice"), QStringLiteral("secret"));
    QVERIFY(server.accept());
    // A second login while the first is live; both connections end up in the server's backlog.
    client.doLogin(QStringLiteral("alice"), QStringLiteral("secret"));
    QVERIFY(server.accept());
    QTimer &timer = TestProbe::timer(client);
    QVERIFY(timer.isActive());
    QCOMPARE(timer.interval(), 10);
    timer.stop();

    // A header announcing 100000 bytes, so no frame completes.
    QByteArray waiting = raw("\x06\x00\x01\x86\xa0");
    waiting.append(3000 - waiting.size(), 'w');
    QVERIFY(server.send(waiting));
    QTRY_COMPARE(pendingBytes(client), 3000);

    // Each firing of the timer must run the tick once: one read of 1024.
    QSignalSpy timeouts(&timer, &QTimer::timeout);
    // Single shot with a zero interval: each start gives exactly one timeout, which must cause
    // exactly one read.
    timer.setSingleShot(true);
    // Reads of at most 1024 bytes: 1024, then 2048, then the last 952 for 3000. If the tick were
    // attached twice, the first timeout would already give 2048.
    const int expected[] = {1024, 2048, 3000};
    for (int i = 0; i < 3; ++i) {
        timer.start(0);
        QTRY_COMPARE(timeouts.size(), i + 1);
        QCOMPARE(TestProbe::recvBuffer(client).size(), expected[i]);
    }
    QCOMPARE(TestProbe::recvBuffer(client), waiting);
    QCOMPARE(log.entries, QStringList());

    client.doLogout();
}

void tst_Client::failedAttemptsLeaveNoDescriptor()
{
    Client client;
    SignalLog log(client);
    const int before = openDescriptors();
    QVERIFY(before > 0);

    TestProbe::server(client) = QString::fromLatin1(kDeadAddress);
    // A thousand refused attempts. Any descriptor leaked by one of them would show in the count
    // below.
    for (int i = 0; i < 1000; ++i)
        client.doLogin(QStringLiteral("alice"), QStringLiteral("secret"));
    TestProbe::server(client) = QString::fromLatin1(kUnresolvableHost);
    client.doLogin(QStringLiteral("alice"), QStringLiteral("secret"));

    QCOMPARE(openDescriptors(), before);
    QCOMPARE(TestProbe::fd(client), -1);
    // 1000 refusals and the one unresolvable host, each reported once.
    QCOMPARE(log.entries.size(), 1001);
    const QString refused = disconnected(QStringLiteral("Connection failed") + systemText(ECONNREFUSED));
    QCOMPARE(log.entries.count(refused), 1000);
    QCOMPARE(log.entries.last(),
             disconnected(QStringLiteral("Cann't resolve host ") + QString::fromLatin1(kUnresolvableHost)));
    // A failed attempt leaves the timer stopped.
    QVERIFY(!TestProbe::timer(client).isActive());
}

void tst_Client::descriptorPastFdSetSizeIsRefused()
{
    FakeServer server(kServerAddress);
    QVERIFY(server.isListening());
    Client client;
    SignalLog log(client);
    TestProbe::server(client) = QString::fromLatin1(kServerAddress);

    rlimit limit {};
    QVERIFY(::getrlimit(RLIMIT_NOFILE, &limit) == 0);
    // 64 above FD_SETSIZE leaves room for the fillers, the socket and the descriptors the process
    // already holds.
    const rlim_t needed = FD_SETSIZE + 64;
    if (limit.rlim_cur < needed) {
        // Skips when the hard limit is too low; otherwise the soft limit is raised up to what is
        // needed.
        if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < needed)
            QSKIP("The descriptor limit is too low to reach FD_SETSIZE");
        rlimit raised = limit;
        raised.rlim_cur = needed;
        if (::setrlimit(RLIMIT_NOFILE, &raised) != 0)
            QSKIP("Cannot raise the descriptor limit past FD_SETSIZE");
    }

    // Occupy every descriptor below FD_SETSIZE, so the next socket lands above.
    struct Fillers
    {
        std::vector<int> fds;
        ~Fillers()
        {
            for (int fd : fds)
                ::close(fd);
        }
    } fillers;
    const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    QVERIFY(devNull >= 0);
    fillers.fds.push_back(devNull);
    // Duplicates until a descriptor at FD_SETSIZE - 1 is taken. F_DUPFD takes the lowest free
    // number, so the gaps below are filled first.
    while (fillers.fds.back() < FD_SETSIZE - 1) {
        const int fd = ::fcntl(devNull, F_DUPFD_CLOEXEC, 0);
        QVERIFY2(fd >= 0, std::strerror(errno));
        fillers.fds.push_back(fd);
    }
    // Counted after the fillers: the refused socket must be closed, not left open above
    // FD_SETSIZE.
    const int before = openDescriptors();

    client.doLogin(QStringLiteral("alice"), QStringLiteral("secret"));

    // The socket is created with a number select cannot hold, and the attempt is reported as a
    // failed creation.
    QCOMPARE(log.entries, QStringList {disconnected(QStringLiteral("Socket creation failed"))});
    QCOMPARE(TestProbe::fd(client), -1);
    QCOMPARE(openDescriptors(), before);
    QVERIFY(!TestProbe::timer(client).isActive());
    // It gave up before connecting.
    QVERIFY(!server.accept(0));
}

void tst_Client::logoutDropsQueuedAndPartialFrames()
{
    FakeServer server(kServerAddress);
    Client client;
    SignalLog log(client);
    QVERIFY(connectToFake(client, server));

    // The first 8 bytes of a frame announcing 10.
    QVERIFY(server.send(raw("\x06\x00\x00\x00\x0a" "abc")));
    QTRY_COMPARE(pendingBytes(client), 8);
    tick(client);
    QCOMPARE(TestProbe::recvBuffer(client).size(), 8);
    // A frame queued and never written before the logout.
    TestProbe::sendMessage(client, MsgResponse, "queued");

    const in_addr address = TestProbe::myAddr(client);
    client.doLogout();

    // A logout keeps the credentials, the server and the address; only the connection and its
    // buffers go.
    QCOMPARE(TestProbe::login(client), QStringLiteral("alice"));
    QCOMPARE(TestProbe::password(client), QStringLiteral("secret"));
    QCOMPARE(TestProbe::server(client), QString::fromLatin1(kServerAddress));
    QCOMPARE(TestProbe::myAddr(client).s_addr, address.s_addr);
    // The timer goes on; its ticks find nothing.
    checkEndedQuietly(client, log, {});
    if (QTest::currentTestFailed())
        return;

    // The server sees the end of the stream and nothing before it.
    QTRY_VERIFY(server.peerClosed());
    // The queued frame was dropped, not flushed, before the close.
    QCOMPARE(server.received(), QByteArray());
}

void tst_Client::logoutWithoutSocket()
{
    Client client;
    SignalLog log(client);
    TestProbe::server(client) = QString::fromLatin1(kDeadAddress);
    // A refused connect, so there is no socket.
    client.doLogin(QStringLiteral("carol"), QStringLiteral("pw"));
    QCOMPARE(log.entries.size(), 1);
    QCOMPARE(TestProbe::fd(client), -1);

    // Leftovers that doLogout must clear even without a socket.
    TestProbe::state(client) = Client::WaitingResponse;
    TestProbe::recvBuffer(client) = "left";
    TestProbe::sendBuffer(client) = "over";
    ::inet_pton(AF_INET, "10.1.2.3", &TestProbe::myAddr(client));

    client.doLogout();

    // Still only the refusal: a logout reports nothing.
    QCOMPARE(log.entries.size(), 1);
    QCOMPARE(TestProbe::fd(client), -1);
    QCOMPARE(TestProbe::state(client), Client::Disconnected);
    QCOMPARE(TestProbe::recvBuffer(client), QByteArray());
    QCOMPARE(TestProbe::sendBuffer(client), QByteArray());
    QCOMPARE(TestProbe::login(client), QStringLiteral("carol"));
    QCOMPARE(TestProbe::password(client), QStringLiteral("pw"));
    QCOMPARE(TestProbe::server(client), QString::fromLatin1(kDeadAddress));
    // The address is kept, as after a logout on a live socket.
    QCOMPARE(dotted(TestProbe::myAddr(client)), QStringLiteral("10.1.2.3"));
}

void tst_Client::handlePackets_data()
{
    QTest::addColumn<QByteArray>("buffer");
    QTest::addColumn<int>("state");
    // How many times handlePackets runs; each call handles at most one frame.
    QTest::addColumn<int>("calls");
    QTest::addColumn<QStringList>("reports");
    QTest::addColumn<QByteArray>("rest");

    const int connected = Client::Connected;
    const QString overflow = disconnected(QStringLiteral("Message size overflow"));

    QTest::newRow("empty frame, 5 bytes")
        << raw("\x06\x00\x00\x00\x00") << connected << 1 << QStringList {messaged(QString())}
        << QByteArray();
    QTest::newRow("header cut at 4 bytes")
        << raw("\x06\x00\x00\x00") << connected << 2 << QStringList() << raw("\x06\x00\x00\x00");
    QTest::newRow("length 200")
        << raw("\x06\x00\x00\x00\xc8") + QByteArray(200, 'a') << connected << 1
        << QStringList {messaged(QString(200, u'a'))} << QByteArray();

    const QByteArray header100000 = raw("\x06\x00\x01\x86\xa0");
    // 100000 is the largest payload accepted. One byte short, the frame waits.
    QTest::newRow("length 100000, one byte short")
        << header100000 + QByteArray(99999, 'b') << connected << 2 << QStringList()
        << header100000 + QByteArray(99999, 'b');
    QTest::newRow("length 100000, complete")
        << header100000 + QByteArray(100000, 'b') << connected << 1
        << QStringList {messaged(QString(100000, u'b'))} << QByteArray();
    // Decided on the header alone, before any payload byte.
    QTest::newRow("length 100001, header only")
        << raw("\x06\x00\x01\x86\xa1") << connected << 1 << QStringList {overflow} << QByteArray();
    QTest::newRow("length 100001, payload following")
        << raw("\x06\x00\x01\x86\xa1") + QByteArray(200000, 'c') << connected << 2
        << QStringList {overflow} << QByteArray();
    QTest::newRow("length FF FF FF FF, header only")
        << raw("\x06\xff\xff\xff\xff") << connected << 1 << QStringList {overflow} << QByteArray();
    // The top byte alone makes these oversize; read without it, they would
    // pass as short frames and the stream would fall out of step.
    QTest::newRow("length 01 00 00 00, header only")
        << raw("\x06\x01\x00\x00\x00") << connected << 1 << QStringList {overflow} << QByteArray();
    QTest::newRow("length 01 00 00 05, header only")
        << raw("\x06\x01\x00\x00\x05") << connected << 1 << QStringList {overflow} << QByteArray();
    QTest::newRow("length 01 00 00 05, 5 bytes and a frame following")
        << raw("\x06\x01\x00\x00\x05" "hello" "\x06\x00\x00\x00\x02" "ok") << connected << 2
        << QStringList {overflow} << QByteArray();

    const QByteArray one = raw("\x06\x00\x00\x00\x03" "one");
    const QByteArray two = raw("\x06\x00\x00\x00\x03" "two");
    const QByteArray third = raw("\x06\x00\x00");
    // One call takes one frame and leaves the rest buffered in order.
    QTest::newRow("two frames and 3 bytes, one call")
        << one + two + third << connected << 1 << QStringList {messaged(QStringLiteral("one"))}
        << two + third;
    QTest::newRow("two frames and 3 bytes, two calls")
        << one + two + third << connected << 2
        << QStringList {messaged(QStringLiteral("one")), messaged(QStringLiteral("two"))} << third;
    // A third call finds only three bytes and reports nothing.
    QTest::newRow("two frames and 3 bytes, three calls")
        << one + two + third << connected << 3
        << QStringList {messaged(QStringLiteral("one")), messaged(QStringLiteral("two"))} << third;

    // The frame is taken whole; its text ends at the NUL.
    QTest::newRow("NUL inside the payload")
        << raw("\x06\x00\x00\x00\x05" "ab\0cd" "\x06\x00\x00\x00\x01" "z") << connected << 2
        << QStringList {messaged(QStringLiteral("ab")), messaged(QStringLiteral("z"))} << QByteArray();

    // An unknown type while connected is reported as a message, not as an end.
    QTest::newRow("type 200 while connected")
        << raw("\xc8\x00\x00\x00\x02" "hi") << connected << 1
        << QStringList {messaged(QStringLiteral("Wrong message type"))} << QByteArray();
    // In the Disconnected state the same frame is dropped without a word, which leaves the
    // following frame in step.
    QTest::newRow("type 200 while disconnected")
        << raw("\xc8\x00\x00\x00\x02" "hi") << int(Client::Disconnected) << 1 << QStringList()
        << QByteArray();
    QTest::newRow("type 200 then a message, disconnected")
        << raw("\xc8\x00\x00\x00\x02" "hi" "\x06\x00\x00\x00\x02" "ok") << int(Client::Disconnected)
        << 2 << QStringList {messaged(QStringLiteral("ok"))} << QByteArray();
}

void tst_Client::handlePackets()
{
    QFETCH(QByteArray, buffer);
    QFETCH(int, state);
    QFETCH(int, calls);
    QFETCH(QStringList, reports);
    QFETCH(QByteArray, rest);

    // A stand-in connection whose far end shows whether it was closed.
    int pair[2];
    // A socket pair: the test holds the far end and can see whether the client closed its own.
    QVERIFY(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0);
    struct Closer
    {
        int fd;
        ~Closer() { ::close(fd); }
    } peer {pair[1]};

    Client client;
    SignalLog log(client);
    TestProbe::fd(client) = pair[0];
    TestProbe::state(client) = Client::State(state);
    TestProbe::recvBuffer(client) = buffer;
    // A queued frame: handlePackets must leave it unless the connection ends.
    TestProbe::sendBuffer(client) = "queued";

    for (int i = 0; i < calls; ++i)
        TestProbe::handlePackets(client);

    QCOMPARE(log.entries, reports);
    QCOMPARE(TestProbe::recvBuffer(client), rest);
    // The overflow is the only report in these rows that ends the connection.
    const bool ended = reports.contains(disconnected(QStringLiteral("Message size overflow")));
    char byte;
    if (ended) {
        QCOMPARE(log.fdAtDisconnect, QList<int> {-1});
        QCOMPARE(TestProbe::fd(client), -1);
        QCOMPARE(TestProbe::sendBuffer(client), QByteArray());
        QCOMPARE(TestProbe::state(client), Client::Disconnected);
        // recv returning 0 is the end of the stream: the client closed its end.
        QCOMPARE(::recv(peer.fd, &byte, 1, MSG_DONTWAIT), ssize_t(0));
    } else {
        QCOMPARE(TestProbe::fd(client), pair[0]);
        QCOMPARE(TestProbe::sendBuffer(client), QByteArray("queued"));
        QCOMPARE(int(TestProbe::state(client)), state);
        // -1, since nothing is readable yet and the stream is still open; MSG_DONTWAIT keeps the
        // call from blocking.
        QCOMPARE(::recv(peer.fd, &byte, 1, MSG_DONTWAIT), ssize_t(-1));
        // Closes the client's end; the far end is closed by Closer.
        client.doLogout();
    }
}

void tst_Client::sendMessageAppendsFrame_data()
{
    QTest::addColumn<QByteArray>("queued");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("frame");

    // The unsent rest of an earlier frame.
    const QByteArray rest = raw("\x00\x00\x09" "abcd");
    QTest::newRow("abc, empty queue")
        << QByteArray() << QByteArray("abc") << raw("\x01\x00\x00\x00\x03" "abc");
    QTest::newRow("abc, behind an unsent rest")
        << rest << QByteArray("abc") << raw("\x01\x00\x00\x00\x03" "abc");
    QTest::newRow("empty text, behind an unsent rest")
        << rest << QByteArray("") << raw("\x01\x00\x00\x00\x00");
    const QByteArray long300(300, 'L');
    // 300 = 0x012c, so the length bytes are 00 00 01 2c.
    QTest::newRow("300 bytes, behind an unsent rest")
        << rest << long300 << raw("\x01\x00\x00\x01\x2c") + long300;
    const QByteArray long66051(0x010203, 'M');
    // 0x010203 = 66051; three length bytes differ, so their order is checked.
    QTest::newRow("66051 bytes, behind an unsent rest")
        << rest << long66051 << raw("\x01\x00\x01\x02\x03") + long66051;
}

void tst_Client::sendMessageAppendsFrame()
{
    QFETCH(QByteArray, queued);
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, frame);

    Client client;
    SignalLog log(client);
    TestProbe::sendBuffer(client) = queued;
    // The text is taken from a C string, so its length is measured up to the NUL.
    TestProbe::sendMessage(client, MsgResponse, text.constData());
    QCOMPARE(TestProbe::sendBuffer(client), queued + frame);
    QCOMPARE(log.entries, QStringList());
}

void tst_Client::readsAtMost1024BytesPerTick()
{
    FakeServer server(kServerAddress);
    Client client;
    SignalLog log(client);
    QVERIFY(connectToFake(client, server));

    // A header announcing 100000 bytes: nothing here completes a frame.
    QByteArray waiting = raw("\x06\x00\x01\x86\xa0");
    // Letters cycling a to z make the buffer's order checkable byte by byte.
    for (int i = 0; waiting.size() < 3000; ++i)
        waiting.append(char('a' + i % 26));
    QVERIFY(server.send(waiting));
    QTRY_COMPARE(pendingBytes(client), 3000);

    // Reads of 1024 per tick: 1024, 2048, then 3000 after the last 952. The fourth tick finds
    // nothing left.
    const int expected[] = {1024, 2048, 3000, 3000};
    for (int size : expected) {
        tick(client);
        QCOMPARE(TestProbe::recvBuffer(client).size(), size);
    }
    QCOMPARE(TestProbe::recvBuffer(client), waiting);
    QCOMPARE(pendingBytes(client), 0);
    QCOMPARE(log.entries, QStringList());
    // Nothing completed, so the state has not moved on from waiting for the challenge.
    QCOMPARE(TestProbe::state(client), Client::WaitingDigest);

    client.doLogout();
}

void tst_Client::handlesOneFramePerTick()
{
    FakeServer server(kServerAddress);
    Client client;
    SignalLog log(client);
    QVERIFY(connectToFake(client, server));

    const QByteArray second = raw("\x06\x00\x00\x00\x06" "second");
    QVERIFY(server.send(raw("\x06\x00\x00\x00\x05" "first") + second));
    // 21 = (5 + 5) + (5 + 6). All of it arrives, but only one frame is handled per tick.
    QTRY_COMPARE(pendingBytes(client), 21);

    tick(client);
    QCOMPARE(log.entries, QStringList {messaged(QStringLiteral("first"))});
    QCOMPARE(TestProbe::recvBuffer(client), second);
    tick(client);
    const QStringList both {messaged(QStringLiteral("first")), messaged(QStringLiteral("second"))};
    QCOMPARE(log.entries, both);
    QCOMPARE(TestProbe::recvBuffer(client), QByteArray());
    // Three more ticks find no frame and add no report.
    tick(client, 3);
    QCOMPARE(log.entries, both);

    client.doLogout();
}

void tst_Client::peerCloseEndsConnectionOnce()
{
    FakeServer server(kServerAddress);
    Client client;
    SignalLog log(client);
    QVERIFY(connectToFake(client, server));

    server.close();
    // Waits until the kernel reports the close to the client's socket.
    QTRY_VERIFY(socketEvents(client, POLLRDHUP) & POLLRDHUP);
    // Queued, never to be written: the read ends the connection first.
    TestProbe::sendMessage(client, MsgResponse, "late");
    tick(client);

    checkEndedQuietly(client, log, {disconnected(QStringLiteral("Connection closed by server"))});
}

void tst_Client::bytesArrivingWithEndOfStreamAreDropped()
{
    FakeServer server(kServerAddress);
    Client client;
    SignalLog log(client);
    QVERIFY(connectToFake(client, server));

    QVERIFY(server.send(raw("\x06\x00\x00\x00\x05" "first" "\x06\x00\x00\x00\x06" "second")));
    server.close();
    QTRY_VERIFY(socketEvents(client, POLLRDHUP) & POLLRDHUP);
    // Both frames, 21 bytes, are still unread when the end of stream arrives.
    QCOMPARE(pendingBytes(client), 21);

    // The first tick reads everything and handles "first".
    tick(client);
    QCOMPARE(log.entries, QStringList {messaged(QStringLiteral("first"))});
    // This tick sees the end of the stream and ends the connection. The buffered "second" frame is
    // dropped without a report.
    tick(client);

    checkEndedQuietly(client, log,
                      {messaged(QStringLiteral("first")),
                       disconnected(QStringLiteral("Connection closed by server"))});
}

void tst_Client::exceptionalConditionEndsConnection_data()
{
    QTest::addColumn<QByteArray>("before");

    QTest::newRow("urgent byte alone") << QByteArray();
    // Read in the same tick, then dropped with the connection.
    QTest::newRow("urgent byte behind a frame") << raw("\x06\x00\x00\x00\x04" "lost");
}

void tst_Client::exceptionalConditionEndsConnection()
{
    QFETCH(QByteArray, before);

    FakeServer server(kServerAddress);
    Client client;
    SignalLog log(client);
    QVERIFY(connectToFake(client, server));

    if (!before.isEmpty())
        QVERIFY(server.send(before));
    // One byte of urgent data, which marks the client's socket with an exceptional condition.
    QVERIFY(server.sendOob('!'));
    // POLLPRI shows the urgent byte has arrived.
    QTRY_VERIFY(socketEvents(client, POLLPRI) & POLLPRI);
    // The read step ends the connection before the write step could send this.
    TestProbe::sendMessage(client, MsgResponse, "late");
    tick(client);

    checkEndedQuietly(client, log, {disconnected(QStringLiteral("Exceptional condition on socket"))});
    if (QTest::currentTestFailed())
        return;
    QTRY_VERIFY(server.peerClosed());
    // The queued "late" frame never reached the server.
    QCOMPARE(server.received(), QByteArray());
}

void tst_Client::writeAfterResetEndsConnection_data()
{
    QTest::addColumn<bool>("errorCollected");
    QTest::addColumn<bool>("wholeTick");
    QTest::addColumn<int>("error");

    // The reset is still pending on the socket, so the write fails with ECONNRESET.
    QTest::newRow("write meets the reset") << false << false << ECONNRESET;
    // The pending error already taken, the write gets EPIPE: without
    // MSG_NOSIGNAL that is a SIGPIPE, which would end this process.
    QTest::newRow("write after the reset was collected") << true << false << EPIPE;
    // In a whole tick the read comes first and meets the reset.
    QTest::newRow("tick after the reset") << false << true << ECONNRESET;
}

void tst_Client::writeAfterResetEndsConnection()
{
    QFETCH(bool, errorCollected);
    QFETCH(bool, wholeTick);
    QFETCH(int, error);

    FakeServer server(kServerAddress);
    Client client;
    SignalLog log(client);
    QVERIFY(connectToFake(client, server));

    // An abortive close: the client's socket receives a reset.
    server.reset();
    QTRY_VERIFY(socketEvents(client, POLLHUP) & POLLHUP);
    if (errorCollected) {
        int pending = 0;
        socklen_t length = sizeof pending;
        // Reading SO_ERROR returns the pending error and clears it, so the write that follows
        // meets EPIPE instead.
        QVERIFY(::getsockopt(TestProbe::fd(client), SOL_SOCKET, SO_ERROR, &pending, &length) == 0);
        QCOMPARE(pending, ECONNRESET);
    }

    TestProbe::sendMessage(client, MsgResponse, "late");
    if (wholeTick)
        tick(client);
    else
        TestProbe::checkWrite(client);

    // The report is exactly the system's text for the error the row expects.
    checkEndedQuietly(client, log, {disconnected(systemText(error))});
}

void tst_Client::partialWriteKeepsUnsentRestFirst()
{
    FakeServer server(kServerAddress);
    Client client;
    SignalLog log(client);
    QVERIFY(connectToFake(client, server));

    // Far more than the socket takes at once while the server is not reading;
    // a length whose four bytes all differ, so that each must be in its place.
    QByteArray text(0x01020304, Qt::Uninitialized);
    for (qsizetype i = 0; i < text.size(); ++i)
        text[i] = char('a' + i % 23);
    TestProbe::sendMessage(client, MsgResponse, text.constData());
    const QByteArray big = TestProbe::sendBuffer(client);
    QCOMPARE(big.left(5), raw("\x01\x01\x02\x03\x04"));
    QCOMPARE(big.mid(5), text);

    // One write takes only what the socket's buffer can hold; the rest must stay queued, in order.
    TestProbe::checkWrite(client);
    const qsizetype rest = TestProbe::sendBuffer(client).size();
    QVERIFY2(rest > 0 && rest < big.size(), "expected a partial write");
    // The rest is the tail of the frame, so the bytes written were the frame's beginning.
    QCOMPARE(TestProbe::sendBuffer(client), big.mid(big.size() - rest));

    // A frame queued meanwhile follows the rest.
    TestProbe::sendMessage(client, MsgResponse, "tail");
    const QByteArray all = big + raw("\x01\x00\x00\x00\x04" "tail");
    // Each retry runs one write step and then reads what has arrived, until the server holds every
    // byte; a frame this large needs the long timeout.
    QTRY_COMPARE_WITH_TIMEOUT((TestProbe::checkWrite(client), server.received().size()), all.size(), 30000);
    // The "tail" frame came only after the whole of the large frame.
    QCOMPARE(server.received(), all);
    QCOMPARE(TestProbe::sendBuffer(client).size(), 0);
    QCOMPARE(log.entries, QStringList());
    QVERIFY(TestProbe::fd(client) >= 0);

    client.doLogout();
}

void tst_Client::readPausesAtReceiveBound_data()
{
    QTest::addColumn<int>("buffered");
    QTest::addColumn<bool>("reads");

    // Every row's buffer begins with a frame announcing 100000 bytes.
    QTest::newRow("one byte under the bound") << 100004 << true;
    // 100005 is a whole maximum frame, header included; at or past this many buffered bytes,
    // reading pauses.
    QTest::newRow("at the bound") << 100005 << false;
    QTest::newRow("past the bound") << 150000 << false;
}

void tst_Client::readPausesAtReceiveBound()
{
    QFETCH(int, buffered);
    QFETCH(bool, reads);

    FakeServer server(kServerAddress);
    Client client;
    SignalLog log(client);
    QVERIFY(connectToFake(client, server));

    QByteArray prefill = raw("\x06\x00\x01\x86\xa0");
    // Filled to the row's size behind the header that announces 100000 bytes.
    prefill.append(buffered - prefill.size(), 'x');
    TestProbe::recvBuffer(client) = prefill;

    const QByteArray after = raw("\x06\x00\x00\x00\x05" "after");
    QVERIFY(server.send(after));
    QTRY_COMPARE(pendingBytes(client), int(after.size()));

    TestProbe::checkRead(client);
    if (reads) {
        QCOMPARE(TestProbe::recvBuffer(client), prefill + after);
        QCOMPARE(pendingBytes(client), 0);
    } else {
        QCOMPARE(TestProbe::recvBuffer(client), prefill);
        QCOMPARE(pendingBytes(client), int(after.size()));
        // Handling the frame drops its 100005 bytes, which takes the buffer back under the bound.
        tick(client);  // reads nothing yet, takes the first frame
        QCOMPARE(log.entries, QStringList {messaged(QString(100000, u'x'))});
        // What is left is the prefill past the first frame: empty in the at-the-bound row, 49995
        // bytes in the past-the-bound row.
        QCOMPARE(TestProbe::recvBuffer(client), prefill.mid(100005));
        QCOMPARE(pendingBytes(client), int(after.size()));
        // Below the bound again, the waiting bytes come in behind.
        TestProbe::checkRead(client);
        // The paused bytes come in behind what was left, in order.
        QCOMPARE(TestProbe::recvBuffer(client), prefill.mid(100005) + after);
    }
    QVERIFY(TestProbe::fd(client) >= 0);

    client.doLogout();
}

// Client needs no widgets; a QCoreApplication runs the timer and the QTRY waits.
QTEST_GUILESS_MAIN(tst_Client)
#include "tst_client.moc"
