/*
 * Tests rus_conv, which rewrites a NUL-terminated byte string in place between windows-1251 and
 * KOI8-R for the directions "wk" and "kw". Expected bytes come from Qt's codecs: each high byte is
 * decoded with the source code page and, only if it is a Russian letter by Unicode, encoded with
 * the target; every other byte must pass unchanged. Further tests check fixed byte pairs, ASCII,
 * stopping at the first NUL, round trips and the error text written to stderr for any other
 * direction, which captureStderr collects by redirecting descriptor 2 into a temporary file.
 */
#include "rus_conv.h"

#include <QFile>
#include <QStringDecoder>
#include <QStringEncoder>
#include <QTemporaryFile>
#include <QTest>

#include <cstdio>
#include <unistd.h>

namespace {

// The letters of the Russian alphabet by Unicode, so the oracle owes nothing
// to either code page's byte ranges.
bool isCyrillicLetter(QChar c)
{
    // 0x0410 to 0x044F hold 64 letters, and the two extra code points make the 66 that
    // tablesAgainstQtCodecs counts.
    const char16_t u = c.unicode();
    return (u >= 0x0410 && u <= 0x044F) || u == 0x0401 || u == 0x0451;
}

// text is taken by value, so the caller's array is left alone; QByteArray keeps a NUL after its
// data, which rus_conv reads up to.
QByteArray converted(const char *direction, QByteArray text)
{
    rus_conv(direction, text.data());
    return text;
}

// What the code writes to standard error while f runs.
template <typename F>
QByteArray captureStderr(F f)
{
    QTemporaryFile file;
    if (!file.open())
        return "<no temporary file>";
    // Flush so earlier buffered output is not written into the file, and again after f so its
    // output lands there before stderr is restored.
    std::fflush(stderr);
    // Keep a duplicate of the real stderr descriptor so it can be put back afterwards.
    const int saved = dup(STDERR_FILENO);
    dup2(file.handle(), STDERR_FILENO);
    f();
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    // Rewind, since writing through the descriptor left the file position at the end.
    file.seek(0);
    return file.readAll();
}

} // namespace

class tst_RusConv : public QObject
{
    Q_OBJECT

private slots:
    void tablesAgainstQtCodecs_data();
    void tablesAgainstQtCodecs();
    void asciiNeverChanges();
    void knownBytes_data();
    void knownBytes();
    void stopsAtFirstNul();
    void roundTrips();
    void unknownDirection_data();
    void unknownDirection();
};

void tst_RusConv::tablesAgainstQtCodecs_data()
{
    QTest::addColumn<QByteArray>("direction");
    QTest::addColumn<QByteArray>("from");
    QTest::addColumn<QByteArray>("to");

    QTest::newRow("wk") << QByteArray("wk") << QByteArray("windows-1251") << QByteArray("KOI8-R");
    QTest::newRow("kw") << QByteArray("kw") << QByteArray("KOI8-R") << QByteArray("windows-1251");
}

void tst_RusConv::tablesAgainstQtCodecs()
{
    QFETCH(QByteArray, direction);
    QFETCH(QByteArray, from);
    QFETCH(QByteArray, to);

    QStringDecoder decode(from.constData());
    QStringEncoder encode(to.constData());
    QVERIFY(decode.isValid());
    QVERIFY(encode.isValid());

    int letters = 0;
    // Only the high half is scanned; the low half is ASCII and is covered by asciiNeverChanges.
    for (int b = 0x80; b <= 0xFF; ++b) {
        const QByteArray in(1, char(b));
        const QString decoded = decode(in);
        QCOMPARE(decoded.size(), 1);

        // High-half non-letters must stay as they are, even though the two code pages may place
        // them differently.
        QByteArray expected = in;
        if (isCyrillicLetter(decoded.at(0))) {
            ++letters;
            expected = encode(decoded);
        }
        const QByteArray got = converted(direction.constData(), in);
        QVERIFY2(got == expected,
                 qPrintable(QStringLiteral("byte 0x%1 gave 0x%2, expected 0x%3")
                                .arg(b, 2, 16)
                                .arg(QString::fromLatin1(got.toHex()), QString::fromLatin1(expected.toHex()))));
    }
    // Guards the oracle itself: each of the 66 letters must appear once among the source code
    // page's high bytes.
    QCOMPARE(letters, 66);
}

void tst_RusConv::asciiNeverChanges()
{
    QByteArray ascii;
    // Starts at 1 because a 0 byte would end the string for rus_conv.
    for (int b = 1; b < 0x80; ++b)
        ascii.append(char(b));
    QCOMPARE(converted("wk", ascii), ascii);
    QCOMPARE(converted("kw", ascii), ascii);
}

