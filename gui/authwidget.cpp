/*
 * Builds the login form and joins it to one Client: the buttons call doLogin and doLogout, and
 * each of the Client's three signals opens a modal box and then sets the buttons. A box runs its
 * own event loop inside the slot that opened it, and the Client's timer goes on ticking there, so
 * further boxes can open above it. Button states and the cleared password change only once the
 * slot's own box has closed.
 */
#include "authwidget.h"

#include "client.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>

namespace {

// Server texts are shown as they are: left to Qt's guess, one that looks like
// markup would be rendered, and rich text can load local files as images.
void showBox(QWidget *parent, const QString &caption, const QString &msg)
{
    QMessageBox box(QMessageBox::Information, caption, msg, QMessageBox::Ok, parent);
    box.setTextFormat(Qt::PlainText);
    // exec() returns only once the box is closed, and the box lives on this slot's stack frame
    // until then.
    box.exec();
}

} // namespace

AuthWidget::AuthWidget(QWidget *parent)
    : QWidget(parent)
    // Lives as long as the process; the form never deletes it.
    , client(new Client)
{
    auto *playout = new QGridLayout(this);
    playout->setSpacing(5);
    playout->setContentsMargins(5, 5, 5, 5);

    plineeditLogin = new QLineEdit(this);
    // Object names let tests find the fields and buttons as a person would, without private
    // access.
    plineeditLogin->setObjectName(QStringLiteral("login"));
    plineeditPassword = new QLineEdit(this);
    plineeditPassword->setObjectName(QStringLiteral("password"));
    plineeditPassword->setEchoMode(QLineEdit::Password);

    ppushbuttonConnect = new QPushButton(this);
    ppushbuttonConnect->setObjectName(QStringLiteral("connect"));
    ppushbuttonConnect->setText(QStringLiteral("Connect"));
    ppushbuttonDisconnect = new QPushButton(this);
    ppushbuttonDisconnect->setObjectName(QStringLiteral("disconnect"));
    ppushbuttonDisconnect->setText(QStringLiteral("Disconnect"));
    // Disabled until a login succeeds, since nothing is connected yet.
    ppushbuttonDisconnect->setEnabled(false);

    auto *plabel = new QLabel(this);
    plabel->setText(QStringLiteral("Login"));
    playout->addWidget(plabel, 0, 0);
    plabel = new QLabel(this);
    plabel->setText(QStringLiteral("Password"));
    playout->addWidget(plabel, 1, 0);
    playout->addWidget(plineeditLogin, 0, 1);
    playout->addWidget(plineeditPassword, 1, 1);

    auto *phlayout = new QHBoxLayout;
    phlayout->setSpacing(5);
    phlayout->setContentsMargins(5, 5, 5, 5);
    phlayout->addWidget(ppushbuttonConnect);
    phlayout->addWidget(ppushbuttonDisconnect);
    // Row 2, one row high, spanning both columns under the labels and fields.
    playout->addLayout(phlayout, 2, 0, 1, 2);

    connect(ppushbuttonConnect, &QPushButton::clicked, this, &AuthWidget::slotConnect);
    connect(ppushbuttonDisconnect, &QPushButton::clicked, this, &AuthWidget::slotDisconnect);
    connect(client, &Client::signalConnected, this, &AuthWidget::slotConnected);
    connect(client, &Client::signalDisconnected, this, &AuthWidget::slotDisconnected);
    connect(client, &Client::signalMessage, this, &AuthWidget::slotMessage);
}

AuthWidget::~AuthWidget() = default;

void AuthWidget::slotConnect()
{
    // A failing connect step emits signalDisconnected before doLogin returns, so its box may open
    // and close inside this call.
    client->doLogin(plineeditLogin->text(), plineeditPassword->text());
}

void AuthWidget::slotDisconnect()
{
    // doLogout emits no signal, so the buttons are reset here rather than in slotDisconnected.
    client->doLogout();
    ppushbuttonConnect->setEnabled(true);
    ppushbuttonDisconnect->setEnabled(false);
}

void AuthWidget::slotConnected(QString msg)
{
    showBox(this, QStringLiteral("Connected"), msg);
    ppushbuttonConnect->setEnabled(false);
    ppushbuttonDisconnect->setEnabled(true);
    // Cleared only after the box closes; the login text is kept.
    plineeditPassword->setText(QString());
}

void AuthWidget::slotDisconnected(QString msg)
{
    showBox(this, QStringLiteral("Disconnected"), msg);
    ppushbuttonConnect->setEnabled(true);
    ppushbuttonDisconnect->setEnabled(false);
}

void AuthWidget::slotMessage(QString msg)
{
    showBox(this, QStringLiteral("Message"), msg);
}
