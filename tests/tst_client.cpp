#include "client.h"
#include "fakeserver.h"
#include "testprobe.h"

#include <QCryptographicHash>
#include <QSignalSpy>
#include <QTest>

namespace {
const char *const kServerAddress = "127.0.0.2";
}

class tst_Client : public QObject
{
    Q_OBJECT

private slots:
    void logsInEndToEnd();
};

void tst_Client::logsInEndToEnd()
{
    FakeServer server(kServerAddress);
    QVERIFY(server.isListening());

    Client client;
    TestProbe::server(client) = QString::fromLatin1(kServerAddress);
    QSignalSpy connected(&client, &Client::signalConnected);
    QSignalSpy disconnected(&client, &Client::signalDisconnected);

    client.doLogin(QStringLiteral("alice"), QStringLiteral("secret"));
    QCOMPARE(disconnected.size(), 0);
    QCOMPARE(TestProbe::state(client), Client::WaitingDigest);
    QVERIFY(server.accept());

    server.sendFrame(MsgDigest, "challenge");
    const QByteArray ip = server.peerAddress().toLatin1();
    const QByteArray answer = "alice " + ip + ' '
        + QCryptographicHash::hash("challengesecret" + ip, QCryptographicHash::Md5).toHex();
    QVERIFY(server.waitForReceived(5 + answer.size()));
    QCOMPARE(server.received(), FakeServer::frame(MsgResponse, answer));

    server.sendFrame(MsgAuthSuccess, "\xcf\xf0\xe8\xe2\xe5\xf2");
    QTRY_COMPARE(connected.size(), 1);
    QCOMPARE(connected.at(0).at(0).toString(), QString::fromUtf8("Auth success: Привет"));
    QCOMPARE(TestProbe::state(client), Client::Connected);

    client.doLogout();
}

QTEST_GUILESS_MAIN(tst_Client)
#include "tst_client.moc"