void tst_RusConv::knownBytes_data()
{
    QTest::addColumn<QByteArray>("direction");
    QTest::addColumn<QByteArray>("in");
    QTest::addColumn<QByteArray>("out");

    // Fixed pairs checked without Qt's codecs; rows whose names end in "stay" list non-letters
    // that must come back unchanged.
    QTest::newRow("wk Yo zhe") << QByteArray("wk") << QByteArray("\xA8\xE6") << QByteArray("\xB3\xD6");
    QTest::newRow("wk A Ya a ya") << QByteArray("wk") << QByteArray("\xC0\xDF\xE0\xFF") << QByteArray("\xE1\xF1\xC1\xD1");
    QTest::newRow("wk yo") << QByteArray("wk") << QByteArray("\xB8") << QByteArray("\xA3");
    QTest::newRow("wk nbsp copy deg dot stay") << QByteArray("wk") << QByteArray("\xA0\xA9\xB0\xB7") << QByteArray("\xA0\xA9\xB0\xB7");
    QTest::newRow("wk letters among ascii") << QByteArray("wk") << QByteArray("id \xCF\xF0\xE8\xE2\xE5\xF2 42") << QByteArray("id \xF0\xD2\xC9\xD7\xC5\xD4 42");
    QTest::newRow("kw Yo zhe") << QByteArray("kw") << QByteArray("\xB3\xD6") << QByteArray("\xA8\xE6");
    QTest::newRow("kw yu") << QByteArray("kw") << QByteArray("\xC0") << QByteArray("\xFE");
    QTest::newRow("kw A hard sign yo") << QByteArray("kw") << QByteArray("\xE1\xFF\xA3") << QByteArray("\xC0\xDA\xB8");
    QTest::newRow("kw nbsp deg dot copy stay") << QByteArray("kw") << QByteArray("\x9A\x9C\x9E\xBF") << QByteArray("\x9A\x9C\x9E\xBF");
}

void tst_RusConv::knownBytes()
{
    QFETCH(QByteArray, direction);
    QFETCH(QByteArray, in);
    QFETCH(QByteArray, out);

    QCOMPARE(converted(direction.constData(), in), out);
}

void tst_RusConv::stopsAtFirstNul()
{
    // The first C0 C1 become E1 E2, while the copy after the NUL is left as it was, showing
    // conversion stops there.
    QByteArray text("\xC0\xC1", 2);
    text.append('\0');
    text.append("\xC0\xC1");
    QCOMPARE(converted("wk", text), QByteArray("\xE1\xE2\0\xC0\xC1", 5));

    // A NUL at position 0 means nothing at all is converted.
    QByteArray leadingNul("\0\xC0", 2);
    QCOMPARE(converted("wk", leadingNul), leadingNul);

    QByteArray empty("");
    QCOMPARE(converted("wk", empty), QByteArray(""));
}

void tst_RusConv::roundTrips()
{
    for (int b = 0x80; b <= 0xFF; ++b) {
        const QByteArray in(1, char(b));

        QByteArray there = converted("kw", converted("wk", in));
        // A byte comes back unchanged except 0xA3 and 0xB3 in this order, which return as 0xB8 and
        // 0xA8; the reverse order has the mirror exceptions below.
        QByteArray expected = b == 0xA3 ? QByteArray("\xB8") : b == 0xB3 ? QByteArray("\xA8") : in;
        QVERIFY2(there == expected, qPrintable(QStringLiteral("wk then kw of 0x%1").arg(b, 2, 16)));

        there = converted("wk", converted("kw", in));
        expected = b == 0xA8 ? QByteArray("\xB3") : b == 0xB8 ? QByteArray("\xA3") : in;
        QVERIFY2(there == expected, qPrintable(QStringLiteral("kw then wk of 0x%1").arg(b, 2, 16)));
    }
}

void tst_RusConv::unknownDirection_data()
{
    QTest::addColumn<QByteArray>("direction");

    // Matching is exact and case-sensitive: capitals, a single letter, an empty string or a longer
    // string starting with a valid direction are all rejected.
    QTest::newRow("capitals") << QByteArray("WK");
    QTest::newRow("one letter") << QByteArray("w");
    QTest::newRow("empty") << QByteArray("");
    QTest::newRow("longer") << QByteArray("wkx");
    QTest::newRow("longer, the other way") << QByteArray("kwx");
}

void tst_RusConv::unknownDirection()
{
    QFETCH(QByteArray, direction);

    QByteArray text("\xC0\xE0 abc");
    const QByteArray original = text;
    const QByteArray err = captureStderr([&] { rus_conv(direction.constData(), text.data()); });

    // For a rejected direction the text is left as it was and exactly this message goes to stderr.
    QCOMPARE(text, original);
    QCOMPARE(err, "\nError - \"to\" in call to rus_conv() is \"" + direction
                      + "\", must be \"wk\" or \"kw\".\nWarning - Sending message without converting string.\n");
}

QTEST_APPLESS_MAIN(tst_RusConv)
#include "tst_rus_conv.moc"
