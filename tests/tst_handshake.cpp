#include <QTest>

class tst_handshake : public QObject
{
    Q_OBJECT
};

QTEST_MAIN(tst_handshake)
#include "tst_handshake.moc"
