#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QEvent>
#include <QLineEdit>
#include <QList>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QStringList>
#include <QTest>
#include <QTimer>

#include <functional>

// What the login form shows at one moment: both buttons' enabled flags and
// both fields' texts, found by object name as a person would see them.
struct FormState
{
    bool connectEnabled = false;
    bool disconnectEnabled = false;
    QString login;
    QString password;

    static FormState of(const QWidget *form)
    {
        FormState s;
        if (!form)
            return s;
        if (auto *b = form->findChild<QPushButton *>(QStringLiteral("connect")))
            s.connectEnabled = b->isEnabled();
        if (auto *b = form->findChild<QPushButton *>(QStringLiteral("disconnect")))
            s.disconnectEnabled = b->isEnabled();
        if (auto *e = form->findChild<QLineEdit *>(QStringLiteral("login")))
            s.login = e->text();
        if (auto *e = form->findChild<QLineEdit *>(QStringLiteral("password")))
            s.password = e->text();
        return s;
    }

    // Connect enabled and Disconnect disabled: nobody is logged in.
    static FormState loggedOut(const QString &login, const QString &password)
    {
        return {true, false, login, password};
    }
    static FormState loggedIn(const QString &login, const QString &password)
    {
        return {false, true, login, password};
    }

    friend bool operator==(const FormState &a, const FormState &b)
    {
        return a.connectEnabled == b.connectEnabled && a.disconnectEnabled == b.disconnectEnabled
            && a.login == b.login && a.password == b.password;
    }
    friend bool operator!=(const FormState &a, const FormState &b) { return !(a == b); }
};

inline char *toString(const FormState &s)
{
    const QString text = QStringLiteral("Connect %1, Disconnect %2, login \"%3\", password \"%4\"")
                             .arg(s.connectEnabled ? "enabled" : "disabled",
                                  s.disconnectEnabled ? "enabled" : "disabled", s.login, s.password);
    return qstrdup(text.toUtf8().constData());
}

// Watches for the modal message boxes the form opens, records what each showed
// and closes them top first, the way a person would.
//
// A box runs its own nested event loop inside the slot that opened it, while
// the test function waits further down the stack; so everything done to an open
// box happens from queued callbacks run inside that loop.
class BoxWatcher : public QObject
{
public:
    enum CloseBy { ByButton, ByReturn, ByCloseControl };

    struct Box
    {
        QString caption;
        QString text;
        Qt::TextFormat textFormat = Qt::AutoText;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        QMessageBox::StandardButtons buttons;
        bool modal = false;
        bool parentIsForm = false;
        bool okIsDefault = false;
        int openAtOnce = 0;        // open boxes, this one included, as it appeared
        FormState formWhenOpened;  // read as the box appeared
        bool closed = false;       // its slot has gone on past the box
    };

    explicit BoxWatcher(QWidget *form, CloseBy how = ByButton)
        : form(form), how(how)
    {
        qApp->installEventFilter(this);
        // Only a failing test ever gets here: rather than hang under boxes
        // nobody will close, close them and say so.
        failsafe.setSingleShot(true);
        failsafe.setInterval(10000);
        QObject::connect(&failsafe, &QTimer::timeout, this, [this] {
            if (open.isEmpty())
                return;
            problems << QStringLiteral("%1 box(es) still held open after 10 s without anything "
                                      "new appearing; closed by the failsafe").arg(open.size());
            closeAutomatically = true;
            closeTop();
        });
    }
    ~BoxWatcher() override { qApp->removeEventFilter(this); }

    QList<Box> boxes;           // in the order they opened
    QStringList problems;       // anything that went against the rules above
    int maxOpenAtOnce = 0;
    bool closeAutomatically = true;

    // Both run queued inside whatever event loop is innermost: whenOpened once
    // the box is fully shown, whenClosed once its slot has gone on past it.
    std::function<void(int)> whenOpened;
    std::function<void(int)> whenClosed;

    int openCount() const { return int(open.size()); }
    bool settled(int count) const { return boxes.size() == count && open.isEmpty(); }
    FormState formNow() const { return FormState::of(form); }

    QStringList captions() const
    {
        QStringList l;
        for (const Box &b : boxes)
            l << b.caption;
        return l;
    }
    QStringList texts() const
    {
        QStringList l;
        for (const Box &b : boxes)
            l << b.text;
        return l;
    }

