#pragma once

#include "session/firmware_session.h"
#include "platform/qt_clock.h"
#include "desktop/qt_prompts.h"
#include "platform/qt_serial_port.h"
#include "platform/qt_timer.h"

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
// clicks to BootloaderLogic.
//
// A firmware flash must not end by accident: Escape never closes the window, Enter presses no button, and closing it
// while a transfer runs asks first. Its start-up (port, Config grid, the DK job's transfer) runs when the program
// shows it, not when the desktop restores it from minimised.
class FirmwareWindow : public QDialog {
    Q_OBJECT
public:
    explicit FirmwareWindow(QWidget *parent = nullptr);
    ~FirmwareWindow() override;

    BootloaderLogic &logic() { return *m_logic; }
    QtSerialPort &port() { return m_port; }

    // What the main window hands over; one call before every showing.
    void apply(const FirmwareHandOff &handOff) { m_logic->apply(handOff); }

    // Replaces the file-open dialog (tests answer it at once).
    void setFileDialog(std::function<std::optional<QString>()> dialog) { m_fileDialog = std::move(dialog); }
    QtPrompts &prompts() { return m_prompts; }

    // The question asked when the window is closed during a transfer.
    static QString stopQuestion();

public Q_SLOTS:
    void done(int result) override;
    // Closing by the title bar or by the program: asks first while a transfer runs.
    void reject() override;

protected:
    void showEvent(QShowEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    void buildWidgets();
    void buildUpdateTab();
    void buildConfigTab();
    void refresh();
    std::optional<QString> runFileDialog();
    bool confirmStop();
    template <typename F> void handle(F &&f);

    QtSerialPort m_port;
    QtTimer m_stepTimer{1};
    QtClock m_clock;
    QtPrompts m_prompts;
    std::unique_ptr<BootloaderLogic> m_logic;
    std::function<std::optional<QString>()> m_fileDialog;
    bool m_refreshing = false;
    qint64 m_logShown = 0;
    bool m_closing = false;

    QTabWidget *m_pages = nullptr;
    QWidget *m_updateTab = nullptr;
    QWidget *m_configTab = nullptr;
    QLabel *m_currentVersion = nullptr;
    QLabel *m_newVersion = nullptr;
    QPushButton *m_openFileButton = nullptr;
    QPushButton *m_aboutButton = nullptr;
    QLineEdit *m_filePath = nullptr;
    QPushButton *m_startButton = nullptr;
    QProgressBar *m_progressBar = nullptr;
    QPlainTextEdit *m_header = nullptr;
    QPlainTextEdit *m_log = nullptr;
    QTableWidget *m_configGrid = nullptr;
    QPushButton *m_writeConfigButton = nullptr;
    QPushButton *m_readConfigButton = nullptr;
    QPushButton *m_nowButton = nullptr;
};
