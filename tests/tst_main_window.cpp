// The main window as a user meets it: controls, captions and states, the connection through a real pseudo-terminal
// to the virtual beacon, the hand-off to the firmware-update window and service mode. Offscreen.

#include "identities/main_window.h"
#include "identities/password_dialog.h"
#include "sim/beacon_sim.h"
#include "support/modal_answerer.h"

#include <QAction>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <QToolButton>

namespace {

struct Window {
    BeaconSim beacon;
    MainWindow form;
    PasswordDialog passwort{&form};
    ModalAnswerer answerer;
    QList<BootLHandOff> handOffs;
    bool portOpenAtHandOff = true;
    QString ownAtHandOff;

    Window() {
        QString error;
        if (!beacon.start(&error))
            qFatal("virtual beacon: %s", qPrintable(error));
        form.setPasswordDialog(&passwort);
        form.setPasswordCheck([](const QString &entry) { return entry == QLatin1String("Service7x"); });
        form.setPortDialog([] { return true; });
        form.preselectPort(beacon.slavePath());
        form.setFirmwareWindow([this](const BootLHandOff &h) {
            handOffs.append(h);
            portOpenAtHandOff = form.port().isOpen();
            ownAtHandOff = child<QLineEdit>("Edit_OwnMMSI")->text();
        });
        form.show();
        if (!QTest::qWaitForWindowExposed(&form))
            qWarning("window not exposed");
    }

    template <typename T> T *child(const char *name) { return form.findChild<T *>(QString::fromLatin1(name)); }
    void click(const char *name) { QTest::mouseClick(child<QAbstractButton>(name), Qt::LeftButton); }
    QString cell(int row) { return child<QTableWidget>("StringGrid_ShipID")->item(row, 1)->text(); }
    bool waitIdle(int ms = 15000) {
        return QTest::qWaitFor([this] { return form.logic().scanIdle(); }, ms);
    }
    void unlock(const QString &entry) {
        answerer.setDialogHandler([entry](QDialog *dialog) {
            auto *edit = dialog->findChild<QLineEdit *>(QStringLiteral("Edit_Passwort"));
            edit->setText(entry);
            QTest::keyClick(edit, Qt::Key_Return);
        });
        QTest::mouseClick(child<QLineEdit>("Edit_OwnMMSI"), Qt::LeftButton);
    }
};

} // namespace

class TestMainWindow : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void controls_data();
    void controls();
    void states_data();
    void states();
    void loadAndSaveThroughTheWindow();
    void saveValidationThroughTheWindow();
    void handOffOrderAndProperties();
    void passwordCases_data();
    void passwordCases();
    void clearEmptiesTheLog();
    void escapedErrorIsReported();
};

void TestMainWindow::controls_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("className");
    QTest::addColumn<QRect>("geometry");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<bool>("visible");
    QTest::addColumn<bool>("enabled");
    auto row = [](const char *name, const char *cls, QRect g, const char *caption, bool visible, bool enabled) {
        QTest::newRow(name) << QString(name) << QString(cls) << g << QString(caption) << visible << enabled;
    };
    row("GroupBox1", "QGroupBox", {8, 8, 257, 162}, "Connection to ORVANE", true, true);
    row("SpeedButton_COM_Port", "QToolButton", {24, 24, 75, 33}, "Open COM", true, true);
    row("Button_Connect", "QPushButton", {129, 24, 104, 41}, "Load", true, false);
    row("Button_Save", "QPushButton", {129, 71, 104, 41}, "Save", true, false);
    row("Panel_Connected", "QLabel", {16, 74, 97, 33}, "disconnected", true, true);
    row("ProgressBar_Comm", "QProgressBar", {16, 128, 217, 17}, "", true, true);
    row("GroupBox2", "QGroupBox", {8, 176, 257, 300}, "Configuration of ORVANE", true, true);
    row("Edit_OwnMMSI", "QLineEdit", {97, 29, 96, 21}, "", true, true);
    row("StringGrid_ShipID", "QTableWidget", {16, 83, 177, 209}, "", true, true);
    row("SpeedButton_Own", "QToolButton", {199, 28, 23, 22}, "", false, false);
    row("SpeedButton_MMSI0", "QToolButton", {199, 86, 23, 22}, "", false, false);
    row("SpeedButton_MMSI6", "QToolButton", {199, 238, 23, 22}, "", false, false);
    row("SpeedButton_MMSI7", "QToolButton", {199, 264, 23, 22}, "", true, false);
    row("Memo1", "QPlainTextEdit", {279, 8, 599, 437}, "Memo1", false, true);
    row("Button_Clear", "QPushButton", {279, 451, 61, 25}, "Clear", false, true);
    row("Button_DK_Update", "QPushButton", {8, 482, 257, 55}, "DK-Update", false, false);
}

