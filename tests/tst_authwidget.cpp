/*
 * Drives the login form end to end against a FakeServer on a loopback address. init() builds a
 * fresh AuthWidget for each test and points its Client at that address through TestProbe; the test
 * then types and clicks as a user would while the server scripts the wire. A BoxWatcher attached
 * to the form records every message box that opens, with the form's state at that moment, and
 * closes it the way a data row chooses. Tests can therefore check both the order of the boxes and
 * what the form showed before and after each one. cleanup() requires that no box or modal widget
 * is left, then frees the form before its Client.
 */
#include "authwidget.h"
#include "boxwatcher.h"
#include "client.h"
#include "fakeserver.h"
#include "testprobe.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <cerrno>
#include <cstring>

namespace {

// The fake server's address. init() gives it to the Client as its server, so every click on
// Connect reaches the server the test holds.
const char *const kServerAddress = "127.0.0.4";
// Nothing listens here: connecting is refused without any name look-up.
const char *const kNobodyListens = "127.0.0.94";
// The challenge the server sends. It has no NUL, so all eight bytes go into the digest the answer
// must carry.
const QByteArray kChallenge = "7f3a9c1e";

// Windows-1251, the server's code page, for Russian letters and ASCII.
QByteArray cp1251(const QString &text)
{
    // Maps each character to one byte, so the result has as many bytes as the text has UTF-16
    // units.
    QByteArray bytes;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        // The 64 letters from U+0410 to U+044F lie in order from 0xC0: for example U+0410 becomes
        // 0xC0 and U+044F becomes 0xC0 + 0x3F = 0xFF. The two letters outside that run have bytes
        // of their own. Any other character keeps only its low byte, which is its own code for
        // ASCII.
        if (u >= 0x0410 && u <= 0x044F)
            bytes.append(char(0xC0 + (u - 0x0410)));
        else if (u == 0x0401)
            bytes.append(char(0xA8));
        else if (u == 0x0451)
            bytes.append(char(0xB8));
        else
            bytes.append(char(u));
    }
    return bytes;
}

// Holds an Ё, so the letters outside the main run are encoded as well as the ordinary ones.
const QString kWelcome = QString::fromUtf8("Добро пожаловать, Ёжик");
const QString kLogin = QStringLiteral("alice");
// The password the server's answer is checked against. A successful login empties the password
// field, which the loggedIn(kLogin, QString()) states below expect.
const QString kPassword = QStringLiteral("secret");

// Turns one scenario into three rows, one per way of closing a box, each named "<scenario>,
// <way>". The way goes in first, so a _data function using this must declare its closeBy column
// before the others. columns() then appends the remaining values in column order.
void addCloseByRows(const char *scenario, const std::function<void(QTestData &)> &columns)
{
    const struct
    {
        const char *name;
        BoxWatcher::CloseBy how;
    } ways[] = {
        {"closed by its button", BoxWatcher::ByButton},
        {"closed by Return", BoxWatcher::ByReturn},
        {"closed by its close control", BoxWatcher::ByCloseControl},
    };
    for (const auto &way : ways) {
        // addRow returns the row, so the callback can append the scenario's own columns to it.
        QTestData &row = QTest::addRow("%s, %s", scenario, way.name) << way.how;
        columns(row);
    }
}

} // namespace

// Every slot except the first three runs on a fresh form and Client made by init() and freed by
// cleanup().
class tst_AuthWidget : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void formAsBuilt();
    void gridShape();
    void returnInFieldStartsNoLogin_data();
    void returnInFieldStartsNoLogin();
    void pressReleasedOffConnect_data();
    void pressReleasedOffConnect();
    void disabledDisconnectIgnoresClicks();
    void connectPassesFieldsAsTyped_data();
    void connectPassesFieldsAsTyped();
    void connectAgainBeforeVerdict();
    void setupFailure_data();
    void setupFailure();
    void reactions_data();
    void reactions();
    void disconnect_data();
    void disconnect();
    void frameWhileConnectedBoxOpen_data();
    void frameWhileConnectedBoxOpen();
    void floodStacksAtMostEightBoxes();

