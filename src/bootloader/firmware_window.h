#pragma once

#include "bootloader/bootloader_logic.h"
#include "platform/qt_clock.h"
#include "platform/qt_prompts.h"
#include "platform/qt_serial_port.h"
#include "platform/qt_window_timer.h"

#include <QDialog>

#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTabWidget;
class QTableWidget;
class QWidget;

// The firmware-update window: update file, transfer progress and log, and in service mode the Config tab for the
// device information and the production record. It builds the widgets, draws the logic's view state and forwards
// clicks, ticks and received lines to BootLoaderLogic.
class FirmwareWindow : public QDialog {
    Q_OBJECT
public:
    explicit FirmwareWindow(QWidget *parent = nullptr);
    ~FirmwareWindow() override;

    BootLoaderLogic &logic() { return *m_logic; }
    QtSerialPort &port() { return VaComm_BootL; }

    // Properties the main window sets before each showing.
    void setDK_Update(bool value) { m_logic->setDK_Update(value); }
    void setCOM_Nr(const QString &portName) { m_logic->setCOM_Nr(portName); }
    void setAdmin(bool value) { m_logic->setAdmin(value); }
    void setSWver(const QString &value) { m_logic->setSWver(value); }

    // Replaces the file-open dialog (tests answer it at once).
    void setFileDialog(std::function<std::optional<QString>()> dialog) { m_fileDialog = std::move(dialog); }
    QtPrompts &prompts() { return m_prompts; }

public Q_SLOTS:
    void done(int result) override;

protected:
    void showEvent(QShowEvent *event) override;

private:
    void buildWidgets();
    void refresh();
    std::optional<QString> runFileDialog();
    template <typename F> void handle(F &&f);

    QtSerialPort VaComm_BootL;
    QtWindowTimer Timer_BootL{1};
    QtClock m_clock;
    QtPrompts m_prompts;
    std::unique_ptr<BootLoaderLogic> m_logic;
    std::function<std::optional<QString>()> m_fileDialog;
    bool m_refreshing = false;
    qsizetype m_logShown = 0;
    bool m_closing = false;

    QTabWidget *PageControl2 = nullptr;
    QWidget *TabSheet3 = nullptr;
    QWidget *TabSheet_Config = nullptr;
    QLabel *Panel_SW_old = nullptr;
    QLabel *Panel_SW_new = nullptr;
    QPushButton *BitBtnOpenCrypt = nullptr;
    QPushButton *BitBtn_Info = nullptr;
    QLineEdit *Edit_Crypt = nullptr;
    QPushButton *BitBtn_Send = nullptr;
    QProgressBar *ProgressBar_Trans = nullptr;
    QPlainTextEdit *Memo_Update = nullptr;
    QPlainTextEdit *Memo_Log = nullptr;
    QTableWidget *StringGrid_Config = nullptr;
    QPushButton *BitBtn_SendConfig = nullptr;
    QPushButton *BitBtn_ReadConf = nullptr;
    QPushButton *Button_Now = nullptr;
};
