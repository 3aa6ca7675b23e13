/*
 * Tests the main window: that it is always a top-level window, that its height is fixed at 100
 * with a 250 minimum width, that it adds nothing but one AuthWidget as central widget, that a
 * login and logout through that form reach a FakeServer, that closing it ends the event loop with
 * 0, and that the built program keeps running with various arguments. The Window helper builds a
 * MainWindow and takes the form's Client out through TestProbe, so the Client can be logged out
 * and deleted once the window is gone. cleanup fails any test that leaves a modal widget or
 * message box open.
 */
#include "authwidget.h"
#include "boxwatcher.h"
#include "client.h"
#include "fakeserver.h"
#include "mainwindow.h"
#include "testprobe.h"

#include <QDockWidget>
#include <QProcess>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTest>
#include <QToolBar>

#include <memory>

namespace {

// Address the fake server listens on; the same string is written into the Client's server field so
// the form connects there.
const char *const kServerAddress = "127.0.0.5";

// A window as main() builds one. The form's Client outlives the window by
// design, so whoever drops the window ends the Client too.
struct Window
{
    explicit Window(QWidget *parent = nullptr)
        : window(new MainWindow(parent))
    {
        // findChild gives null if the window holds no AuthWidget; client then stays null and the
        // destructor skips it.
        if (auto *form = window->findChild<AuthWidget *>())
            client = TestProbe::client(*form);
    }
    ~Window()
    {
        // The window is destroyed first so the form is gone before its Client is logged out and
        // freed.
        window.reset();
        if (client) {
            client->doLogout();
            delete client;
        }
    }
    MainWindow *operator->() const { return window.get(); }
    MainWindow *get() const { return window.get(); }

    std::unique_ptr<MainWindow> window;
    Client *client = nullptr;
};

// Counts shown top-level widgets; a window still visible from an earlier test would keep closing
// this test's window from being the last close.
int visibleTopLevels()
{
    int n = 0;
    const auto windows = QApplication::topLevelWidgets();
    for (QWidget *w : windows)
        if (w->isVisible())
            ++n;
    return n;
}

} // namespace

class tst_MainWindow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void isTopLevelWindow_data();
    void isTopLevelWindow();
    void sizeLimits();
    void resizeKeepsLimits_data();
    void resizeKeepsLimits();
    void nothingOfItsOwn();
    void centralWidgetIsTheForm();
    void formWorksInsideTheWindow();
    void closingTheWindowEndsTheEventLoopWithZero();
    void programKeepsRunning_data();
    void programKeepsRunning();
};

void tst_MainWindow::initTestCase()
{
    FakeServer::verifyCanListen(kServerAddress);
}

void tst_MainWindow::cleanup()
{
    // Runs after every test row, so a dialog or box left open by one test is reported there and
    // not carried into the next.
    QVERIFY(!QApplication::activeModalWidget());
    QCOMPARE(visibleMessageBoxes(), 0);
}

void tst_MainWindow::isTopLevelWindow_data()
{
    QTest::addColumn<bool>("withParent");
    QTest::newRow("no parent") << false;
    QTest::newRow("given a parent") << true;
}

void tst_MainWindow::isTopLevelWindow()
{
    QFETCH(bool, withParent);
    QWidget parent;
    // Given a parent, the window keeps the parent pointer yet stays a separate Qt::Window rather
    // than a child widget.
    Window w(withParent ? &parent : nullptr);
    QCOMPARE(w->parentWidget(), withParent ? &parent : nullptr);
    QVERIFY(w->isWindow());
    QCOMPARE(w->windowType(), Qt::Window);
}

void tst_MainWindow::sizeLimits()
{
    Window w;
    QCOMPARE(w->minimumWidth(), 250);
    QCOMPARE(w->minimumHeight(), 100);
    // Minimum and maximum height are both 100, so the height is fixed while the width may grow
    // without bound.
    QCOMPARE(w->maximumHeight(), 100);
    QCOMPARE(w->maximumWidth(), QWIDGETSIZE_MAX);

    // The form's own layout must not override them once the window is laid out.
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    QCOMPARE(w->minimumWidth(), 250);
    QCOMPARE(w->minimumHeight(), 100);
    QCOMPARE(w->maximumHeight(), 100);
    QCOMPARE(w->height(), 100);
    QVERIFY(w->width() >= 250);
}

void tst_MainWindow::resizeKeepsLimits_data()
{
    QTest::addColumn<QSize>("requested");
    QTest::addColumn<QSize>("expected");
    // Height always ends at 100; width is raised to 250 but never lowered, e.g. 100x100 becomes
    // 250x100 while 1200x100 stays.
    QTest::newRow("taller") << QSize(400, 300) << QSize(400, 100);
    QTest::newRow("narrower than the minimum") << QSize(100, 100) << QSize(250, 100);
    QTest::newRow("shorter and narrower") << QSize(50, 20) << QSize(250, 100);
    QTest::newRow("much wider") << QSize(1200, 100) << QSize(1200, 100);
}

void tst_MainWindow::resizeKeepsLimits()
{
    QFETCH(QSize, requested);
    QFETCH(QSize, expected);
    Window w;
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));

    w->resize(requested);
    // QTRY_COMPARE retries because the window system may apply the resize after resize() returns.
    QTRY_COMPARE(w->size(), expected);
}

void tst_MainWindow::nothingOfItsOwn()
{
    Window w;
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    QVERIFY(w->windowTitle().isEmpty());
    QVERIFY(w->objectName().isEmpty());
    // menuBar() and statusBar() would create them: look without asking.
    QVERIFY(!w->menuWidget());
    QVERIFY(!w->findChild<QStatusBar *>());
    QVERIFY(w->findChildren<QToolBar *>().isEmpty());
    QVERIFY(w->findChildren<QDockWidget *>().isEmpty());
}

