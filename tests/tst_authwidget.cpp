#include <QTest>

class tst_authwidget : public QObject
{
    Q_OBJECT
};

QTEST_MAIN(tst_authwidget)
#include "tst_authwidget.moc"