void TestMainWindow::controls() {
    QFETCH(QString, name);
    QFETCH(QString, className);
    QFETCH(QRect, geometry);
    QFETCH(QString, caption);
    QFETCH(bool, visible);
    QFETCH(bool, enabled);
    Window w;
    QCOMPARE(w.form.windowTitle(), QString("ORVANE  2.1"));
    QCOMPARE(w.form.centralWidget()->minimumSize(), QSize(273, 481));
    QWidget *widget = w.form.findChild<QWidget *>(name);
    QVERIFY2(widget, qPrintable(name));
    QCOMPARE(QString(widget->metaObject()->className()), className);
    QCOMPARE(widget->geometry(), geometry);
    QString text;
    if (auto *b = qobject_cast<QAbstractButton *>(widget))
        text = b->text();
    else if (auto *g = qobject_cast<QGroupBox *>(widget))
        text = g->title();
    else if (auto *l = qobject_cast<QLabel *>(widget))
        text = l->text();
    else if (auto *m = qobject_cast<QPlainTextEdit *>(widget))
        text = m->toPlainText();
    else if (auto *e = qobject_cast<QLineEdit *>(widget))
        text = e->text();
    QCOMPARE(text, caption);
    QCOMPARE(!widget->isHidden(), visible);
    QCOMPARE(widget->isEnabled(), enabled);
}

void TestMainWindow::states_data() {
    QTest::addColumn<QString>("situation");
    QTest::addColumn<QString>("portCaption");
    QTest::addColumn<QString>("panel");
    QTest::addColumn<bool>("loadSave");
    QTest::addColumn<bool>("updateMenu");
    QTest::addColumn<bool>("ownReadOnly");
    QTest::addColumn<bool>("logShown");
    QTest::addColumn<bool>("dkShown");
    QTest::newRow("start") << "start"
                           << "Open COM"
                           << "disconnected" << false << false << true << false << false;
    QTest::newRow("connected") << "connected"
                               << "Close COM"
                               << "connected" << true << true << true << false << false;
    QTest::newRow("disconnected") << "disconnected"
                                  << "Open COM"
                                  << "disconnected" << false << false << true << false << false;
    QTest::newRow("open failed") << "open failed"
                                 << "Open COM"
                                 << "disconnected" << false << false << true << false << false;
    QTest::newRow("service mode") << "service"
                                  << "Open COM"
                                  << "disconnected" << false << false << false << true << true;
}

