/*
 * Tests the client's login handshake and its handling of incoming frames against a fake server on
 * the loopback interface, reading and setting the client's private state through TestProbe.
 * Table-driven cases put the client in each state, hand it one frame through handleMessage, and
 * check its signals, state, socket and both buffers. Other cases connect through Session, drive
 * the client by calling slotTimerTick, and compare the exact bytes the server receives. Recorder
 * captures the client at each signal, and nested event loops opened from signal slots act as modal
 * boxes. The hostile-server case floods seeded random frames while boxes nest, and checks the
 * client's bounds and the order of tagged messages.
 */
#include "client.h"
#include "fakeserver.h"
#include "testprobe.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStringDecoder>
#include <QStringEncoder>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A loopback address other than the usual one; FakeServer listens on it and Session and
// hostileServer point the client's server field at it.
const char kServerAddress[] = "127.0.0.3";
// Text the client emits through signalMessage when a frame arrives in a state that does not accept
// it.
const QString kWrongType = QStringLiteral("Wrong message type");

// The client's bounds under a flood: frames in handling at once, and the
// receive buffer (one largest frame, plus what one read may add to it).
constexpr int kMaxInHandling = 8;
// A five-byte header (one type byte and a four-byte big-endian length, as Flood::refill builds for
// its oversized header) plus the largest payload Flood sends, 100000 bytes, giving 100005.
constexpr qsizetype kLargestFrame = 5 + 100000;
// 100005 + 1024 = 102029 bytes, the most the receive buffer may hold at any sample.
constexpr qsizetype kBufferBound = kLargestFrame + 1024;

// Unknown values give "State N" rather than an empty string, so a bad state still shows in a
// comparison.
QString stateName(Client::State state)
{
    switch (state) {
    case Client::Disconnected:
        return QStringLiteral("Disconnected");
    case Client::Connected:
        return QStringLiteral("Connected");
    case Client::WaitingDigest:
        return QStringLiteral("WaitingDigest");
    case Client::WaitingResponse:
        return QStringLiteral("WaitingResponse");
    }
    return QStringLiteral("State %1").arg(int(state));
}

QString stateOf(Client &client)
{
    // Reads the client's private state field through the probe.
    return stateName(TestProbe::state(client));
}

// Payloads are used as text up to their first NUL.
QByteArray textPart(const QByteArray &payload)
{
    // For example "ab\0cd" gives "ab"; a payload with no NUL is returned whole, and an empty one
    // stays empty.
    const qsizetype nul = payload.indexOf('\0');
    return nul < 0 ? payload : payload.left(nul);
}

QString fromWindows1251(const QByteArray &bytes)
{
    // A fresh decoder each call, so no partial-sequence state carries from one payload to the
    // next.
    QStringDecoder decoder("windows-1251");
    return decoder(textPart(bytes));
}

QByteArray toWindows1251(const QString &text)
{
    QStringEncoder encoder("windows-1251");
    return encoder(text);
}

// Hands one frame to the state machine as the frame reader does: the payload
// in a block of its own, with a NUL after it.
void handle(Client &client, int type, const QByteArray &payload)
{
    // The payload is copied so that the pointer handed on stays valid until handleMessage returns;
    // the length passed excludes the added NUL, so "hello" gives length 5 in a 6-byte block.
    std::vector<unsigned char> block(payload.begin(), payload.end());
    block.push_back('\0');
    TestProbe::handleMessage(client, message {std::uint8_t(type), std::uint32_t(payload.size()), block.data()});
}

// Steps the client by hand; the loopback may need a moment to move the bytes.
template <typename Done>
bool tickUntil(Client &client, Done done, int timeoutMs = 5000)
{
    // The deadline is checked only after a tick and done(), so even a zero timeout gives at least
    // one tick. Calling slotTimerTick directly also works when the client's own timer is stopped.
    const QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        client.slotTimerTick();
        if (done())
            return true;
        if (deadline.hasExpired())
            return false;
        QTest::qSleep(1);
    }
}

template <typename Done>
bool waitFor(Done done, int timeoutMs)
{
    // Unlike tickUntil, this runs the event loop through qWait, so the client's timer and any test
    // timers fire. done() is checked before the deadline, so a condition that already holds
    // returns true at once.
    const QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QTest::qWait(1);
    }
    return true;
}

// What a modal box does to its caller: a nested event loop, here until done()
// holds or the time is up.
template <typename Done>
void runNestedLoop(Done done, int timeoutMs)
{
    // Polls every millisecond; the caller cannot tell from the return whether done() held or the
    // time ran out.
    QEventLoop loop;
    QTimer poll;
    QElapsedTimer open;
    open.start();
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done() || open.elapsed() > timeoutMs)
            loop.quit();
    });
    poll.start(1);
    loop.exec();
}

// Every signal of a client, in order, with what the client looked like then.
class Recorder : public QObject
{
public:
    // A snapshot of the client taken inside the signal, before any slot returns, so it shows what
    // the client did before emitting rather than after.
    struct Event
    {
        QString kind;
        QString text;
        QString state;
        // The client's descriptor at emission, -1 once the connection has been closed.
        int fd;
        // True only when both the send and the receive buffer are empty.
        bool buffersEmpty;
        // A copy of Recorder::openBoxes at emission, showing whether the signal came from inside
        // an open box.
        int openBoxes;
    };

    explicit Recorder(Client &client)
        : client(client)
    {
        // These connections are made before any test slot, so each event is recorded before later
        // slots on the same signal run.
        connect(&client, &Client::signalMessage, this, [this](const QString &msg) { add("message", msg); });
        connect(&client, &Client::signalConnected, this, [this](const QString &msg) { add("connected", msg); });
        connect(&client, &Client::signalDisconnected, this, [this](const QString &msg) { add("disconnected", msg); });
    }

