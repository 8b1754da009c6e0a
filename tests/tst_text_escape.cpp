// Printing texts that came from a beacon or a file: nothing in them may steer the terminal or hide what follows.

#include "codec/text_escape.h"

#include <QTest>

class TestTextEscape : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void escapes_data();
    void escapes();
};

void TestTextEscape::escapes_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("printed");

    QTest::newRow("plain text stays") << "Programming successful."
                                      << "Programming successful.";
    QTest::newRow("empty") << ""
                           << "";
    QTest::newRow("letters beyond ASCII stay")
        << QStringLiteral("Gr\u00fc\u00dfe \u20ac \U0001F6A2") << QStringLiteral("Gr\u00fc\u00dfe \u20ac \U0001F6A2");
    QTest::newRow("line ends and tab") << "a\r\nb\tc"
                                       << "a\\r\\nb\\tc";
    QTest::newRow("backslash doubled, so escapes stay readable one way") << "C:\\new\\x1B"
                                                                         << "C:\\\\new\\\\x1B";
    QTest::newRow("terminal escape sequence") << "\x1b[2J\x1b]0;title\x07"
                                              << "\\x1B[2J\\x1B]0;title\\x07";
    QTest::newRow("zero, backspace, DEL") << QString::fromLatin1("a\0b\x08\x7f", 5) << "a\\x00b\\x08\\x7F";
    QTest::newRow("C1 controls") << QStringLiteral("\u0085\u009b31m") << "\\x85\\x9B31m";
    QTest::newRow("bidirectional override and isolates")
        << QStringLiteral("abc\u202Efed\u2066x\u2069\u200F") << "abc\\u{202E}fed\\u{2066}x\\u{2069}\\u{200F}";
    QTest::newRow("no-break space and soft hyphen stay")
        << QStringLiteral("a\u00a0b\u00adc") << QStringLiteral("a\u00a0b\u00adc");
}

void TestTextEscape::escapes() {
    QFETCH(QString, text);
    QFETCH(QString, printed);
    QCOMPARE(codec::escapeControlCharacters(text), printed);
}

QTEST_GUILESS_MAIN(TestTextEscape)
#include "tst_text_escape.moc"