    // One line per box, for failure messages.
    QString describe() const
    {
        QStringList lines;
        for (const Box &b : boxes)
            lines << QStringLiteral("[%1%2] %3").arg(b.caption, b.closed ? "" : ", open", b.text);
        lines << problems;
        return lines.join(QLatin1String("; "));
    }

    // Closes the uppermost box; it must be the one opened last of those open.
    void closeTop()
    {
        // A box already hidden is on its way out: its slot just has not
        // gone on yet.
        QMessageBox *box = nullptr;
        for (qsizetype i = open.size() - 1; i >= 0 && !box; --i)
            if (open.at(i).box && open.at(i).box->isVisible())
                box = open.at(i).box;
        if (!box)
            return;
        if (QApplication::activeModalWidget() != box)
            problems << QStringLiteral("the active modal widget is not the box opened last");
        switch (how) {
        case ByButton:
            if (QAbstractButton *ok = box->button(QMessageBox::Ok))
                QTest::mouseClick(ok, Qt::LeftButton);
            break;
        case ByReturn: {
            QWidget *target = box->focusWidget() ? box->focusWidget() : box;
            QTest::keyClick(target, Qt::Key_Return);
            break;
        }
        case ByCloseControl:
            box->close();
            break;
        }
        if (box->isVisible()) {
            problems << QStringLiteral("box \"%1\" did not close").arg(box->windowTitle());
            box->done(0);
        }
    }

    // From now on every box is closed as soon as it can be, those already
    // open included.
    void releaseAll()
    {
        closeAutomatically = true;
        QTimer::singleShot(0, this, [this] { closeTop(); });
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Show) {
            auto *box = qobject_cast<QMessageBox *>(watched);
            if (box && !isOpen(box))
                record(box);
        }
        return QObject::eventFilter(watched, event);
    }

private:
    struct Open
    {
        QPointer<QMessageBox> box;
        int index;
    };

    bool isOpen(const QMessageBox *box) const
    {
        for (const Open &o : open)
            if (o.box == box)
                return true;
        return false;
    }

    void record(QMessageBox *box)
    {
        const int index = int(boxes.size());
        open.append({box, index});
        Box b;
        b.caption = box->windowTitle();
        b.text = box->text();
        b.textFormat = box->textFormat();
        b.icon = box->icon();
        b.buttons = box->standardButtons();
        b.modal = box->isModal();
        b.parentIsForm = form && box->parentWidget() == form;
        b.openAtOnce = int(open.size());
        b.formWhenOpened = formNow();
        boxes.append(b);
        maxOpenAtOnce = qMax(maxOpenAtOnce, b.openAtOnce);
        failsafe.start();

        // The slot's box lives on its stack: gone means the slot has gone on.
        QObject::connect(box, &QObject::destroyed, this, [this, index] { forget(index); });
        QTimer::singleShot(0, this, [this, index] { opened(index); });
    }

    void opened(int index)
    {
        for (const Open &o : open) {
            if (o.index == index && o.box) {
                auto *ok = qobject_cast<QPushButton *>(o.box->button(QMessageBox::Ok));
                boxes[index].okIsDefault = ok && ok->isDefault();
            }
        }
        if (whenOpened)
            whenOpened(index);
        if (closeAutomatically)
            closeTop();
    }

    void forget(int index)
    {
        boxes[index].closed = true;
        for (qsizetype i = 0; i < open.size(); ++i) {
            if (open.at(i).index == index) {
                if (i != open.size() - 1)
                    problems << QStringLiteral("box %1 closed before a box above it").arg(index);
                open.removeAt(i);
                break;
            }
        }
        QTimer::singleShot(0, this, [this, index] {
            if (whenClosed)
                whenClosed(index);
            if (closeAutomatically)
                closeTop();
        });
    }

    QPointer<QWidget> form;
    CloseBy how;
    QList<Open> open;
    QTimer failsafe;
};

Q_DECLARE_METATYPE(BoxWatcher::CloseBy)

// Every top-level message box still shown; none should be once a test is over.
inline int visibleMessageBoxes()
{
    int n = 0;
    const auto windows = QApplication::topLevelWidgets();
    for (QWidget *w : windows)
        if (qobject_cast<QMessageBox *>(w) && w->isVisible())
            ++n;
    return n;
}