    // Joins events as "kind:text | kind:text"; no events give an empty string, which is what the
    // Ignored outcome expects.
    QString summary() const
    {
        QStringList all;
        for (const Event &e : events)
            all.append(e.kind + QLatin1Char(':') + e.text);
        return all.join(QLatin1String(" | "));
    }

    QList<Event> events;
    int openBoxes = 0; // kept by the test's own slots

private:
    // The snapshot is taken from the client at the moment of the signal, not when the recorder is
    // later read.
    void add(const char *kind, const QString &text)
    {
        events.append({QString::fromLatin1(kind), text, stateOf(client), TestProbe::fd(client),
                       TestProbe::sendBuffer(client).isEmpty() && TestProbe::recvBuffer(client).isEmpty(),
                       openBoxes});
    }

    Client &client;
};

// A client connected to the fake server and waiting for the challenge.
struct Session
{
    // Declared first, so the server is built before the client and destroyed after it.
    FakeServer server {kServerAddress};
    Client client;

    // The client connects to this address on doLogin.
    Session() { TestProbe::server(client) = QString::fromLatin1(kServerAddress); }
    // Logs out before the members are destroyed, so the client closes its socket while the server
    // still exists.
    ~Session() { client.doLogout(); }

    // Succeeds only if the server listens, doLogin has left the client waiting for the challenge,
    // and the server accepts that connection.
    bool open(const QString &login, const QString &password)
    {
        if (!server.isListening())
            return false;
        client.doLogin(login, password);
        return TestProbe::state(client) == Client::WaitingDigest && server.accept();
    }

    // The answer digest takes the client's address as the server sees it, so the expected bytes
    // follow the real connection.
    QByteArray answer(const QByteArray &login8, const QByteArray &challenge, const QByteArray &password8) const
    {
        return FakeServer::loginAnswer(login8, server.peerAddress().toLatin1(), challenge, password8);
    }
};

// Bytes that have reached the client's socket and wait to be read.
qsizetype unreadBytes(int socket)
{
    // FIONREAD gives the number of unread bytes in the socket's receive queue; a failed ioctl
    // counts as zero, which lets pump keep writing.
    int n = 0;
    return ::ioctl(socket, FIONREAD, &n) == 0 ? n : 0;
}

// A hostile server's stream: seeded random frames of every type and of
// lengths up to the largest allowed, written in pieces cut at random points,
// never blocking. Numbered tags in some messages show loss, repetition and
// order; a last message (the sentinel) shows that the stream is through.
class Flood
{
public:
    // StayOpen leaves the connection open after the sentinel; Oversize follows it with a header
    // whose length is above 100000; PeerClose has the test close the server end once the sentinel
    // is seen.
    enum Ending { StayOpen, Oversize, PeerClose };

    explicit Flood(quint32 seed)
        : rng(seed)
    {
    }

    // Needs the client already connected, since the descriptor recorded here is how pump notices
    // the connection end. framesQueued and nextTag are not reset, so tags keep rising across
    // connections and the frame count is a total.
    void start(Client &target, FakeServer &serverEnd, int frames, Ending end, int round)
    {
        client = &target;
        clientSocket = TestProbe::fd(target);
        server = &serverEnd;
        framesLeft = frames;
        ending = end;
        sentinel = QStringLiteral("end of stream %1").arg(round);
        sentinelQueued = false;
        tags.clear();
        pending.clear();
    }

    // With no frames left, the next refill queues the sentinel, and for Oversize the bad header
    // after it.
    void finish() { framesLeft = 0; }
    void stop()
    {
        // A null server makes pump do nothing and exhausted() report true.
        server = nullptr;
        pending.clear();
    }
    // True once the sentinel has been queued and every pending byte has been written, or once
    // stopped.
    bool exhausted() const { return !server || (sentinelQueued && pending.isEmpty()); }

    // Writes random-sized pieces of pending until the queues are full, the socket would block, a
    // random early return, or nothing is left.
    void pump()
    {
        if (!server)
            return;
        // A different descriptor means the client has closed or replaced this connection.
        if (TestProbe::fd(*client) != clientSocket) {
            stop(); // the client has ended the connection
            return;
        }
        refill();
        while (!pending.isEmpty()) {
            // Keep the kernel's queues short, so that the end of a stream is
            // reached soon after it has been written.
            if (unreadBytes(clientSocket) + server->unsentBytes() >= kInFlight)
                return;
            // One piece in four is 1 to 16 bytes, the others 1 to 8192, never more than is
            // pending; this splits headers and payloads at arbitrary points.
            const qsizetype piece = std::min<qsizetype>(
                pending.size(), rng.bounded(4) == 0 ? 1 + rng.bounded(16) : 1 + rng.bounded(8192));
            // Zero means the write would block and the rest waits for a later pump; a negative
            // result ends this stream.
            const qsizetype sent = server->sendSome(pending.constData(), piece);
            if (sent == 0)
                return;
            if (sent < 0) {
                stop();
                return;
            }
            pending.remove(0, sent);
            // Refilled after each write so pending stays near its target while the stream lasts.
            refill();
            if (rng.bounded(3) == 0)
                return; // the rest in a later write
        }
    }

    QRandomGenerator rng;
    Ending ending = StayOpen;
    QString sentinel;
    QStringList tags; // of this connection, in the order sent
    // Random frames queued over all connections, sentinels excluded; hostileServer stops at 50000.
    qint64 framesQueued = 0;

private:
    // Unread bytes at the client plus unsent bytes at the server are kept below 32 KiB.
    static constexpr qsizetype kInFlight = 32 * 1024;
    // Pending is topped up to at least 16 KiB; one large frame can take it well past that, up to
    // about 116 KiB.
    static constexpr qsizetype kPendingTarget = 16 * 1024;

    QByteArray randomBytes(qsizetype n)
    {
        // Every byte is overwritten below, so no initialization is needed.
        QByteArray bytes(n, Qt::Uninitialized);
        for (char &c : bytes)
            c = char(rng.generate());
        return bytes;
    }