void tst_MainWindow::centralWidgetIsTheForm()
{
    Window w;
    auto *form = qobject_cast<AuthWidget *>(w->centralWidget());
    QVERIFY(form);
    QCOMPARE(form->parentWidget(), w.get());
    // Exactly one AuthWidget, and it holds the login field the login test types into.
    QCOMPARE(w->findChildren<AuthWidget *>().size(), 1);
    QVERIFY(form->findChild<QLineEdit *>(QStringLiteral("login")));
}

// The window as the program shows it: log in and out through its form.
void tst_MainWindow::formWorksInsideTheWindow()
{
    FakeServer server(kServerAddress);
    QVERIFY(server.isListening());
    Window w;
    QVERIFY(w.client);
    // Points the Client at the fake server before any click, so connect goes to kServerAddress.
    TestProbe::server(*w.client) = QString::fromLatin1(kServerAddress);
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    BoxWatcher watcher(w->centralWidget());

    QTest::keyClicks(w->findChild<QLineEdit *>(QStringLiteral("login")), QStringLiteral("alice"));
    QTest::keyClicks(w->findChild<QLineEdit *>(QStringLiteral("password")), QStringLiteral("secret"));
    QTest::mouseClick(w->findChild<QPushButton *>(QStringLiteral("connect")), Qt::LeftButton);
    // Server side of the handshake: accept the connection, send the challenge, then expect one
    // response frame.
    QVERIFY(server.accept());
    QVERIFY(server.sendFrame(MsgDigest, "challenge"));
    const QByteArray answer
        = FakeServer::loginAnswer("alice", server.peerAddress().toLatin1(), "challenge", "secret");
    // The wait length assumes a frame adds five bytes to its payload; the next line checks the
    // exact bytes.
    QVERIFY(server.waitForReceived(5 + answer.size()));
    QCOMPARE(server.received(), FakeServer::frame(MsgResponse, answer));
    QVERIFY(server.sendFrame(MsgAuthSuccess, "welcome"));
    // Retries until one box has settled; on timeout describe() says what the watcher saw.
    QTRY_VERIFY2(watcher.settled(1), qPrintable(watcher.describe()));
    QCOMPARE(watcher.captions(), QStringList {"Connected"});
    QCOMPARE(watcher.texts(), QStringList {"Auth success: welcome"});
    QVERIFY(watcher.boxes.at(0).parentIsForm);
    QCOMPARE(watcher.formNow(), FormState::loggedIn("alice", QString()));

    // The form is checked at once after disconnect, while the server only sees the close later,
    // hence QTRY_VERIFY there.
    QTest::mouseClick(w->findChild<QPushButton *>(QStringLiteral("disconnect")), Qt::LeftButton);
    QCOMPARE(watcher.formNow(), FormState::loggedOut("alice", QString()));
    QTRY_VERIFY(server.peerClosed());
    QVERIFY2(watcher.problems.isEmpty(), qPrintable(watcher.problems.join("; ")));
}

void tst_MainWindow::closingTheWindowEndsTheEventLoopWithZero()
{
    // What main() relies on: Qt quits once its last window has closed.
    QVERIFY(QGuiApplication::quitOnLastWindowClosed());
    // A visible window from an earlier test would keep lastWindowClosed from firing when this one
    // closes.
    QCOMPARE(visibleTopLevels(), 0);

    Window w;
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    QSignalSpy lastClosed(qApp, &QGuiApplication::lastWindowClosed);

    // Queued with zero delay so the close happens inside the loop that exec() starts below.
    QTimer::singleShot(0, w.get(), &QWidget::close);
    // Only if the loop never ends: fail with a result of our own, not a hang.
    QTimer failsafe;
    failsafe.setSingleShot(true);
    connect(&failsafe, &QTimer::timeout, qApp, [] { QCoreApplication::exit(42); });
    failsafe.start(20000);
    // 0 means Qt quit after the last window closed; 42 means the failsafe ended the loop instead.
    const int result = QApplication::exec();
    failsafe.stop();

    QCOMPARE(result, 0);
    // The close must produce exactly one lastWindowClosed.
    QCOMPARE(lastClosed.size(), 1);
    QVERIFY(!w->isVisible());
}

void tst_MainWindow::programKeepsRunning_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("no arguments") << QStringList();
    QTest::newRow("an option Qt does not know") << QStringList {"--no-such-option"};
    QTest::newRow("unknown option and a stray word") << QStringList {"--no-such-option", "stray"};
}

void tst_MainWindow::programKeepsRunning()
{
    QFETCH(QStringList, arguments);
    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The offscreen platform lets the program start without a display.
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    program.setProcessEnvironment(env);
    program.start(QStringLiteral(VELMORIN_BINARY), arguments);
    QVERIFY2(program.waitForStarted(5000), qPrintable(program.errorString()));

    // Still running after one second counts as success; ended is true only if the program exited
    // within that time.
    const bool ended = program.waitForFinished(1000);
    const QByteArray output = program.readAllStandardError();
    // Terminate first and kill only if that fails, so no process outlives the test.
    if (!ended) {
        program.terminate();
        if (!program.waitForFinished(5000)) {
            program.kill();
            program.waitForFinished(5000);
        }
    }
    // On failure the message carries the exit code and whatever the program wrote to stderr.
    QVERIFY2(!ended, qPrintable(QStringLiteral("ended with %1: %2")
                                    .arg(program.exitCode())
                                    .arg(QString::fromLocal8Bit(output))));
}

QTEST_MAIN(tst_MainWindow)
#include "tst_mainwindow.moc"