private:
    // Looks widgets up by object name and returns null when none exists. formAsBuilt checks that
    // all four are found, so the other tests can rely on them.
    QLineEdit *field(const char *name) const { return form->findChild<QLineEdit *>(QLatin1String(name)); }
    QPushButton *button(const char *name) const { return form->findChild<QPushButton *>(QLatin1String(name)); }
    // The form's Client, reached through TestProbe because the form keeps it private.
    Client *client() const { return TestProbe::client(*form); }

    // Clears each field before typing, so the text replaces what was there. It then checks that
    // each field holds the text exactly, blanks and empty text included.
    void type(const QString &login, const QString &password);
    // A real mouse click at the button's centre. A disabled button therefore ignores it, as it
    // would for a user.
    void click(const char *name) { QTest::mouseClick(button(name), Qt::LeftButton); }
    void answerChallenge(FakeServer &server, const QString &login, const QString &password);
    void acceptLogin(FakeServer &server);
    void logIn(FakeServer &server, BoxWatcher &watcher);
    static void verifyInformationBoxes(const BoxWatcher &watcher);

    AuthWidget *form = nullptr;
};

void tst_AuthWidget::initTestCase()
{
    // Fails the whole suite once, with the reason, when the address and port cannot be bound.
    FakeServer::verifyCanListen(kServerAddress);
}

void tst_AuthWidget::init()
{
    form = new AuthWidget(nullptr);
    // Set before show(), so no click can ever reach the Client's default host.
    TestProbe::server(*client()) = QString::fromLatin1(kServerAddress);
    form->show();
    // Mouse and key events reach the form only once its window is exposed.
    QVERIFY(QTest::qWaitForWindowExposed(form));
}

void tst_AuthWidget::cleanup()
{
    // A box left open here would block the next test, so every test must end with none shown.
    QVERIFY(!QApplication::activeModalWidget());
    QCOMPARE(visibleMessageBoxes(), 0);

    // The form never deletes its Client; the test does, once the form is gone.
    Client *c = client();
    delete form;
    form = nullptr;
    c->doLogout();
    delete c;
}

void tst_AuthWidget::type(const QString &login, const QString &password)
{
    field("login")->clear();
    QTest::keyClicks(field("login"), login);
    field("password")->clear();
    QTest::keyClicks(field("password"), password);
    QCOMPARE(field("login")->text(), login);
    QCOMPARE(field("password")->text(), password);
}

// The server's side of the handshake up to the verdict, on an accepted
// connection: the answer must carry the login and password as typed.
void tst_AuthWidget::answerChallenge(FakeServer &server, const QString &login, const QString &password)
{
    // The challenge frame opens the handshake; the client sends nothing before it.
    QVERIFY(server.sendFrame(MsgDigest, kChallenge));
    // The answer is built from the address the server sees the client by, the same address the
    // client must use in its own digest.
    const QByteArray answer = FakeServer::loginAnswer(login.toLatin1(), server.peerAddress().toLatin1(),
                                                      kChallenge, password.toLatin1());
    // Five header bytes, a type byte and a four-byte length, come before the answer. With a
    // 40-byte answer, for example, this waits for 45 bytes.
    QVERIFY(server.waitForReceived(5 + answer.size()));
    // Comparing the whole of received() also shows that nothing came before or after this one
    // frame.
    QCOMPARE(server.received(), FakeServer::frame(MsgResponse, answer));
}

// Logs kLogin in up to the server's acceptance; the "Connected" box follows.
void tst_AuthWidget::acceptLogin(FakeServer &server)
{
    type(kLogin, kPassword);
    click("connect");
    QVERIFY(server.accept());
    answerChallenge(server, kLogin, kPassword);
    // A failed QVERIFY returns only from the helper, so the caller checks this flag before sending
    // the verdict.
    if (QTest::currentTestFailed())
        return;
    // The welcome text is sent in the server's code page. The box must show it decoded back to
    // kWelcome.
    QVERIFY(server.sendFrame(MsgAuthSuccess, cp1251(kWelcome)));
}

// Logs kLogin in and closes the "Connected" box.
void tst_AuthWidget::logIn(FakeServer &server, BoxWatcher &watcher)
{
    acceptLogin(server);
    if (QTest::currentTestFailed())
        return;
    // Waits for the Connected box to open and be closed by the watcher. describe() explains a
    // timeout.
    QTRY_VERIFY2(watcher.settled(1), qPrintable(watcher.describe()));
    QCOMPARE(watcher.captions(), QStringList {"Connected"});
    // The Connected box is closed by now, and the form shows the login with the password field
    // emptied.
    QCOMPARE(watcher.formNow(), FormState::loggedIn(kLogin, QString()));
}