    QByteArray randomFrame()
    {
        const int pick = rng.bounded(100);
        // 30% are message frames, 35% a type from 0 to 7, and 35% any byte value.
        const int type = pick < 30 ? int(MsgMessage) : pick < 65 ? rng.bounded(8) : rng.bounded(256);
        const int size = rng.bounded(100);
        // 85% have 0 to 64 bytes, 12% 65 to 4096, and 3% 4097 to 100000, so the largest allowed
        // payload can occur.
        const qsizetype length = size < 85 ? rng.bounded(65)
                                 : size < 97 ? 65 + rng.bounded(4032)
                                             : 4097 + rng.bounded(100000 - 4097 + 1);
        QByteArray payload = randomBytes(length);
        if (type == MsgMessage && rng.bounded(2) == 0) {
            const QString tag = QStringLiteral("tag %1").arg(nextTag++);
            tags.append(tag);
            const QByteArray prefix = tag.toLatin1() + '\0';
            // The tag and its NUL replace the start of the payload, keeping the original length
            // unless that is shorter than the prefix; for length 3 and "tag 7\0" the payload is
            // the six prefix bytes, and the client shows "tag 7".
            payload = (prefix + payload).left(std::max(length, prefix.size()));
        }
        return FakeServer::frame(quint8(type), payload);
    }

    void refill()
    {
        // Once the sentinel is queued nothing more is added, so it is the last message of the
        // stream.
        while (pending.size() < kPendingTarget && !sentinelQueued) {
            if (framesLeft > 0) {
                --framesLeft;
                ++framesQueued;
                pending += randomFrame();
                continue;
            }
            pending += FakeServer::frame(MsgMessage, sentinel.toLatin1());
            sentinelQueued = true;
            if (ending == Oversize) {
                // A length from 100001 up to 0xFFFFFFFF; no payload follows, so the client must
                // act on the header alone.
                const quint32 n = 100001u + rng.bounded(0xFFFFFFFFu - 100000u);
                // One random type byte, then the length in big-endian order.
                const char header[] = {char(rng.bounded(256)), char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
                pending.append(header, sizeof header);
            }
        }
    }

    Client *client = nullptr;
    int clientSocket = -1;
    FakeServer *server = nullptr;
    int framesLeft = 0;
    bool sentinelQueued = false;
    int nextTag = 0;
    QByteArray pending;
};

// What handling one frame in a given state should do; dispatch_data maps every state and type to
// one of these.
enum Outcome { OutOfTurn, Ignored, ServerMessage, Success, AdminSuccess, Rejection, LoginAnswer };

} // namespace

class tst_Handshake : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void dispatch_data();
    void dispatch();
    void tohexDigits_data();
    void tohexDigits();
    void loginAnswer_data();
    void loginAnswer();
    void answerGoesOutOnTheNextTick();
    void serverTexts_data();
    void serverTexts();
    void nestedInConnected_data();
    void nestedInConnected();
    void hostileServer_data();
    void hostileServer();
};

void tst_Handshake::initTestCase()
{
    // Runs once before any test function, with the same address every test uses.
    FakeServer::verifyCanListen(kServerAddress);
}

void tst_Handshake::dispatch_data()
{
    QTest::addColumn<int>("state");
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("outcome");

    // The order here is the order of each row's four outcomes below.
    const Client::State states[] = {Client::Disconnected, Client::Connected, Client::WaitingDigest,
                                    Client::WaitingResponse};
    // One line per type; the columns follow states[] above.
    const struct
    {
        int type;
        // Outcomes in the order of states[]; 255 stands for every type outside 0 to 7.
        Outcome in[4];
    } table[] = {
        {0, {OutOfTurn, OutOfTurn, LoginAnswer, OutOfTurn}},
        {1, {Ignored, OutOfTurn, Ignored, Ignored}},
        {2, {OutOfTurn, OutOfTurn, OutOfTurn, Success}},
        {3, {OutOfTurn, OutOfTurn, OutOfTurn, AdminSuccess}},
        {4, {OutOfTurn, OutOfTurn, OutOfTurn, Rejection}},
        {5, {Ignored, OutOfTurn, Ignored, Ignored}},
        {6, {ServerMessage, ServerMessage, ServerMessage, ServerMessage}},
        {7, {Ignored, OutOfTurn, Ignored, Ignored}},
        {255, {Ignored, OutOfTurn, Ignored, Ignored}},
    };
    // Four states times nine types give 36 rows, named like "Connected/type 6".
    for (int s = 0; s < 4; ++s) {
        for (const auto &row : table) {
            QTest::addRow("%s/type %d", qPrintable(stateName(states[s])), row.type)
                << int(states[s]) << row.type << int(row.in[s]);
        }
    }
}

