#pragma once

#include "desktop/firmware_hand_off.h"
#include "desktop/prompts.h"
#include "session/firmware_session.h"
#include "session/job_runner.h"

#include <QDialog>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>

class Clock;
class QLabel;
class QMessageBox;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QScrollArea;
class QPushButton;
class QTabWidget;
class QTableWidget;
class QWidget;
class SerialPort;
class Timer;
class UpdateFile;

// The firmware-update window: update file, transfer progress and log, and in service mode the Config tab for the
// device information and the production record. It builds the widgets and keeps their state, holds the update file
// while its transfer runs, asks the firmware session for its jobs and shows what the session reports: its log lines,
// its notices as boxes, the transfer's progress, the device information and the record built.
//
// A firmware flash must not end by accident: Escape never closes the window, Enter presses no button, and closing it
// or stopping a transfer asks first. Its start-up (port, Config grid, the DK job's transfer) runs when the program
// shows it, not when the desktop restores it from minimised.
//
// Every job runs under a job runner: the beacon must answer each step within kFirmwareAnswerLimitMs, else the job
// ends with a box that says it did not answer. While a job runs the buttons of the other jobs are disabled and
// "Stop" (or Escape) ends it; the job buttons also wait for an open port.
class FirmwareWindow : public QDialog {
    Q_OBJECT
public:
    // The Config grid: rows 0 to 5, labels in column 0, values in column 1.
    static constexpr int kConfigRows = 6;
    static constexpr int kConfigColumns = 2;

    // With a Qt serial port, timer, clock and message boxes of its own.
    explicit FirmwareWindow(QWidget *parent = nullptr);
    // The same with the given boxes and file dialogs, which outlive the window.
    explicit FirmwareWindow(Prompts &prompts, QWidget *parent = nullptr);
    // On the given port, step timer, time-limit timer, clock and boxes, which outlive the window (tests run it on
    // virtual time).
    FirmwareWindow(SerialPort &port, Timer &stepTimer, Timer &limitTimer, Clock &clock, Prompts &prompts,
                   QWidget *parent = nullptr);
    ~FirmwareWindow() override;

    FirmwareSession &session() { return *m_session; }
    SerialPort &port() { return m_port; }
    Prompts &prompts() { return m_prompts; }

    // What the main window hands over; one call before every showing.
    void apply(const FirmwareHandOff &handOff);
    // How the last transfer since apply() ended, for the main window once the window has closed.
    FirmwareReport report() const { return m_report; }
    // The update file chosen (empty: none).
    QString updateFilePath() const;

    // The question asked when the window is closed during a transfer.
    static QString stopQuestion();

    // What the buttons do. "Open update file" with the dialog's answer (nothing: cancelled); true when the file was
    // taken and its header shown.
    bool chooseUpdateFile(const std::optional<QString> &path);
    // "About update": the header of the chosen file again.
    bool showUpdateHeader();
    // "Start Update".
    void startUpdate();
    // "Read Config".
    void readDeviceInfo();
    // "Write Config".
    void writeProductionRecord();
    // "Now": today's date into the Config grid.
    void fillToday();
    // "Stop" and Escape: ends the running job; a transfer only after the user said yes.
    void stopJob();

public Q_SLOTS:
    void done(int result) override;
    // Closing by the title bar or by the program: asks first while a transfer runs.
    void reject() override;

protected:
    void showEvent(QShowEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    struct OwnParts;
    FirmwareWindow(std::unique_ptr<OwnParts> own, Prompts *prompts, QWidget *parent);

    void buildWidgets();
    void buildUpdateTab();
    void buildConfigTab();
    // The file dialog of "Open update file": nothing when cancelled.
    std::optional<QString> askForUpdateFile();
    bool confirmStop();
    void fitToScreen();
    void updateControls();
    void reportEnd(const FirmwareOutcome &outcome, bool recordCheck);
    void onRecordJobEnded(const FirmwareOutcome &outcome);
    template <typename Request> void runJob(Request &&request);
    template <typename F> void handle(F &&f);

    // The program shows the window: opens the port, sets up the Config grid, and starts the update of a DK job.
    void onShown();
    // The window closes: ends whatever runs, closes the port.
    void onClosed();

    // What the session reports.
    void onEvent(const FirmwareEvent &event);
    void showNotice(const firmware_event::Notice &notice);
    void showProgress(const TransferProgress &progress);
    void showDeviceInfo(const DeviceInfo &device);
    void onJobEnded(const FirmwareOutcome &outcome);

    void appendLog(const QString &entry);
    void setProgressRange(int maximum);
    void setProgressPosition(int position);
    void setConfigValue(int row, const QString &text);
    QString configValue(int row) const;

    // Declared first: what the default constructor makes goes last.
    std::unique_ptr<OwnParts> m_own;
    SerialPort &m_port;
    Clock &m_clock;
    Prompts &m_prompts;
    // Declared after the port and the timer: destroyed first, it detaches from them.
    std::unique_ptr<FirmwareSession> m_session;
    EventStream<FirmwareEvent>::Subscription m_subscription;
    JobRunner m_runner;
    FirmwareReport m_report;
    // How the last job ended.
    std::optional<FirmwareOutcome> m_lastEnded;
    // "Write Config": the record goes out, then the beacon is asked for it back.
    enum class RecordCheck { None, Writing, ReadingBack };
    RecordCheck m_recordCheck = RecordCheck::None;
    // Set while the device information of a record's read-back is on its way to the window.
    bool m_recordReadBack = false;
    // The question whether to stop a transfer, while it is open: it goes when the transfer ends under it.
    bool m_askingStop = false;

    FirmwareHandOff m_handOff;
    // The update file of the running transfer, held (and locked) until the transfer has ended.
    std::unique_ptr<UpdateFile> m_updateFile;
    // The progress bar counts the file in units of 256 bytes: each data frame sent adds its own.
    int m_progressMaximum = 100;
    int m_progressPosition = 0;
    int m_framesCounted = 0;
    // Set when the port could not be opened: the window closes itself.
    bool m_closeRequested = false;
    bool m_closing = false;

    QWidget *m_client = nullptr;
    QScrollArea *m_scroll = nullptr;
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
    QPushButton *m_stopButton = nullptr;
    QLabel *m_nextStep = nullptr;
};
