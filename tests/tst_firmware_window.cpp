// The firmware-update window as a user meets it: controls and captions, the Config tab only in service mode, the
// window closing itself when its port cannot be opened, and an update driven through its buttons. Offscreen.

#include "bootloader/firmware_window.h"
#include "sim/beacon_sim.h"
#include "sim/zeo_image.h"
#include "support/modal_answerer.h"

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

class TestFirmwareWindow : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void controls_data();
    void controls();
    void configTabOnlyInServiceMode_data();
    void configTabOnlyInServiceMode();
    void closesWhenThePortCannotBeOpened();
    void updateThroughTheButtons();
};

void TestFirmwareWindow::controls_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QRect>("geometry");
    QTest::addColumn<QString>("caption");
    auto row = [](const char *name, QRect g, const char *caption) {
        QTest::newRow(name) << QString(name) << g << QString(caption);
    };
    row("PageControl2", {0, 0, 661, 297}, "");
    row("Panel_SW_old", {384, 32, 105, 25}, "");
    row("Panel_SW_new", {384, 64, 105, 33}, "");
    row("BitBtnOpenCrypt", {8, 32, 185, 57}, "Open update file");
    row("BitBtn_Info", {528, 12, 90, 22}, "About update");
    row("Edit_Crypt", {8, 120, 629, 21}, "");
    row("BitBtn_Send", {3, 166, 184, 51}, "Start Update");
    row("ProgressBar_Trans", {8, 223, 629, 29}, "");
    row("Memo_Update", {508, 40, 129, 65}, "");
    row("Memo_Log", {8, 299, 649, 142}, "");
    row("BitBtn_SendConfig", {432, 32, 129, 57}, "Write Config");
    row("BitBtn_ReadConf", {432, 104, 129, 41}, "Read Config");
    row("Button_Now", {344, 96, 65, 25}, "Now");
}

void TestFirmwareWindow::controls() {
    QFETCH(QString, name);
    QFETCH(QRect, geometry);
    QFETCH(QString, caption);
    FirmwareWindow form;
    QCOMPARE(form.windowTitle(), QString("Firmware Update"));
    QCOMPARE(form.size(), QSize(661, 450));
    auto *widget = form.findChild<QWidget *>(name);
    QVERIFY2(widget, qPrintable(name));
    QCOMPARE(widget->geometry(), geometry);
    if (auto *button = qobject_cast<QPushButton *>(widget))
        QCOMPARE(button->text(), caption);
    auto *tabs = form.findChild<QTabWidget *>(QStringLiteral("PageControl2"));
    QCOMPARE(tabs->tabText(0), QString("Boot-Loader"));
    QCOMPARE(tabs->tabText(1), QString("Config"));
    QVERIFY(form.findChild<QLineEdit *>(QStringLiteral("Edit_Crypt"))->isReadOnly());
}

void TestFirmwareWindow::configTabOnlyInServiceMode_data() {
    QTest::addColumn<bool>("admin");
    QTest::newRow("service mode") << true;
    QTest::newRow("locked") << false;
}

void TestFirmwareWindow::configTabOnlyInServiceMode() {
    QFETCH(bool, admin);
    BeaconSim beacon;
    QVERIFY(beacon.start());
    FirmwareWindow form;
    form.setCOM_Nr(beacon.slavePath());
    form.setAdmin(admin);
    form.setSWver(QStringLiteral("2.1.7"));
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    auto *tabs = form.findChild<QTabWidget *>(QStringLiteral("PageControl2"));
    QCOMPARE(tabs->isTabVisible(1), admin);
    QCOMPARE(form.findChild<QLabel *>(QStringLiteral("Panel_SW_old"))->text(), QString("2.1.7"));
    auto *grid = form.findChild<QTableWidget *>(QStringLiteral("StringGrid_Config"));
    QCOMPARE(grid->item(0, 0)->text(), QString("Hardware-Revision"));
    QCOMPARE(grid->item(5, 0)->text(), QString("CRC-32"));
    QCOMPARE(grid->item(4, 1)->text(), QString("0"));
    QCOMPARE(grid->item(3, 1)->text().size(), 6);
    QCOMPARE(grid->width(), 324);
    QVERIFY(form.port().isOpen());
    form.reject();
    QVERIFY(!form.port().isOpen());
}

void TestFirmwareWindow::closesWhenThePortCannotBeOpened() {
    ModalAnswerer answerer;
    FirmwareWindow form;
    form.setCOM_Nr(QStringLiteral("/dev/nonexistent-orvane"));
    QTimer::singleShot(0, &form, [&form] { form.show(); });
    QVERIFY(QTest::qWaitFor([&answerer] { return !answerer.boxes.isEmpty(); }, 5000));
    QCOMPARE(answerer.boxes.first().caption, QString("ERROR"));
    QCOMPARE(answerer.boxes.first().text, QString("Could not open COM-Port for bootloader."));
    QVERIFY(QTest::qWaitFor([&form] { return !form.isVisible(); }, 5000));
}

void TestFirmwareWindow::updateThroughTheButtons() {
    BeaconSim beacon;
    QVERIFY(beacon.start());
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("new.zeo"));
    const QByteArray payload = makeZeoPayload(32 + 2 * 1552 + 40);
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(makeZeoFile(payload, QStringLiteral("3.0.1")));
    file.close();

    ModalAnswerer answerer;
    FirmwareWindow form;
    form.setCOM_Nr(beacon.slavePath());
    form.setFileDialog([path] { return std::optional<QString>(path); });
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    QTest::mouseClick(form.findChild<QPushButton *>(QStringLiteral("BitBtnOpenCrypt")), Qt::LeftButton);
    QCOMPARE(form.findChild<QLineEdit *>(QStringLiteral("Edit_Crypt"))->text(), path);
    QCOMPARE(form.findChild<QLabel *>(QStringLiteral("Panel_SW_new"))->text(), QString("3.0.1"));
    QVERIFY(form.findChild<QPlainTextEdit *>(QStringLiteral("Memo_Update"))->toPlainText().contains("SWver: 3.0.1"));

    QTest::mouseClick(form.findChild<QPushButton *>(QStringLiteral("BitBtn_Send")), Qt::LeftButton);
    QVERIFY(QTest::qWaitFor([&answerer] { return !answerer.boxes.isEmpty(); }, 30000));
    QCOMPARE(answerer.texts(), QStringList{"Update successfully finished."});
    QCOMPARE(answerer.boxes.first().caption, QString("Information"));
    QVERIFY(QTest::qWaitFor([&form] { return !form.port().isOpen(); }, 5000));
    QVERIFY(beacon.image() == payload);
    const QString log = form.findChild<QPlainTextEdit *>(QStringLiteral("Memo_Log"))->toPlainText();
    QVERIFY(log.contains("Sending Initstring."));
    QVERIFY(log.contains("-->$PZEO,SET,RESET*17"));
    QVERIFY(log.contains("--> send IV and header"));
    QVERIFY(log.contains("Transmission finished"));
    QCOMPARE(form.findChild<QProgressBar *>(QStringLiteral("ProgressBar_Trans"))->value(), 0);

    // The port is closed after a transfer: another start asks the user to connect first.
    QTest::mouseClick(form.findChild<QPushButton *>(QStringLiteral("BitBtn_Send")), Qt::LeftButton);
    QCOMPARE(answerer.texts().last(), QString("Close this window and then \"Connect\" to COM-Port first."));
}

QTEST_MAIN(TestFirmwareWindow)
#include "tst_firmware_window.moc"