void tst_Handshake::dispatch()
{
    QFETCH(int, state);
    QFETCH(int, type);
    QFETCH(int, outcome);

    Client client;
    // The guard logs out even when a comparison fails, so the descriptor opened below is closed.
    const auto cleanup = qScopeGuard([&] { client.doLogout(); });
    // A real descriptor where a connection has one, so that a close shows.
    const int socket = state == Client::Disconnected ? -1 : ::socket(AF_INET, SOCK_STREAM, 0);
    TestProbe::fd(client) = socket;
    TestProbe::state(client) = Client::State(state);
    // The answer digest includes the client's own address, so a fixed one makes the LoginAnswer
    // row predictable.
    QCOMPARE(::inet_pton(AF_INET, "127.0.0.9", &TestProbe::myAddr(client)), 1);
    // Both buffers hold bytes that every outcome except Rejection must leave as they are, and
    // LoginAnswer must only append to.
    const QByteArray queued("\x01\x00\x00\x00\x02ok", 7); // a frame not yet sent
    const QByteArray buffered("\x06\x00\x00", 3);         // the start of the next frame
    TestProbe::sendBuffer(client) = queued;
    TestProbe::recvBuffer(client) = buffered;
    Recorder recorder(client);

    // The same "hello" is the text of each signal and the challenge for the login answer.
    handle(client, type, "hello");

    QString expectedSignals;
    QString after = stateName(Client::State(state));
    int fdAfter = socket;
    QByteArray sendAfter = queued;
    QByteArray recvAfter = buffered;
    // Starts from "nothing changes" and lists only what each outcome alters.
    switch (Outcome(outcome)) {
    case OutOfTurn:
        expectedSignals = QStringLiteral("message:") + kWrongType;
        break;
    case Ignored:
        break;
    case ServerMessage:
        expectedSignals = QStringLiteral("message:hello");
        break;
    case Success:
        expectedSignals = QStringLiteral("connected:Auth success: hello");
        after = QStringLiteral("Connected");
        break;
    case AdminSuccess:
        expectedSignals = QStringLiteral("connected:Admin auth success: hello");
        after = QStringLiteral("Connected");
        break;
    case Rejection:
        expectedSignals = QStringLiteral("disconnected:hello");
        after = QStringLiteral("Disconnected");
        fdAfter = -1;
        // A rejection drops whatever was queued or partly received.
        sendAfter.clear();
        recvAfter.clear();
        break;
    case LoginAnswer:
        after = QStringLiteral("WaitingResponse");
        // The login and the password are empty here.
        sendAfter += FakeServer::frame(MsgResponse, FakeServer::loginAnswer("", "127.0.0.9", "hello", ""));
        break;
    }

    QCOMPARE(recorder.summary(), expectedSignals);
    QCOMPARE(stateOf(client), after);
    QCOMPARE(TestProbe::fd(client), fdAfter);
    QCOMPARE(TestProbe::sendBuffer(client), sendAfter);
    QCOMPARE(TestProbe::recvBuffer(client), recvAfter);

    if (!recorder.events.isEmpty()) {
        // A success takes effect only once its slot has returned; a rejection
        // has taken full effect before its slot runs.
        const Recorder::Event &seen = recorder.events.first();
        // For a success the state seen inside the slot is still the old one, as are the descriptor
        // and buffers; for a rejection all of them are already reset.
        QCOMPARE(seen.state, outcome == Rejection ? QStringLiteral("Disconnected") : stateName(Client::State(state)));
        QCOMPARE(seen.fd, outcome == Rejection ? -1 : socket);
        QCOMPARE(seen.buffersEmpty, outcome == Rejection);
    }
    if (outcome == Rejection) {
        // EBADF from fcntl shows the descriptor was closed, not merely forgotten.
        errno = 0;
        QCOMPARE(::fcntl(socket, F_GETFD), -1);
        QCOMPARE(errno, EBADF);
    }
}

void tst_Handshake::tohexDigits_data()
{
    QTest::addColumn<QByteArray>("digest");
    QTest::addColumn<QByteArray>("hex");

    QTest::newRow("edges of each digit")
        << QByteArray("\x00\x01\x0f\x10\xff\x7f\x80\x9a\xa0\xab\xcd\xef\xfe\x11\x22\x33", 16)
        << QByteArray("00010f10ff7f809aa0abcdeffe112233");
    QTest::newRow("all zero") << QByteArray(16, '\0') << QByteArray(32, '0');
    QTest::newRow("all ones") << QByteArray(16, '\xff') << QByteArray(32, 'f');
    QTest::newRow("MD5 of the empty text") << QCryptographicHash::hash("", QCryptographicHash::Md5)
                                           << QByteArray("d41d8cd98f00b204e9800998ecf8427e");
}

void tst_Handshake::tohexDigits()
{
    QFETCH(QByteArray, digest);
    QFETCH(QByteArray, hex);

    // tohex reads 16 bytes and is expected to write 32 hex digits and a NUL; the '#' fill of the
    // other 7 bytes shows any write past byte 33.
    unsigned char buf[16];
    std::memcpy(buf, digest.constData(), sizeof buf);
    char res[40];
    std::memset(res, '#', sizeof res);

    tohex(buf, res);

    QCOMPARE(QByteArray(res, 32), hex);
    QCOMPARE(res[32], '\0');
    QCOMPARE(QByteArray(res + 33, 7), QByteArray(7, '#'));
}

void tst_Handshake::loginAnswer_data()
{
    QTest::addColumn<QString>("login");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QByteArray>("challenge");
    QTest::addColumn<QByteArray>("login8");    // the login as it goes on the wire
    QTest::addColumn<QByteArray>("password8"); // the password as it enters the digest

    // The 128 byte values from 0x80 to 0xFF, to show the challenge is used as raw bytes.
    QByteArray eightBit;
    for (int b = 0x80; b <= 0xFF; ++b)
        eightBit.append(char(b));

    QTest::newRow("ordinary challenge") << "alice" << "secret" << QByteArray("4f2a9c7e1d")
                                        << QByteArray("alice") << QByteArray("secret");
    QTest::newRow("empty challenge") << "alice" << "secret" << QByteArray("") << QByteArray("alice")
                                     << QByteArray("secret");
    QTest::newRow("NUL inside the challenge") << "alice" << "secret" << QByteArray("abc\0def", 7)
                                              << QByteArray("alice") << QByteArray("secret");
    QTest::newRow("8-bit challenge") << "alice" << "secret" << eightBit << QByteArray("alice")
                                     << QByteArray("secret");
    QTest::newRow("empty login") << "" << "secret" << QByteArray("nonce") << QByteArray("")
                                 << QByteArray("secret");
    QTest::newRow("empty password") << "alice" << "" << QByteArray("nonce") << QByteArray("alice")
                                    << QByteArray("");
    // Characters past 255 reach the wire and the digest as '?', one byte each; Latin-1 characters
    // reach them as their single byte.
    QTest::newRow("characters past 255") << QString::fromUtf8("Жanna") << QString::fromUtf8("p€ss Ж")
                                         << QByteArray("nonce") << QByteArray("?anna") << QByteArray("p?ss ?");
    QTest::newRow("Latin-1 characters") << QString::fromUtf8("José") << QString::fromUtf8("café ÿ")
                                        << QByteArray("nonce") << QByteArray("Jos\xe9")
                                        << QByteArray("caf\xe9 \xff");
}