void TestMainWindow::states() {
    QFETCH(QString, situation);
    QFETCH(QString, portCaption);
    QFETCH(QString, panel);
    QFETCH(bool, loadSave);
    QFETCH(bool, updateMenu);
    QFETCH(bool, ownReadOnly);
    QFETCH(bool, logShown);
    QFETCH(bool, dkShown);
    Window w;
    if (situation == QLatin1String("connected") || situation == QLatin1String("disconnected")) {
        w.click("SpeedButton_COM_Port");
        if (situation == QLatin1String("disconnected")) {
            w.click("Button_Connect");
            QVERIFY(w.waitIdle());
            QVERIFY(!w.child<QLineEdit>("Edit_OwnMMSI")->text().isEmpty());
            w.click("SpeedButton_COM_Port");
            QCOMPARE(w.child<QLineEdit>("Edit_OwnMMSI")->text(), QString());
            for (int row = 0; row < 8; ++row)
                QCOMPARE(w.cell(row), QString());
        }
    } else if (situation == QLatin1String("open failed")) {
        w.form.preselectPort(QStringLiteral("/dev/nonexistent-orvane"));
        w.click("SpeedButton_COM_Port");
        QCOMPARE(w.answerer.texts(), QStringList{"Cannot open COM-Port!"});
        QCOMPARE(w.answerer.boxes.first().caption, QString("ORVANE_ProgTool"));
    } else if (situation == QLatin1String("service")) {
        w.unlock(QStringLiteral("Service7x"));
    }
    QCOMPARE(w.child<QToolButton>("SpeedButton_COM_Port")->text(), portCaption);
    QCOMPARE(w.child<QLabel>("Panel_Connected")->text(), panel);
    const QColor colour = w.child<QLabel>("Panel_Connected")->palette().color(QPalette::Window);
    QCOMPARE(colour == QColor(0, 255, 0), panel == QLatin1String("connected"));
    QCOMPARE(w.child<QPushButton>("Button_Connect")->isEnabled(), loadSave);
    QCOMPARE(w.child<QPushButton>("Button_Save")->isEnabled(), loadSave);
    QAction *update = w.form.findChild<QAction *>(QStringLiteral("MenuItem_Update"));
    QCOMPARE(update->isVisible(), updateMenu);
    QVERIFY(w.form.menuBar()->actions().first()->isVisible());
    QCOMPARE(w.child<QLineEdit>("Edit_OwnMMSI")->isReadOnly(), ownReadOnly);
    QCOMPARE(!w.child<QPlainTextEdit>("Memo1")->isHidden(), logShown);
    QCOMPARE(!w.child<QPushButton>("Button_Clear")->isHidden(), logShown);
    QCOMPARE(!w.child<QPushButton>("Button_DK_Update")->isHidden(), dkShown);
    QVERIFY(!w.child<QPushButton>("Button_DK_Update")->isEnabled());
    QCOMPARE(w.child<QProgressBar>("ProgressBar_Comm")->value(), situation == QLatin1String("disconnected") ? 100 : 0);
}

void TestMainWindow::loadAndSaveThroughTheWindow() {
    Window w;
    w.click("SpeedButton_COM_Port");
    w.click("Button_Connect");
    QVERIFY(w.waitIdle());
    QCOMPARE(w.child<QLineEdit>("Edit_OwnMMSI")->text(), w.beacon.ownMmsi());
    QCOMPARE(w.cell(0), w.beacon.ships()[0]);
    QCOMPARE(w.cell(2), QString()); // an empty slot
    QCOMPARE(w.child<QTableWidget>("StringGrid_ShipID")->item(3, 0)->text(), QString("ShipID #4"));
    QVERIFY(w.answerer.boxes.isEmpty());

    // Edit a ship cell as a user would, then save: the beacon reads back what was written.
    auto *grid = w.child<QTableWidget>("StringGrid_ShipID");
    grid->item(2, 1)->setText(QStringLiteral("211000002"));
    w.click("Button_Save");
    QVERIFY(w.waitIdle(30000));
    QCOMPARE(w.answerer.texts(), QStringList{"Programming successful."});
    QCOMPARE(w.beacon.ships()[2], QString("211000002"));
    QCOMPARE(w.cell(2), QString("211000002"));
}

void TestMainWindow::saveValidationThroughTheWindow() {
    Window w;
    w.click("SpeedButton_COM_Port");
    w.child<QTableWidget>("StringGrid_ShipID")->item(3, 1)->setText(QStringLiteral("12ab"));
    w.click("Button_Save"); // the own-MMSI field is empty
    QCOMPARE(w.answerer.texts(), QStringList{"MMSI is not a number !"});
    QCOMPARE(w.answerer.boxes.first().caption, QString("Error"));
    QCOMPARE(w.answerer.boxes.first().icon, QMessageBox::Critical);
    QVERIFY(w.form.logic().scanIdle());
}

