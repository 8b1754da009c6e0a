// Printing texts that came from a beacon or a file: nothing in them may steer the terminal or hide what follows.

#include "codec/text_escape.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonParseError>
#include <QRegularExpression>
#include <QTest>

// Each of the three escaping functions has a table of inputs with the exact output expected: free
// text, paths and JSON.
class TestTextEscape : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void escapes_data();
    void escapes();
    void escapesPaths_data();
    void escapesPaths();
    void escapesInJson_data();
    void escapesInJson();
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
    // CR, LF and tab have short forms; the other control characters up to U+009F become \x with
    // two uppercase digits.
    QTest::newRow("line ends and tab") << "a\r\nb\tc"
                                       << "a\\r\\nb\\tc";
    // The input holds a typed backslash, x, 1, B and no control character. It prints with two
    // backslashes, whereas a real ESC prints with one, so the two stay distinct.
    QTest::newRow("backslash doubled, so escapes stay readable one way") << "C:\\new\\x1B"
                                                                         << "C:\\\\new\\\\x1B";
    // Replacing ESC and BEL is enough: the brackets and letters left over are ordinary text.
    QTest::newRow("terminal escape sequence") << "\x1b[2J\x1b]0;title\x07"
                                              << "\\x1B[2J\\x1B]0;title\\x07";
    // The length 5 is needed because the text would otherwise end at its zero character.
    QTest::newRow("zero, backspace, DEL") << QString::fromLatin1("a\0b\x08\x7f", 5) << "a\\x00b\\x08\\x7F";
    // U+009B starts a control sequence by itself, without ESC, so looking for ESC alone would miss
    // it.
    QTest::newRow("C1 controls") << QStringLiteral("\u0085\u009b31m") << "\\x85\\x9B31m";
    // Code points above U+00FF take braces, which mark where the digits end: the "fed" after an
    // override could otherwise be read as more hex digits.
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

// A path keeps its backslashes as they are (a Windows path reads as Windows writes it), but no control character gets
// through.
void TestTextEscape::escapesPaths_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("printed");
    QTest::newRow("Windows path") << "C:\\Users\\anna\\vm.key"
                                  << "C:\\Users\\anna\\vm.key";
    // Doubling would turn the two leading backslashes into four.
    QTest::newRow("UNC path") << "\\\\server\\share\\plan.csv"
                              << "\\\\server\\share\\plan.csv";
    QTest::newRow("Linux path") << "/home/anna/plan.csv"
                                << "/home/anna/plan.csv";
    // The first \x in the result is the path's own, the second stands for ESC. An escaped path
    // therefore cannot be turned back into the original with certainty; it is for display.
    QTest::newRow("escape sequence in a file name") << "C:\\x\x1b[2J.zeo"
                                                    << "C:\\x\\x1B[2J.zeo";
    QTest::newRow("line end and bidirectional override in a file name")
        << QStringLiteral("a\nb\u202Ec") << "a\\nb\\u{202E}c";
}

void TestTextEscape::escapesPaths() {
    QFETCH(QString, path);
    QFETCH(QString, printed);
    QCOMPARE(codec::escapePath(path), printed);
}

// The JSON output escapes the same characters as the text output, as JSON's \u escapes, and a reader still gets the
// value as it came.
void TestTextEscape::escapesInJson_data() {
    QTest::addColumn<QString>("value");
    // UTF-8 bytes including the quotes. Hex digits are lowercase here, unlike in the text output.
    QTest::addColumn<QByteArray>("written"); // the value as it stands in the compact JSON text
    QTest::newRow("plain text") << "2.1.7" << QByteArray("\"2.1.7\"");
    QTest::newRow("C0 escape sequence, as JSON writes it") << "2.1\x1b[2J" << QByteArray("\"2.1\\u001b[2J\"");
    // JSON allows C1 controls, DEL and bidirectional characters unescaped inside strings, so these
    // rows need more than a plain JSON writer does.
    QTest::newRow("C1 control sequence") << QStringLiteral("2.1\u009b31m") << QByteArray("\"2.1\\u009b31m\"");
    QTest::newRow("first and last C1 controls") << QStringLiteral("\u0080a\u009f") << QByteArray("\"\\u0080a\\u009f\"");
    QTest::newRow("DEL") << QStringLiteral("a\u007fb") << QByteArray("\"a\\u007fb\"");
    QTest::newRow("bidirectional override") << QStringLiteral("abc\u202efed") << QByteArray("\"abc\\u202efed\"");
    // The literal is split before "e" because that letter is a hex digit and would be read as part
    // of \x9f.
    QTest::newRow("letters beyond ASCII stay") << QStringLiteral("Gr\u00fc\u00dfe \u00a0\u20ac")
                                               << QByteArray("\"Gr\xc3\xbc\xc3\x9f"
                                                             "e \xc2\xa0\xe2\x82\xac\"");
}

void TestTextEscape::escapesInJson() {
    QFETCH(QString, value);
    QFETCH(QByteArray, written);
    // Puts the value both in a member and in an array. QJsonObject writes its keys in sorted
    // order, so the whole text can be compared.
    const QJsonObject object{{"firmware", value}, {"ships", QJsonArray{value, ""}}};
    const QByteArray compact = codec::escapedJson(QJsonDocument(object));
    QCOMPARE(compact, "{\"firmware\":" + written + ",\"ships\":[" + written + ",\"\"]}");
    for (const auto format : {QJsonDocument::Compact, QJsonDocument::Indented}) {
        const QByteArray json = codec::escapedJson(QJsonDocument(object), format);
        // The line feed is let through for the indented format. The cast matters where char is
        // signed: UTF-8 bytes from 0x80 up would count as negative and fail.
        for (const char byte : json)
            QVERIFY2(static_cast<unsigned char>(byte) >= 0x20 || byte == '\n',
                     qPrintable(QStringLiteral("byte %1 written").arg(int(static_cast<unsigned char>(byte)))));
        // Looks at decoded characters, since the loop above cannot see these: U+009B is the bytes
        // c2 9b in UTF-8, both above 0x20.
        QVERIFY2(
            !QString::fromUtf8(json).contains(QRegularExpression(QStringLiteral("[\\x7f-\\x9f\\x{202a}-\\x{202e}]"))),
            json.constData());
        QJsonParseError error;
        const QJsonDocument read = QJsonDocument::fromJson(json, &error);
        QCOMPARE(error.error, QJsonParseError::NoError);
        // Escaping must change the spelling only, so parsing has to give back the same object.
        QCOMPARE(read.object(), object);
    }
}

QTEST_GUILESS_MAIN(TestTextEscape)
#include "tst_text_escape.moc"