void tst_Handshake::loginAnswer()
{
    QFETCH(QString, login);
    QFETCH(QString, password);
    QFETCH(QByteArray, challenge);
    QFETCH(QByteArray, login8);
    QFETCH(QByteArray, password8);

    Session s;
    QVERIFY(s.open(login, password));
    // The challenge frame is the server's first message on this connection.
    QVERIFY(s.server.sendFrame(MsgDigest, challenge));

    const QByteArray expected = FakeServer::frame(MsgResponse, s.answer(login8, challenge, password8));
    // Waits for the full expected frame, so a short or split answer shows as a mismatch rather
    // than a partial read.
    QVERIFY(s.server.waitForReceived(expected.size()));
    QCOMPARE(s.server.received(), expected);
    QCOMPARE(stateOf(s.client), QStringLiteral("WaitingResponse"));
}

void tst_Handshake::answerGoesOutOnTheNextTick()
{
    Session s;
    QVERIFY(s.open(QStringLiteral("alice"), QStringLiteral("secret")));
    // With the client's timer stopped only the explicit ticks below move it, so each step can be
    // checked between ticks.
    TestProbe::timer(s.client).stop();
    Recorder recorder(s.client);

    // With no challenge yet, ticks must not queue or send anything.
    for (int i = 0; i < 5; ++i)
        s.client.slotTimerTick();
    QVERIFY(TestProbe::sendBuffer(s.client).isEmpty());
    QVERIFY(s.server.received().isEmpty());

    QVERIFY(s.server.sendFrame(MsgDigest, "nonce-1"));
    const QByteArray answer = FakeServer::frame(MsgResponse, s.answer("alice", "nonce-1", "secret"));
    // tickUntil rather than one tick, since the challenge may still be on its way through the
    // loopback.
    QVERIFY(tickUntil(s.client, [&] { return TestProbe::state(s.client) == Client::WaitingResponse; }));
    // Queued whole by the tick that handled the challenge, not yet written.
    QCOMPARE(TestProbe::sendBuffer(s.client), answer);
    QVERIFY(s.server.received().isEmpty());

    // One more tick writes the whole queued answer.
    s.client.slotTimerTick();
    QVERIFY(TestProbe::sendBuffer(s.client).isEmpty());
    QVERIFY(s.server.waitForReceived(answer.size()));
    QCOMPARE(s.server.received(), answer);

    // A second challenge is out of turn and gets no second answer.
    QVERIFY(s.server.sendFrame(MsgDigest, "nonce-2"));
    QVERIFY(tickUntil(s.client, [&] { return !recorder.events.isEmpty(); }));
    QCOMPARE(recorder.summary(), QStringLiteral("message:") + kWrongType);
    QCOMPARE(stateOf(s.client), QStringLiteral("WaitingResponse"));
    QVERIFY(TestProbe::sendBuffer(s.client).isEmpty());
    // Extra ticks show that nothing further is sent and no further signal comes.
    for (int i = 0; i < 3; ++i)
        s.client.slotTimerTick();
    QCOMPARE(s.server.received(), answer);
    QCOMPARE(recorder.events.size(), 1);
}

void tst_Handshake::serverTexts_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QString>("expected");

    // Every letter of Windows-1251 and every ASCII character but NUL.
    QByteArray letters;
    for (int b = 0x01; b <= 0x7F; ++b)
        letters.append(char(b));
    for (int b = 0xC0; b <= 0xFF; ++b)
        letters.append(char(b));
    letters.append("\xa8\xb8");
    // The part after the NUL must not appear in any signal.
    const QByteArray withNul = toWindows1251(QString::fromUtf8("Вход разрешён")) + '\0'
                               + toWindows1251(QString::fromUtf8("хвост"));

    // Only the letters are converted: every other byte reaches the decoder as
    // it came and shows as KOI8-R's character for it, so that Windows-1251's
    // «Вход» — №5 і… shows as below.
    const QByteArray punctuation("\xab\xc2\xf5\xee\xe4\xbb \x97 \xb9" "5\xa0\xb3\x85");
    // Compared with the client's text as is.
    const QString punctuationShown = QString::fromUtf8("╚Вход╩ ≈ ╧5═Ё┘");
    // KOI8-R's characters for 0x80 to 0xBF (RFC 1489), written out here apart
    // from any codec; 0x9A is the no-break space.
    const QString koi8rUpper = QString::fromUtf8("─│┌┐└┘├┤┬┴┼▀▄█▌▐░▒▓⌠■∙√≈≤≥") + QChar(0x00A0)
                               + QString::fromUtf8("⌡°²·÷═║╒ё╓╔╕╖╗╘╙╚╛╜╝╞╟╠╡Ё╢╣╤╥╦╧╨╩╪╫╬©");
    QByteArray otherBytes;
    QString otherBytesShown;
    // 64 values minus the two letters give 62 bytes, each paired with the character at b - 0x80.
    for (int b = 0x80; b <= 0xBF; ++b) {
        if (b != 0xA8 && b != 0xB8) { // the two letters of this range
            otherBytes.append(char(b));
            otherBytesShown.append(koi8rUpper.at(b - 0x80));
        }
    }

    // The client puts prefix before the decoded text for the two success kinds and adds nothing
    // for the others.
    const struct
    {
        const char *name;
        int type;
        QString prefix;
    } kinds[] = {
        {"success", MsgAuthSuccess, QStringLiteral("Auth success: ")},
        {"admin success", MsgAdminAuthSuccess, QStringLiteral("Admin auth success: ")},
        {"rejection", MsgAuthRejected, QString()},
        {"message", MsgMessage, QString()},
    };
    // Four rows for each of the four kinds, then four empty-payload rows below, 20 rows in all.
    for (const auto &kind : kinds) {
        QTest::addRow("%s/all letters", kind.name) << kind.type << letters << kind.prefix + fromWindows1251(letters);
        QTest::addRow("%s/NUL inside", kind.name)
            << kind.type << withNul << kind.prefix + QString::fromUtf8("Вход разрешён");
        QTest::addRow("%s/punctuation and a Ukrainian letter", kind.name)
            << kind.type << punctuation << kind.prefix + punctuationShown;
        QTest::addRow("%s/every byte from 0x80 to 0xBF but the letters", kind.name)
            << kind.type << otherBytes << kind.prefix + otherBytesShown;
    }
    QTest::newRow("success/empty") << int(MsgAuthSuccess) << QByteArray() << QStringLiteral("Auth success: ");
    QTest::newRow("admin success/empty") << int(MsgAdminAuthSuccess) << QByteArray()
                                         << QStringLiteral("Admin auth success: ");
    QTest::newRow("rejection/empty") << int(MsgAuthRejected) << QByteArray() << QString();
    QTest::newRow("message/empty") << int(MsgMessage) << QByteArray() << QString();
}

