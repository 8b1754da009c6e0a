#pragma once

#include "identities/main_logic.h"
#include "platform/qt_prompts.h"
#include "platform/qt_serial_port.h"
#include "platform/qt_window_timer.h"

#include <QMainWindow>

#include <array>
#include <functional>

class QAction;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTableWidget;
class QToolButton;
class PasswordDialog;

// The main window: connection, the nine identities and, in service mode, the traffic log and "DK-Update". It builds
// the widgets, draws the logic's view state and forwards clicks, ticks and received messages to MainLogic.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

    MainLogic &logic() { return *m_logic; }
    // The password dialog, created after this window.
    void setPasswordDialog(PasswordDialog *dialog) { Form_Passwort = dialog; }
    QtSerialPort &port() { return VaComm1; }
    // The firmware-update window, shown modally by the hand-off.
    void setFirmwareWindow(std::function<void(const BootLHandOff &)> show) { m_showFirmware = std::move(show); }
    // Replaces the check of the service password (tests use a fixed one).
    void setPasswordCheck(std::function<bool(const QString &)> check) { m_checkPassword = std::move(check); }
    // Replaces the port-settings dialog (tests answer it at once).
    void setPortDialog(std::function<bool()> dialog) { m_portDialog = std::move(dialog); }
    // Preselects a port for the port-settings dialog.
    void preselectPort(const QString &name) { VaComm1.setPortName(name); }
    QtPrompts &prompts() { return m_prompts; }

protected:
    void showEvent(QShowEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void buildWidgets();
    void refresh();
    bool runPortDialog();
    template <typename F> void handle(F &&f);

    QtSerialPort VaComm1;
    QtWindowTimer Timer_Scan{1000};
    QtPrompts m_prompts;
    std::unique_ptr<MainLogic> m_logic;
    PasswordDialog *Form_Passwort = nullptr;
    std::function<void(const BootLHandOff &)> m_showFirmware;
    std::function<bool(const QString &)> m_checkPassword;
    std::function<bool()> m_portDialog;
    bool m_refreshing = false;
    qsizetype m_logShown = 0;

    QMenu *MenuItem_File = nullptr;
    QAction *MenuItem_Update = nullptr;
    QGroupBox *GroupBox1 = nullptr;
    QToolButton *SpeedButton_COM_Port = nullptr;
    QPushButton *Button_Connect = nullptr;
    QPushButton *Button_Save = nullptr;
    QLabel *Panel_Connected = nullptr;
    QProgressBar *ProgressBar_Comm = nullptr;
    QGroupBox *GroupBox2 = nullptr;
    QLabel *Label1 = nullptr;
    QLabel *Label2 = nullptr;
    QLineEdit *Edit_OwnMMSI = nullptr;
    QTableWidget *StringGrid_ShipID = nullptr;
    QToolButton *SpeedButton_Own = nullptr;
    std::array<QToolButton *, 8> SpeedButton_MMSI{};
    QPlainTextEdit *Memo1 = nullptr;
    QPushButton *Button_Clear = nullptr;
    QPushButton *Button_DK_Update = nullptr;
};