void TestMainWindow::handOffOrderAndProperties() {
    Window w;
    w.unlock(QStringLiteral("Service7x"));
    w.click("SpeedButton_COM_Port");
    w.click("Button_Connect");
    QVERIFY(w.waitIdle());
    QAction *update = w.form.findChild<QAction *>(QStringLiteral("MenuItem_Update"));
    update->trigger();
    QCOMPARE(w.handOffs.size(), 1);
    const BootLHandOff h = w.handOffs.first();
    QVERIFY(!h.DK_Update);
    QCOMPARE(h.COM_Nr, w.beacon.slavePath());
    QVERIFY(h.Admin);
    QCOMPARE(h.SWver, QString("2.1.7"));
    QVERIFY(!w.portOpenAtHandOff);
    QCOMPARE(w.ownAtHandOff, QString());
    // Afterwards the port stays closed and "DK-Update" is usable for the rest of the run.
    QCOMPARE(w.child<QToolButton>("SpeedButton_COM_Port")->text(), QString("Open COM"));
    QVERIFY(!w.child<QPushButton>("Button_Connect")->isEnabled());
    QVERIFY(!update->isVisible());
    QVERIFY(w.child<QPushButton>("Button_DK_Update")->isEnabled());

    // DK-Update with the port closed: no answer, so the job ends at its limit and hands nothing over.
    w.click("Button_DK_Update");
    QVERIFY(w.waitIdle());
    QCOMPARE(w.answerer.texts(), QStringList{"No information! Please check COM-Port."});
    QCOMPARE(w.handOffs.size(), 1);
}

void TestMainWindow::passwordCases_data() {
    QTest::addColumn<QStringList>("entries"); // one per click; "<close>" closes the dialog with its close button
    QTest::addColumn<bool>("unlocked");
    QTest::addColumn<int>("dialogs");
    QTest::newRow("right entry") << QStringList{"Service7x"} << true << 1;
    QTest::newRow("case differs") << QStringList{"service7x"} << false << 1;
    QTest::newRow("wrong, then close button") << QStringList{"nope", "<close>"} << false << 2;
    QTest::newRow("right, then no more dialogs") << QStringList{"Service7x", "again", "again"} << true << 1;
    QTest::newRow("wrong, then right") << QStringList{"nope", "Service7x"} << true << 2;
}

void TestMainWindow::passwordCases() {
    QFETCH(QStringList, entries);
    QFETCH(bool, unlocked);
    QFETCH(int, dialogs);
    Window w;
    int opened = 0;
    QString next;
    w.answerer.setDialogHandler([&](QDialog *dialog) {
        ++opened;
        if (next == QLatin1String("<close>")) {
            dialog->close();
            return;
        }
        auto *edit = dialog->findChild<QLineEdit *>(QStringLiteral("Edit_Passwort"));
        edit->setText(next);
        QTest::keyClick(edit, Qt::Key_Return);
    });
    for (const QString &entry : entries) {
        next = entry;
        QTest::mouseClick(w.child<QLineEdit>("Edit_OwnMMSI"), Qt::LeftButton);
    }
    QCOMPARE(opened, dialogs);
    QCOMPARE(w.form.logic().admin(), unlocked);
    QCOMPARE(!w.child<QPlainTextEdit>("Memo1")->isHidden(), unlocked);
    QCOMPARE(w.child<QLineEdit>("Edit_OwnMMSI")->isReadOnly(), !unlocked);
    QVERIFY(w.answerer.boxes.isEmpty()); // a wrong entry shows no message
}

void TestMainWindow::clearEmptiesTheLog() {
    Window w;
    w.unlock(QStringLiteral("Service7x"));
    auto *memo = w.child<QPlainTextEdit>("Memo1");
    QCOMPARE(memo->toPlainText(), QString("Memo1"));
    w.click("SpeedButton_COM_Port");
    w.click("Button_Connect");
    QVERIFY(w.waitIdle());
    QVERIFY(memo->toPlainText().contains("--> $PZEO,GET,MMSI*4C"));
    w.click("Button_Clear");
    QCOMPARE(memo->toPlainText(), QString());
}

void TestMainWindow::escapedErrorIsReported() {
    // A handler that throws: the error box carries the application's title and the program goes on.
    Window w;
    w.form.setPortDialog([]() -> bool { throw std::runtime_error("dialog broke"); });
    w.form.preselectPort(QString());
    w.click("SpeedButton_COM_Port");
    QCOMPARE(w.answerer.texts(), QStringList{"dialog broke"});
    QCOMPARE(w.answerer.boxes.first().caption, QString("ORVANE_ProgTool"));
    QCOMPARE(w.child<QToolButton>("SpeedButton_COM_Port")->text(), QString("Open COM"));
}

QTEST_MAIN(TestMainWindow)
#include "tst_main_window.moc"