void tst_Handshake::serverTexts()
{
    QFETCH(int, type);
    QFETCH(QByteArray, payload);
    QFETCH(QString, expected);

    // Without the codec the expected strings built in serverTexts_data would not mean anything.
    QVERIFY(QStringDecoder("windows-1251").isValid());
    // A replacement character would mean the data itself failed to decode.
    QVERIFY(!expected.contains(QChar::ReplacementCharacter));
    Client client;
    // In WaitingResponse all four types take effect, as the dispatch table shows.
    TestProbe::state(client) = Client::WaitingResponse;
    Recorder recorder(client);

    handle(client, type, payload);

    // A rejection arrives as signalDisconnected and both successes as signalConnected.
    const QString kind = type == MsgMessage ? QStringLiteral("message")
                         : type == MsgAuthRejected ? QStringLiteral("disconnected")
                                                   : QStringLiteral("connected");
    QCOMPARE(recorder.events.size(), 1);
    QCOMPARE(recorder.events.first().kind, kind);
    QCOMPARE(recorder.events.first().text, expected);
}

void tst_Handshake::nestedInConnected_data()
{
    QTest::addColumn<int>("type"); // -1: the server closes the connection
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("inside");
    // The client's state when the nested box closes, before the outer success slot returns.
    QTest::addColumn<QString>("stateBeforeReturn");
    // Whether the client still has a descriptor at the end, before the final logout.
    QTest::addColumn<bool>("openAfter");

    const QString notice = QString::fromUtf8("Сервер перезагрузится");
    const QString refusal = QString::fromUtf8("Доступ закрыт");
    const QString again = QString::fromUtf8("снова");
    QTest::newRow("message") << int(MsgMessage) << notice << QStringList {QStringLiteral("message:") + notice}
                             << QStringLiteral("WaitingResponse") << true;
    QTest::newRow("rejection") << int(MsgAuthRejected) << refusal
                               << QStringList {QStringLiteral("disconnected:") + refusal}
                               << QStringLiteral("Disconnected") << false;
    QTest::newRow("second acceptance")
        << int(MsgAdminAuthSuccess) << again << QStringList {QStringLiteral("connected:Admin auth success: ") + again}
        << QStringLiteral("Connected") << true;
    QTest::newRow("peer closes") << -1 << QString()
                                 << QStringList {QStringLiteral("disconnected:Connection closed by server")}
                                 << QStringLiteral("Disconnected") << false;
}

void tst_Handshake::nestedInConnected()
{
    QFETCH(int, type);
    QFETCH(QString, text);
    QFETCH(QStringList, inside);
    QFETCH(QString, stateBeforeReturn);
    QFETCH(bool, openAfter);

    Session s;
    QVERIFY(s.open(QStringLiteral("alice"), QStringLiteral("secret")));
    QVERIFY(s.server.sendFrame(MsgDigest, "nonce"));
    // Waits until the answer has actually been written, so what the server sends next is handled
    // in WaitingResponse.
    QTRY_VERIFY_WITH_TIMEOUT(TestProbe::state(s.client) == Client::WaitingResponse
                                 && TestProbe::sendBuffer(s.client).isEmpty(),
                             5000);

    Recorder recorder(s.client);
    bool returned = false;
    QString stateAtReturn;
    // The "Connected" box: while it is open the server speaks again.
    QObject::connect(&s.client, &Client::signalConnected, &recorder, [&](const QString &) {
        if (recorder.openBoxes > 0)
            return; // a nested acceptance closes its box at once
        ++recorder.openBoxes;
        if (type < 0) {
            s.server.received(); // nothing left unread, so the close is a plain end of stream
            s.server.close();
        }
        else
            s.server.sendFrame(quint8(type), toWindows1251(text));
        // Events include the outer success, so with one inside event this waits for two.
        runNestedLoop([&] { return recorder.events.size() > inside.size(); }, 5000);
        stateAtReturn = stateOf(s.client);
        --recorder.openBoxes;
        returned = true;
    });

    const QString welcome = QString::fromUtf8("Добро пожаловать");
    QVERIFY(s.server.sendFrame(MsgAuthSuccess, toWindows1251(welcome)));
    // Longer than the nested loop's own 5000 ms limit, so a box that times out still lets the test
    // report what it saw.
    QTRY_VERIFY_WITH_TIMEOUT(returned, 15000);

    QCOMPARE(recorder.summary(), (QStringList {QStringLiteral("connected:Auth success: ") + welcome} + inside)
                                     .join(QLatin1String(" | ")));
    // Every event after the first was recorded with the box open, so it was handled inside the
    // nested loop.
    for (qsizetype i = 1; i < recorder.events.size(); ++i)
        QCOMPARE(recorder.events.at(i).openBoxes, 1);
    QCOMPARE(stateAtReturn, stateBeforeReturn);
    // The open success still takes effect, on a closed connection too.
    QCOMPARE(stateOf(s.client), QStringLiteral("Connected"));
    QCOMPARE(TestProbe::fd(s.client) >= 0, openAfter);
    if (!openAfter) {
        QVERIFY(TestProbe::sendBuffer(s.client).isEmpty());
        QVERIFY(TestProbe::recvBuffer(s.client).isEmpty());
        // When the client closed the connection, the server must see the close; for -1 the server
        // closed it itself.
        if (type >= 0)
            QTRY_VERIFY_WITH_TIMEOUT(s.server.peerClosed(), 5000);
        const qsizetype seen = recorder.events.size();
        // Ticks on a closed connection must emit nothing and leave the state unchanged.
        for (int i = 0; i < 5; ++i)
            s.client.slotTimerTick();
        QCOMPARE(recorder.events.size(), seen);
        QCOMPARE(stateOf(s.client), QStringLiteral("Connected"));
    }

    // Logout from Connected on a closed connection still resets the state and the descriptor.
    s.client.doLogout();
    QCOMPARE(stateOf(s.client), QStringLiteral("Disconnected"));
    QCOMPARE(TestProbe::fd(s.client), -1);
}