// Every box is what an information box shows: its icon, one OK button that is
// the default, modal over the form, and the text as plain text.
void tst_AuthWidget::verifyInformationBoxes(const BoxWatcher &watcher)
{
    // Anything wrong the watcher noticed while a box was open is collected in problems and
    // reported here all at once.
    QVERIFY2(watcher.problems.isEmpty(), qPrintable(watcher.problems.join("; ")));
    for (const BoxWatcher::Box &box : watcher.boxes) {
        QCOMPARE(box.icon, QMessageBox::Information);
        QCOMPARE(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
        QVERIFY(box.okIsDefault);
        QVERIFY(box.modal);
        QVERIFY(box.parentIsForm);
        QCOMPARE(box.textFormat, Qt::PlainText);
        // Every recorded box must have been closed, so none can outlive the test.
        QVERIFY(box.closed);
    }
}

void tst_AuthWidget::formAsBuilt()
{
    QLineEdit *login = field("login");
    QLineEdit *password = field("password");
    QPushButton *connect = button("connect");
    QPushButton *disconnect = button("disconnect");
    QVERIFY(login && password && connect && disconnect);
    // Exactly two fields and two buttons, so no control beyond these four exists.
    QCOMPARE(form->findChildren<QLineEdit *>().size(), 2);
    QCOMPARE(form->findChildren<QPushButton *>().size(), 2);
    for (QWidget *w : {static_cast<QWidget *>(login), static_cast<QWidget *>(password),
                       static_cast<QWidget *>(connect), static_cast<QWidget *>(disconnect)})
        QCOMPARE(w->parentWidget(), form);

    QCOMPARE(login->echoMode(), QLineEdit::Normal);
    QCOMPARE(password->echoMode(), QLineEdit::Password);
    QVERIFY(login->text().isEmpty());
    QVERIFY(password->text().isEmpty());
    QVERIFY(login->isEnabled() && password->isEnabled());

    QCOMPARE(connect->text(), QStringLiteral("Connect"));
    QCOMPARE(disconnect->text(), QStringLiteral("Disconnect"));
    QVERIFY(connect->isEnabled());
    // Disconnect starts disabled, since there is nothing to end before a login.
    QVERIFY(!disconnect->isEnabled());
    // Return in a field must not press a button for the user.
    for (QPushButton *b : {connect, disconnect}) {
        QVERIFY(!b->isDefault());
        QVERIFY(!b->autoDefault());
    }

    QStringList labels;
    const auto labelWidgets = form->findChildren<QLabel *>();
    for (const QLabel *l : labelWidgets)
        labels << l->text();
    // findChildren returns the labels in creation order; sorting makes the comparison independent
    // of that order.
    labels.sort();
    QCOMPARE(labels, (QStringList {"Login", "Password"}));

    // Tab walks the form in reading order.
    QCOMPARE(login->nextInFocusChain(), password);
    QCOMPARE(password->nextInFocusChain(), connect);
    QCOMPARE(connect->nextInFocusChain(), disconnect);

    // Building the form opens nothing.
    QCOMPARE(TestProbe::fd(*client()), -1);
    QVERIFY(!TestProbe::timer(*client()).isActive());
}

void tst_AuthWidget::gridShape()
{
    // Five items: two labels and two fields in rows 0 and 1, and one horizontal layout for the
    // buttons in row 2.
    auto *grid = qobject_cast<QGridLayout *>(form->layout());
    QVERIFY(grid);
    QCOMPARE(grid->rowCount(), 3);
    QCOMPARE(grid->columnCount(), 2);
    QCOMPARE(grid->count(), 5);
    QCOMPARE(grid->horizontalSpacing(), 5);
    QCOMPARE(grid->verticalSpacing(), 5);
    QCOMPARE(grid->contentsMargins(), QMargins(5, 5, 5, 5));

    // Returns null for an empty cell or for a non-label widget, so the QVERIFY on the next line
    // catches both.
    auto labelAt = [grid](int row) {
        QLayoutItem *item = grid->itemAtPosition(row, 0);
        return item ? qobject_cast<QLabel *>(item->widget()) : nullptr;
    };
    QVERIFY(labelAt(0) && labelAt(1));
    QCOMPARE(labelAt(0)->text(), QStringLiteral("Login"));
    QCOMPARE(labelAt(1)->text(), QStringLiteral("Password"));
    QVERIFY(grid->itemAtPosition(0, 1));
    QCOMPARE(grid->itemAtPosition(0, 1)->widget(), field("login"));
    QVERIFY(grid->itemAtPosition(1, 1));
    QCOMPARE(grid->itemAtPosition(1, 1)->widget(), field("password"));

    // The buttons sit in a nested layout, not directly in the grid, so the layout is found through
    // the item.
    QLayoutItem *rowItem = grid->itemAtPosition(2, 0);
    QVERIFY(rowItem);
    auto *row = qobject_cast<QHBoxLayout *>(rowItem->layout());
    QVERIFY(row);
    int r = -1, c = -1, rowSpan = 0, columnSpan = 0;
    // The span is checked as well as the position: the button row must cover both columns.
    grid->getItemPosition(grid->indexOf(rowItem), &r, &c, &rowSpan, &columnSpan);
    QCOMPARE(r, 2);
    QCOMPARE(c, 0);
    QCOMPARE(rowSpan, 1);
    QCOMPARE(columnSpan, 2);

    QCOMPARE(row->count(), 2);
    QCOMPARE(row->itemAt(0)->widget(), button("connect"));
    QCOMPARE(row->itemAt(1)->widget(), button("disconnect"));
    QCOMPARE(row->spacing(), 5);
    QCOMPARE(row->contentsMargins(), QMargins(5, 5, 5, 5));
}

void tst_AuthWidget::returnInFieldStartsNoLogin_data()
{
    QTest::addColumn<QByteArray>("fieldName");
    QTest::newRow("in the login field") << QByteArray("login");
    QTest::newRow("in the password field") << QByteArray("password");
}

void tst_AuthWidget::returnInFieldStartsNoLogin()
{
    // Each row presses Return and then Enter, the main and the keypad key, in one of the two
    // fields.
    QFETCH(QByteArray, fieldName);
    FakeServer server(kServerAddress);
    QVERIFY(server.isListening());
    BoxWatcher watcher(form);
    type(kLogin, kPassword);

    QLineEdit *edit = field(fieldName.constData());
    // Key focus needs the window to be active. QTRY waits because activation arrives
    // asynchronously.
    form->activateWindow();
    edit->setFocus();
    QVERIFY(QTest::qWaitForWindowActive(form));
    QTRY_VERIFY(edit->hasFocus());
    QTest::keyClick(edit, Qt::Key_Return);
    QTest::keyClick(edit, Qt::Key_Enter);

    // A login connects before the click's handling returns, so a connection
    // would already be waiting.
    QVERIFY(!server.accept(0));
    QCOMPARE(TestProbe::fd(*client()), -1);
    QCOMPARE(watcher.boxes.size(), 0);
    QCOMPARE(watcher.formNow(), FormState::loggedOut(kLogin, kPassword));

    // The same form does connect on a click.
    click("connect");
    QVERIFY(server.accept());
}

void tst_AuthWidget::pressReleasedOffConnect_data()
{
    // Each row moves the mouse between the press and the release; logsIn says whether the release
    // counts as a click.
    QTest::addColumn<bool>("draggedOff");
    QTest::addColumn<bool>("backOn"); // dragged back on before the release
    QTest::addColumn<bool>("logsIn");

    // As on any button, a press counts only if it is released on it.
    QTest::newRow("released off the button") << false << false << false;
    QTest::newRow("dragged off, released there") << true << false << false;
    QTest::newRow("dragged off and back, released on it") << true << true << true;
}

void tst_AuthWidget::pressReleasedOffConnect()
{
    QFETCH(bool, draggedOff);
    QFETCH(bool, backOn);
    QFETCH(bool, logsIn);
    FakeServer server(kServerAddress);
    QVERIFY(server.isListening());
    BoxWatcher watcher(form);
    type(kLogin, kPassword);

    QPushButton *connect = button("connect");
    const QPoint on = connect->rect().center();
    // A point above the button's top edge, outside its rectangle.
    const QPoint off(on.x(), -connect->height()); // over the password field
    QTest::mousePress(connect, Qt::LeftButton, {}, on);
    // A login connects before the press's handling returns.
    QVERIFY(!server.accept(0));
    if (draggedOff)
        QTest::mouseMove(connect, off);
    if (backOn)
        QTest::mouseMove(connect, on);
    // The release happens where the last move left the pointer, so the event's position matches
    // the drag.
    QTest::mouseRelease(connect, Qt::LeftButton, {}, backOn ? on : off);

    // Only a release on the button connects, and it does so before mouseRelease returns.
    QCOMPARE(server.accept(0), logsIn);
    QCOMPARE(TestProbe::fd(*client()) >= 0, logsIn);
    QCOMPARE(watcher.boxes.size(), 0);
    // Even when connected, the form stays unchanged: no verdict has come yet.
    QCOMPARE(watcher.formNow(), FormState::loggedOut(kLogin, kPassword));
}

void tst_AuthWidget::disabledDisconnectIgnoresClicks()
{
    FakeServer server(kServerAddress);
    QVERIFY(server.isListening());
    BoxWatcher watcher(form);
    type(kLogin, kPassword);
    click("connect");
    QVERIFY(server.accept());

    // A login under way, Disconnect still disabled: its click must not end it.
    QVERIFY(!button("disconnect")->isEnabled());
    click("disconnect");
    // The socket is still open and the server saw no end of stream, so the click did nothing.
    QVERIFY(TestProbe::fd(*client()) >= 0);
    QVERIFY(!server.peerClosed());
    QCOMPARE(watcher.boxes.size(), 0);
    QCOMPARE(watcher.formNow(), FormState::loggedOut(kLogin, kPassword));

    answerChallenge(server, kLogin, kPassword);
    if (QTest::currentTestFailed())
        return;
    // The same login goes on to succeed, which shows the disabled click did not spoil it.
    QVERIFY(server.sendFrame(MsgAuthSuccess, cp1251(kWelcome)));
    QTRY_VERIFY2(watcher.settled(1), qPrintable(watcher.describe()));
    QCOMPARE(watcher.texts(), QStringList {"Auth success: " + kWelcome});
}

void tst_AuthWidget::connectPassesFieldsAsTyped_data()
{
    QTest::addColumn<QString>("login");
    QTest::addColumn<QString>("password");
    QTest::newRow("ordinary") << kLogin << kPassword;
    QTest::newRow("blanks around both, kept") << QStringLiteral("  alice ") << QStringLiteral(" pass word  ");
    // Two null strings: type() clears the fields and types nothing. An empty login is still sent
    // to the server.
    QTest::newRow("both empty") << QString() << QString();
}

void tst_AuthWidget::connectPassesFieldsAsTyped()
{
    QFETCH(QString, login);
    QFETCH(QString, password);
    FakeServer server(kServerAddress);
    QVERIFY(server.isListening());
    BoxWatcher watcher(form);
    type(login, password);

    click("connect");
    QVERIFY(server.accept());
    // Connect shows nothing and switches nothing until the verdict.
    QCOMPARE(watcher.formNow(), FormState::loggedOut(login, password));
    // The answer must carry the fields exactly as typed, including blanks and empty text.
    answerChallenge(server, login, password);
    // No box follows the challenge and answer: only the verdict opens one.
    QCOMPARE(watcher.boxes.size(), 0);
    QCOMPARE(watcher.formNow(), FormState::loggedOut(login, password));
}

void tst_AuthWidget::connectAgainBeforeVerdict()
{
    FakeServer server(kServerAddress);
    QVERIFY(server.isListening());
    BoxWatcher watcher(form);
    type(kLogin, kPassword);
    click("connect");
    QVERIFY(server.accept());

    // A second click takes the texts of that moment and starts over.
    const QString bob = QStringLiteral("bob");
    const QString bobsPassword = QStringLiteral("hunter2");
    type(bob, bobsPassword);
    click("connect");
    // The first connection ends when the second click arrives; peerClosed waits for the end of
    // that stream.
    QTRY_VERIFY(server.peerClosed());
    QCOMPARE(watcher.boxes.size(), 0);
    QCOMPARE(watcher.formNow(), FormState::loggedOut(bob, bobsPassword));

    // The new connection is a second one in the server's backlog, carrying the new texts.
    QVERIFY(server.accept());
    answerChallenge(server, bob, bobsPassword);
    if (QTest::currentTestFailed())
        return;
    QVERIFY(server.sendFrame(MsgAuthSuccess, cp1251(kWelcome)));
    QTRY_VERIFY2(watcher.settled(1), qPrintable(watcher.describe()));
    // The welcome goes to the login of the second click.
    QCOMPARE(watcher.formNow(), FormState::loggedIn(bob, QString()));
}

void tst_AuthWidget::setupFailure_data()
{
    QTest::addColumn<BoxWatcher::CloseBy>("closeBy");
    addCloseByRows("connection refused", [](QTestData &) {});
}

void tst_AuthWidget::setupFailure()
{
    QFETCH(BoxWatcher::CloseBy, closeBy);
    // Overrides what init() set, so the connect is refused at once.
    TestProbe::server(*client()) = QString::fromLatin1(kNobodyListens);
    BoxWatcher watcher(form, closeBy);
    type(kLogin, kPassword);

    click("connect");

    // The box opened and was closed within the click's own handling.
    QCOMPARE(watcher.boxes.size(), 1);
    QVERIFY(watcher.boxes.at(0).closed);
    QCOMPARE(watcher.captions(), QStringList {"Disconnected"});
    // The expected text is the prefix followed directly by the system's text for ECONNREFUSED.
    QCOMPARE(watcher.texts(),
             QStringList {"Connection failed" + QString::fromLocal8Bit(std::strerror(ECONNREFUSED))});
    verifyInformationBoxes(watcher);
    // The box opens over the form as it was typed; a failed set-up changes nothing in it.
    QCOMPARE(watcher.boxes.at(0).formWhenOpened, FormState::loggedOut(kLogin, kPassword));
    QCOMPARE(watcher.formNow(), FormState::loggedOut(kLogin, kPassword));
}

void tst_AuthWidget::reactions_data()
{
    QTest::addColumn<BoxWatcher::CloseBy>("closeBy");
    QTest::addColumn<int>("verdict");
    QTest::addColumn<QString>("verdictText");
    // Columns after closeBy come in the order that the callbacks of addCloseByRows append them.
    QTest::addColumn<QByteArray>("afterLogin");  // bytes the server sends once the verdict's box is closed
    QTest::addColumn<bool>("serverCloses");
    QTest::addColumn<QStringList>("captions");
    QTest::addColumn<QStringList>("texts");
    QTest::addColumn<bool>("loggedInAfter");
    QTest::addColumn<QString>("passwordAfter");

    // Sent in the server's code page and expected back decoded, as for the welcome.
    const QString notice = QString::fromUtf8("Сервер будет перезапущен");
    // Markup that must reach the box unchanged and be shown as plain text, which
    // verifyInformationBoxes checks through textFormat.
    const QString markup = QStringLiteral("<img src='/etc/passwd'><b>x</b>");
    const QString refusal = QString::fromUtf8("Неверный пароль");

    // Acceptance: one Connected box; the form ends logged in with the password field emptied.
    addCloseByRows("acceptance", [&](QTestData &row) {
        row << int(MsgAuthSuccess) << kWelcome << QByteArray() << false
            << QStringList {"Connected"} << QStringList {"Auth success: " + kWelcome} << true << QString();
    });
    addCloseByRows("administrator's acceptance", [&](QTestData &row) {
        row << int(MsgAdminAuthSuccess) << kWelcome << QByteArray() << false
            << QStringList {"Connected"} << QStringList {"Admin auth success: " + kWelcome} << true << QString();
    });
    // Rejection: one Disconnected box whose text is the server's own. The password field keeps
    // what was typed.
    addCloseByRows("rejection", [&](QTestData &row) {
        row << int(MsgAuthRejected) << refusal << QByteArray() << false
            << QStringList {"Disconnected"} << QStringList {refusal} << false << kPassword;
    });
    addCloseByRows("server message while logged in", [&](QTestData &row) {
        row << int(MsgAuthSuccess) << kWelcome << FakeServer::frame(MsgMessage, cp1251(notice)) << false
            << QStringList {"Connected", "Message"} << QStringList {"Auth success: " + kWelcome, notice}
            << true << QString();
    });
    addCloseByRows("markup in a server message", [&](QTestData &row) {
        row << int(MsgAuthSuccess) << markup << FakeServer::frame(MsgMessage, markup.toLatin1()) << false
            << QStringList {"Connected", "Message"} << QStringList {"Auth success: " + markup, markup}
            << true << QString();
    });
    // A rejection after acceptance is not ended as one. It becomes a "Wrong message type" message,
    // and the form stays logged in.
    addCloseByRows("rejection out of turn while logged in", [&](QTestData &row) {
        row << int(MsgAuthSuccess) << kWelcome << FakeServer::frame(MsgAuthRejected, cp1251(refusal)) << false
            << QStringList {"Connected", "Message"}
            << QStringList {"Auth success: " + kWelcome, "Wrong message type"} << true << QString();
    });
    // The server's close after acceptance brings a Disconnected box, and the form ends logged out
    // with the password field still empty.
    addCloseByRows("server closes while logged in", [&](QTestData &row) {
        row << int(MsgAuthSuccess) << kWelcome << QByteArray() << true
            << QStringList {"Connected", "Disconnected"}
            << QStringList {"Auth success: " + kWelcome, "Connection closed by server"} << false << QString();
    });
}

void tst_AuthWidget::reactions()
{
    QFETCH(BoxWatcher::CloseBy, closeBy);
    QFETCH(int, verdict);
    QFETCH(QString, verdictText);
    QFETCH(QByteArray, afterLogin);
    QFETCH(bool, serverCloses);
    QFETCH(QStringList, captions);
    QFETCH(QStringList, texts);
    QFETCH(bool, loggedInAfter);
    QFETCH(QString, passwordAfter);

    FakeServer server(kServerAddress);
    QVERIFY(server.isListening());
    BoxWatcher watcher(form, closeBy);
    type(kLogin, kPassword);
    click("connect");
    QVERIFY(server.accept());
    answerChallenge(server, kLogin, kPassword);
    if (QTest::currentTestFailed())
        return;

    // The verdict type comes from the row as an int and is narrowed back to the frame's type byte.
    QVERIFY(server.sendFrame(uchar(verdict), cp1251(verdictText)));
    QTRY_VERIFY2(watcher.settled(1), qPrintable(watcher.describe()));
    // The state the verdict left, taken once its box is closed. Later boxes must open over exactly
    // this state.
    const FormState afterVerdict = watcher.formNow();
    if (!afterLogin.isEmpty())
        QVERIFY(server.send(afterLogin));
    if (serverCloses)
        server.close();
    // Waits until as many boxes as the row expects have been opened and closed.
    QTRY_VERIFY2(watcher.settled(int(captions.size())), qPrintable(watcher.describe()));

    QCOMPARE(watcher.captions(), captions);
    QCOMPARE(watcher.texts(), texts);
    verifyInformationBoxes(watcher);
    // Nothing switches while the verdict's box is open; later boxes come
    // over the state the verdict left.
    QCOMPARE(watcher.boxes.at(0).formWhenOpened, FormState::loggedOut(kLogin, kPassword));
    for (qsizetype i = 1; i < watcher.boxes.size(); ++i)
        QCOMPARE(watcher.boxes.at(i).formWhenOpened, afterVerdict);

    const FormState expected = loggedInAfter ? FormState::loggedIn(kLogin, passwordAfter)
                                             : FormState::loggedOut(kLogin, passwordAfter);
    QCOMPARE(watcher.formNow(), expected);
    // Only a rejection (or the server itself) ends the connection.
    if (verdict == MsgAuthRejected)
        QTRY_VERIFY(server.peerClosed());
    else if (server.hasPeer())
        QVERIFY(!server.peerClosed());
}

void tst_AuthWidget::disconnect_data()
{
    // Typed after the login, when the password field is already empty.
    QTest::addColumn<QString>("typedSince");  // into the password field, after the login
    QTest::newRow("right after the login") << QString();
    QTest::newRow("with a password typed since") << QStringLiteral("another");
}

void tst_AuthWidget::disconnect()
{
    QFETCH(QString, typedSince);
    FakeServer server(kServerAddress);
    QVERIFY(server.isListening());
    BoxWatcher watcher(form);
    logIn(server, watcher);
    if (QTest::currentTestFailed())
        return;
    QTest::keyClicks(field("password"), typedSince);
    // Everything the server has received up to the click. After the click nothing more may arrive.
    const QByteArray sentBefore = server.received();

    click("disconnect");
    // Disconnect opens no box of its own. The one box is still the Connected box from the login.
    QCOMPARE(watcher.boxes.size(), 1);
    // The form switches back at once, keeping whatever the password field holds now.
    QCOMPARE(watcher.formNow(), FormState::loggedOut(kLogin, typedSince));
    // Closed quietly: nothing more on the wire, just the end of the stream.
    QTRY_VERIFY(server.peerClosed());
    QCOMPARE(server.received(), sentBefore);

    // Connect works again, with what the fields hold now.
    click("connect");
    QVERIFY(server.accept());
    // The new answer carries the current password field, which may be empty.
    answerChallenge(server, kLogin, typedSince);
    QCOMPARE(watcher.boxes.size(), 1);
}

void tst_AuthWidget::frameWhileConnectedBoxOpen_data()
{
    QTest::addColumn<BoxWatcher::CloseBy>("closeBy");
    // Each row sends a frame while the Connected box is open, or closes the connection, so that a
    // second box opens over the first.
    QTest::addColumn<QByteArray>("frame"); // sent as the box opens; none: the server closes
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QString>("text");

    const QString news = QString::fromUtf8("Новое сообщение");
    addCloseByRows("message over the open box", [&](QTestData &row) {
        row << FakeServer::frame(MsgMessage, cp1251(news)) << QStringLiteral("Message") << news;
    });
    const QString reason = QString::fromUtf8("Сеанс прерван");
    // These two rows have one closing way only, because both end in a Disconnected box.
    QTest::newRow("server closes") << BoxWatcher::ByButton << QByteArray() << QStringLiteral("Disconnected")
                                   << QStringLiteral("Connection closed by server");
    QTest::newRow("server rejects after all")
        << BoxWatcher::ByButton << FakeServer::frame(MsgAuthRejected, cp1251(reason))
        << QStringLiteral("Disconnected") << reason;
}

void tst_AuthWidget::frameWhileConnectedBoxOpen()
{
    QFETCH(BoxWatcher::CloseBy, closeBy);
    QFETCH(QByteArray, frame);
    QFETCH(QString, caption);
    QFETCH(QString, text);
    FakeServer server(kServerAddress);
    QVERIFY(server.isListening());
    BoxWatcher watcher(form, closeBy);
    // Boxes stay open until the hooks close them, so the second box opens while the first is still
    // shown.
    watcher.closeAutomatically = false;
    FormState afterInnerClosed;
    // When box 0 opens, the server acts and box 1 opens nested over it. Box 1 is closed at once,
    // which runs the hook below.
    watcher.whenOpened = [&](int i) {
        if (i != 0)
            watcher.closeTop();
        else if (frame.isEmpty())
            server.close();
        else
            server.send(frame);
    };
    // Once box 1 closes, the form is captured while box 0 is still open. Box 0 is closed only
    // after that capture.
    watcher.whenClosed = [&](int i) {
        if (i == 1) {
            afterInnerClosed = watcher.formNow();
            watcher.closeTop();
        }
    };

    acceptLogin(server);
    if (QTest::currentTestFailed())
        return;
    // Both boxes opened and closed, the inner one before the outer.
    QTRY_VERIFY2(watcher.settled(2), qPrintable(watcher.describe()));

    QCOMPARE(watcher.captions(), (QStringList {"Connected", caption}));
    QCOMPARE(watcher.texts(), (QStringList {"Auth success: " + kWelcome, text}));
    verifyInformationBoxes(watcher);
    // Two boxes were shown at once: the inner one opened while the outer was still open.
    QCOMPARE(watcher.boxes.at(1).openAtOnce, 2);
    QCOMPARE(watcher.boxes.at(1).formWhenOpened, FormState::loggedOut(kLogin, kPassword));
    // Closing the inner box switches nothing. Even after a disconnect or a rejection, the form
    // still shows the state from before the verdict.
    QCOMPARE(afterInnerClosed, FormState::loggedOut(kLogin, kPassword));
    // The outer box's slot runs last.
    QCOMPARE(watcher.formNow(), FormState::loggedIn(kLogin, QString()));

    // Clicking Disconnect now ends the connection without a box, and leaves the password field
    // empty as the login left it.
    click("disconnect");
    QCOMPARE(watcher.boxes.size(), 2);
    QCOMPARE(watcher.formNow(), FormState::loggedOut(kLogin, QString()));
}

void tst_AuthWidget::floodStacksAtMostEightBoxes()
{
    FakeServer server(kServerAddress);
    QVERIFY(server.isListening());
    BoxWatcher watcher(form);
    logIn(server, watcher);
    if (QTest::currentTestFailed())
        return;

    // Hold every box open until eight are, then see that ticks open no
    // ninth while the rest of the flood waits, and close them all.
    watcher.closeAutomatically = false;
    // Filled in by the hook. The checks after the wait fail if the hook never found eight boxes
    // open.
    bool checked = false;
    qsizetype beforeTicks = -1;
    qsizetype afterTicks = -1;
    // Runs as each box opens. It acts only once, on the first opening that makes eight boxes open
    // at the same time.
    watcher.whenOpened = [&](int) {
        if (checked || watcher.openCount() < 8)
            return;
        checked = true;
        // Set before the hook releases the boxes, so the flood's later boxes close by themselves.
        watcher.closeAutomatically = true;
        beforeTicks = watcher.boxes.size();
        // Ten direct ticks, each a chance to open a ninth box. The count must not grow.
        for (int i = 0; i < 10; ++i)
            client()->slotTimerTick();
        afterTicks = watcher.boxes.size();
        watcher.releaseAll();
    };

    QByteArray flood;
    QStringList texts {"Auth success: " + kWelcome};
    // Twenty message frames, each named with its number, so the order of the boxes can be checked
    // against texts.
    for (int i = 1; i <= 20; ++i) {
        const QString text = QString::fromUtf8("сообщение %1").arg(i);
        flood += FakeServer::frame(MsgMessage, cp1251(text));
        texts << text;
    }
    // The whole flood goes out in one send.
    QVERIFY(server.send(flood));
    // One Connected box and twenty message boxes. The 30-second limit allows for opening and
    // closing all of them.
    QTRY_VERIFY2_WITH_TIMEOUT(watcher.settled(21), qPrintable(watcher.describe()), 30000);

    QVERIFY(checked);
    QCOMPARE(afterTicks, beforeTicks);
    // The stack reached eight boxes and never nine.
    QCOMPARE(watcher.maxOpenAtOnce, 8);
    QStringList captions(20, QStringLiteral("Message"));
    captions.prepend(QStringLiteral("Connected"));
    QCOMPARE(watcher.captions(), captions);
    QCOMPARE(watcher.texts(), texts);
    verifyInformationBoxes(watcher);
    QCOMPARE(watcher.formNow(), FormState::loggedIn(kLogin, QString()));
}

// The tests need a QApplication, since they build and show widgets.
QTEST_MAIN(tst_AuthWidget)
#include "tst_authwidget.moc"