void tst_Handshake::hostileServer_data()
{
    QTest::addColumn<quint32>("seed");
    // Fixed seeds make each stream and its box timing repeat exactly.
    for (const quint32 seed : {1u, 20240607u, 3735928559u})
        QTest::addRow("seed %u", seed) << seed;
}

void tst_Handshake::hostileServer()
{
    QFETCH(quint32, seed);
    // Logs the seed only on failure, so a failing stream can be replayed.
    const auto reportSeed = qScopeGuard([seed] {
        if (QTest::currentTestFailed())
            qWarning("hostile stream seed: %u", seed);
    });
    constexpr qint64 kStreamMs = 800;    // once the bounds have been pressed
    constexpr qint64 kHardStopMs = 8000; // whether or not they have
    constexpr qint64 kMaxFrames = 50000;
    constexpr qint64 kHoldCapMs = 3000;

    FakeServer server(kServerAddress);
    QVERIFY(server.isListening());
    Client client;
    TestProbe::server(client) = QString::fromLatin1(kServerAddress);
    Flood flood(seed);
    // A generator apart from the flood's, so box timing does not shift which frames are sent.
    QRandomGenerator boxRng(~seed);

    int depth = 0;
    int maxDepth = 0;
    int maxInHandling = 0;
    qsizetype maxBuffered = 0;
    // Cleared at each connection, so checks below see only that connection's signals.
    QStringList shown; // this connection's boxes, "kind:text"
    bool sentinelSeen = false;
    int connectionFd = -1;
    // Set for a round that starts before both bounds have been pressed; that round's flood ends as
    // soon as they are.
    bool pressingRound = false; // a long stream, until the bounds have been pressed
    QElapsedTimer wall;
    wall.start();

    const auto clientGone = [&] { return TestProbe::fd(client) != connectionFd; };
    // Both bounds reached: eight frames in handling at once and at least 100005 bytes in the
    // receive buffer.
    const auto boundsPressed = [&] { return maxInHandling == kMaxInHandling && maxBuffered >= kLargestFrame; };
    const auto streamOver = [&] {
        // For example, at 900 ms with both bounds pressed the stream is over; without them it runs
        // until 8 s or 50000 frames.
        return (wall.elapsed() >= kStreamMs && boundsPressed()) || wall.elapsed() >= kHardStopMs
               || flood.framesQueued >= kMaxFrames;
    };
    const auto sample = [&] {
        maxInHandling = std::max(maxInHandling, TestProbe::framesInHandling(client));
        maxBuffered = std::max(maxBuffered, TestProbe::recvBuffer(client).size());
    };
    // One poll of the client while the server goes on writing.
    const auto step = [&] {
        // Finishing only queues the sentinel, so the client still reads to the end of the stream.
        if (streamOver() || (pressingRound && boundsPressed()))
            flood.finish();
        // Tick, then write, then sample, so each sample sees the client after it has read what was
        // there.
        client.slotTimerTick();
        flood.pump();
        sample();
    };

    // Each signal opens a "box": a nested event loop in which the poll goes on.
    const auto box = [&](const char *kind, const QString &text) {
        sample();
        // Taken when the box opens; this box's frame counts among them.
        const int inHandling = TestProbe::framesInHandling(client);
        maxDepth = std::max(maxDepth, ++depth);
        shown.append(QString::fromLatin1(kind) + QLatin1Char(':') + text);
        if (kind == QLatin1String("message") && text == flood.sentinel)
            sentinelSeen = true;
        // One box in 20 holds 10 to 39 ms, one in four of the rest holds 2 ms, the others close as
        // soon as allowed.
        const int holdMs = boxRng.bounded(20) == 0 ? 10 + boxRng.bounded(30) : boxRng.bounded(4) == 0 ? 2 : 0;
        QElapsedTimer open;
        open.start();
        // Checked each poll; while it is false the box keeps stepping the client, so new signals
        // open boxes inside this one.
        const auto mayClose = [&] {
            if (inHandling > kMaxInHandling || open.elapsed() >= kHoldCapMs)
                return true; // past the bound: unwind rather than nest on
            if (open.elapsed() < holdMs)
                return false;
            if (clientGone() || flood.exhausted())
                return true;
            // Hold the boxes until eight frames are in handling at once, and
            // the innermost until the receive buffer has reached its bound.
            if (maxInHandling < kMaxInHandling)
                return false;
            // Once eight frames have been in handling, the outer boxes close freely, and the
            // innermost waits until the buffer has held one largest frame.
            return inHandling < kMaxInHandling || maxBuffered >= kLargestFrame;
        };
        QEventLoop loop;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
            if (mayClose())
                loop.quit();
            else
                step();
        });
        // A zero interval runs the check on every pass of the loop.
        poll.start(0);
        loop.exec();
        --depth;
    };
    // A context object, so these connections are removed when it goes out of scope.
    QObject boxes;
    QObject::connect(&client, &Client::signalMessage, &boxes, [&](const QString &t) { box("message", t); });
    QObject::connect(&client, &Client::signalConnected, &boxes, [&](const QString &t) { box("connected", t); });
    QObject::connect(&client, &Client::signalDisconnected, &boxes, [&](const QString &t) { box("disconnected", t); });

    // Steps the client while no box is open; inside a box its own poll steps it.
    QTimer pump;
    QObject::connect(&pump, &QTimer::timeout, &boxes, step);
    pump.start(0);

    const QRegularExpression tagPattern(QStringLiteral("^message:(tag \\d+)$"));
    // Each round is one connection, until the stream time or frame limit has passed.
    for (int round = 1; !streamOver(); ++round) {
        const QByteArray where = "seed " + QByteArray::number(seed) + ", connection " + QByteArray::number(round);
        shown.clear();
        sentinelSeen = false;
        client.doLogin(QStringLiteral("flood"), QStringLiteral("pw"));
        QVERIFY2(TestProbe::state(client) == Client::WaitingDigest, where);
        QVERIFY2(server.accept(), where);
        connectionFd = TestProbe::fd(client);
        const auto ending = Flood::Ending(flood.rng.bounded(3));
        // Rounds after the bounds have been pressed send only 20 to 319 frames.
        pressingRound = !boundsPressed();
        flood.start(client, server, pressingRound ? 50000 : 20 + flood.rng.bounded(300), ending, round);

        // Ends when the client shows the sentinel or drops the connection on its own.
        QVERIFY2(waitFor([&] { return sentinelSeen || clientGone(); }, 60000), where);
        if (sentinelSeen && ending == Flood::PeerClose) {
            flood.stop();
            server.received(); // nothing left unread, so the close is a plain end of stream
            server.close();
        }
        // Only an Oversize or PeerClose stream that reached its sentinel must end with the
        // matching disconnect as its last signal.
        if (sentinelSeen && ending != Flood::StayOpen) {
            QVERIFY2(waitFor(clientGone, 5000), where);
            QCOMPARE(shown.last(), ending == Flood::Oversize
                                       ? QStringLiteral("disconnected:Message size overflow")
                                       : QStringLiteral("disconnected:Connection closed by server"));
        }
        flood.stop();

        // At most one disconnect per connection, however deep the boxes.
        const QStringList disconnects = shown.filter(QRegularExpression(QStringLiteral("^disconnected:")));
        QVERIFY2(disconnects.size() <= 1, where);
        if (sentinelSeen && ending == Flood::StayOpen) {
            QVERIFY2(disconnects.isEmpty(), where);
            QVERIFY2(!clientGone(), where);
        }
        for (const QString &accepted : shown.filter(QRegularExpression(QStringLiteral("^connected:")))) {
            QVERIFY2(accepted.startsWith(QLatin1String("connected:Auth success: "))
                         || accepted.startsWith(QLatin1String("connected:Admin auth success: ")),
                     where);
        }
        // Every message frame handled once, in order, up to where the stream ended.
        QStringList tagsSeen;
        for (const QString &line : shown) {
            const QRegularExpressionMatch m = tagPattern.match(line);
            if (m.hasMatch())
                tagsSeen.append(m.captured(1));
        }
        // Tags seen must be the first tags sent, in order: none lost, repeated or reordered; a
        // stream the client dropped may stop early.
        QCOMPARE(tagsSeen, flood.tags.mid(0, tagsSeen.size()));
        if (sentinelSeen)
            QCOMPARE(tagsSeen.size(), flood.tags.size());

        // Closes the connection before the next round's doLogin.
        client.doLogout();
    }
    pump.stop();

    const QByteArray seen = "seed " + QByteArray::number(seed) + ": at most " + QByteArray::number(maxInHandling)
                            + " frames in handling, " + QByteArray::number(maxBuffered) + " bytes buffered, "
                            + QByteArray::number(maxDepth) + " boxes deep, "
                            + QByteArray::number(flood.framesQueued) + " frames";
    // Upper bounds: 102029 buffered bytes and eight frames in handling.
    QVERIFY2(maxBuffered <= kBufferBound, seen);
    QVERIFY2(maxInHandling <= kMaxInHandling, seen);
    // Nothing was vacuous: the flood did press on both bounds.
    QVERIFY2(maxInHandling == kMaxInHandling, seen);
    QVERIFY2(maxBuffered >= kLargestFrame, seen);
    // Eight frame boxes, and a read failure's box on top of them at most.
    QVERIFY2(maxDepth <= kMaxInHandling + 1, seen);

    // After the last logout the client is fully reset.
    QCOMPARE(stateOf(client), QStringLiteral("Disconnected"));
    QCOMPARE(TestProbe::fd(client), -1);
    QVERIFY(TestProbe::sendBuffer(client).isEmpty());
    QVERIFY(TestProbe::recvBuffer(client).isEmpty());
    if (server.hasPeer())
        QTRY_VERIFY_WITH_TIMEOUT(server.peerClosed(), 5000);
    shown.clear();
    // Ticks after the end must emit no further signal.
    for (int i = 0; i < 5; ++i)
        client.slotTimerTick();
    QVERIFY(shown.isEmpty());
}

// Runs every private slot in order under a non-GUI application with an event loop.
QTEST_GUILESS_MAIN(tst_Handshake)
#include "tst_handshake.moc"
