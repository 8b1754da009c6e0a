#pragma once

#include "desktop/firmware_hand_off.h"
#include "desktop/port_settings_dialog.h"
#include "desktop/prompts.h"
#include "session/identity_file.h"
#include "session/identity_session.h"

#include <QDeadlineTimer>
#include <QMainWindow>

#include <array>
#include <functional>
#include <memory>
#include <optional>

class Clock;
class PasswordDialog;
class QAction;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPlainTextEdit;
class QProgressBar;
class QScrollArea;
class QPushButton;
class QTableWidget;
class QToolButton;
class SerialPort;
class QDialog;
class Timer;

// The main window: connection, the nine identities and, in service mode, the traffic log and "DK-Update". It builds
// the widgets and keeps their state, runs the port-settings dialog, the password dialog and the firmware-update
// window, asks the identity session for its jobs, and shows what the session reports: its log lines, its notices as
// boxes, the identities it reads, its progress and the connection. Every handler runs inside one wrapper that shows
// an error escaping it, the way the window system does, and lets the program go on.
//
// While a job runs the buttons of the other jobs are disabled, and "Stop" (or Escape) ends it. The status bar names
// the port, the beacon that answered on it (own MMSI and firmware) and service mode, which stays unlocked for the
// rest of the program run once the password was right.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    using PortDialog = std::function<std::optional<PortChoice>(const QString &portName, const SerialSettings &)>;
    using PasswordCheck = std::function<bool(const QString &entry)>;
    using FirmwareWindowRunner = std::function<FirmwareReport(const FirmwareHandOff &)>;

    // The first wrong password costs this long before the dialog takes the next one; every further wrong one in a
    // row doubles it, up to kMaxWrongPasswordDelayMs.
    static constexpr int kWrongPasswordDelayMs = 1000;
    static constexpr int kMaxWrongPasswordDelayMs = 30000;

    // With a Qt serial port, timer, clock and message boxes of its own.
    explicit MainWindow(QWidget *parent = nullptr);
    // With a Qt serial port, timer and clock of its own, and the given boxes and file dialogs.
    explicit MainWindow(Prompts &prompts, QWidget *parent = nullptr);
    // On the given port, scan timer, clock and boxes, which outlive the window (tests run it on virtual time).
    MainWindow(SerialPort &port, Timer &scanTimer, Clock &clock, Prompts &prompts, QWidget *parent = nullptr);
    ~MainWindow() override;

    IdentitySession &session() { return *m_session; }
    SerialPort &port() { return m_port; }
    Prompts &prompts() { return m_prompts; }

    // The password dialog, created after this window.
    void setPasswordDialog(PasswordDialog *dialog) { m_passwordDialog = dialog; }
    // Compares an entry with the service password; without one, nothing unlocks.
    void setPasswordCheck(PasswordCheck check) { m_checkPassword = std::move(check); }
    // Whether a service password is set at all; when not, the dialog says how to set one.
    void setPasswordIsSet(std::function<bool()> isSet) { m_passwordIsSet = std::move(isSet); }
    // Why the stored password cannot be used (empty when it can); the dialog says it instead of taking entries
    // that nothing could verify.
    void setPasswordProblem(std::function<QString()> problem) { m_passwordProblem = std::move(problem); }
    void setWrongPasswordDelay(int firstDelayMs) { m_wrongPasswordDelayMs = firstDelayMs; }
    // Shows the firmware-update window modally with the hand-off; returns how its transfer ended when it has closed.
    void setFirmwareWindow(FirmwareWindowRunner run) { m_runFirmwareWindow = std::move(run); }
    // The update file chosen in the firmware-update window (empty: none), which "DK-Update" sends.
    void setChosenUpdateFile(std::function<QString()> chosen) { m_chosenUpdateFile = std::move(chosen); }
    // Replaces the port-settings dialog (tests answer it at once).
    void setPortDialog(PortDialog dialog) { m_portDialog = std::move(dialog); }
    // Shows a modal child window (the port settings, the password dialog, the firmware-update window) until it is
    // closed and returns its result: QDialog::exec unless another runner is set (tests answer the dialog at once).
    using DialogRunner = std::function<int(QDialog &)>;
    void setDialogRunner(DialogRunner run) { m_runDialog = std::move(run); }
    int runDialog(QDialog &dialog);
    // Preselects a port for the port-settings dialog.
    void preselectPort(const QString &name);

Q_SIGNALS:
    // Every job end the session reports, after the window has acted on it.
    void outcomeReported(const IdentityOutcome &outcome);

protected:
    void showEvent(QShowEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    struct OwnParts;
    MainWindow(std::unique_ptr<OwnParts> own, Prompts *prompts, QWidget *parent);

    void buildWidgets();
    template <typename F> void handle(F &&f);

    // What the session reports.
    void onEvent(const IdentityEvent &event);
    void showNotice(const identity_event::Notice &notice);
    void showIdentities(std::optional<ScanItem> item);
    void onJobEnded(const IdentityOutcome &outcome);
    void appendLog(const QString &line);

    void showConnected();
    void showDisconnected();
    void showServiceMode(bool on);
    // Enables the buttons for the port's state and the job that runs.
    void updateJobControls();
    void updateStatus();
    // Grows the window to show the log and "DK-Update"; no control moves.
    void growForServiceMode();
    // Keeps the window within the screen's available area, scrolling its client where it does not fit.
    void fitToScreen();
    void noteBeaconReply(std::optional<ScanItem> item);

    void togglePort();
    void load();
    void save();
    void stopJob();
    void startDkUpdate();
    // The update file "DK-Update" sends: the one chosen, else one the user picks now; nothing when none can be read.
    std::optional<QString> dkUpdateFile();
    void reportStoppedJob(const IdentityOutcome &outcome);
    void reportDkRefusal(const IdentityOutcome &outcome);
    void restoreEntries(const IdentityEntries &entries);
    // Whether a grid row holds what the beacon reported, what the user typed, or neither.
    enum class RowState { NotRead, Read, Typed };
    void setCellText(int row, const QString &text);
    void setRowState(int row, RowState state);
    void markUnread(int row, bool on);
    QStringList rowsNotRead() const;
    void reportPartialLoad(const IdentityOutcome &outcome);
    bool checkPassword(const QString &entry);
    void askForServicePassword();
    void updateFromMenu();
    // Closes the port for the firmware-update window and says what it needs; a DK job's rewritten own MMSI stays
    // shown.
    FirmwareHandOff handOver(bool dkUpdate);
    void runFirmwareWindow(const FirmwareHandOff &handOff);
    void reportTransfer(const FirmwareReport &report);
    // Where the identity file dialogs open: where the last identity file was, else the home folder.
    QString identityFolder() const;
    void exportIdentities();
    void importIdentities();
    void keepReadIdentities(const IdentityOutcome &outcome);
    void setLastRead(std::optional<IdentityFile> read);
    std::optional<PortChoice> runPortDialog(const QString &portName, const SerialSettings &settings);
    IdentityEntries entries() const;
    // What the form holds for one identity.
    QString entryText(ScanItem item) const;

    // Declared first: what the default constructor makes goes last.
    std::unique_ptr<OwnParts> m_own;
    SerialPort &m_port;
    Prompts &m_prompts;
    // Declared after the port and the timer: destroyed first, it detaches from them.
    std::unique_ptr<IdentitySession> m_session;
    EventStream<IdentityEvent>::Subscription m_subscription;

    PasswordDialog *m_passwordDialog = nullptr;
    PasswordCheck m_checkPassword;
    std::function<bool()> m_passwordIsSet;
    std::function<QString()> m_passwordProblem;
    int m_wrongPasswordDelayMs = kWrongPasswordDelayMs;
    // The dialog's last entry and whether it was right, until the window is unlocked.
    std::optional<std::pair<QString, bool>> m_lastPasswordCheck;
    int m_wrongPasswordsInARow = 0;
    QDeadlineTimer m_nextPasswordTry;
    FirmwareWindowRunner m_runFirmwareWindow;
    std::function<QString()> m_chosenUpdateFile;
    PortDialog m_portDialog;
    DialogRunner m_runDialog;
    // "DK-Update" is usable from the first hand-off to the firmware-update window on.
    bool m_dkReachable = false;
    // What the user confirmed for the running DK job: the beacon's own MMSI, the one written in its place, the file.
    struct DkPlan {
        QString oldMmsi;
        QString newMmsi;
        QString updateFile;
    };
    std::optional<DkPlan> m_dkPlan;
    // What the running Save was asked to write, for the form when the Save ends half done.
    std::optional<IdentityEntries> m_saveEntries;
    std::array<RowState, 8> m_rowStates{};
    std::array<RowState, 8> m_saveRowStates{};
    // Set while the program itself writes grid cells.
    bool m_fillingCells = false;
    // Set while the program quits: a job it stops then needs no box.
    bool m_quitting = false;
    // What the beacon on the open port answered last (cleared when the port closes).
    bool m_beaconAnswered = false;
    QString m_beaconMmsi;
    QString m_beaconFirmware;
    // Set while the window closes its port for the firmware-update window during a DK job: the rewritten own MMSI
    // stays shown.
    bool m_keepOwnMmsi = false;
    // What the last Load (or verified Save) read from the beacon: what "Export identities…" writes.
    std::optional<IdentityFile> m_lastRead;
    QString m_identityFolder;

    QScrollArea *m_scroll = nullptr;
    QMenu *m_fileMenu = nullptr;
    QAction *m_updateAction = nullptr;
    QAction *m_exportAction = nullptr;
    QAction *m_importAction = nullptr;
    QGroupBox *m_connectionGroup = nullptr;
    QToolButton *m_portButton = nullptr;
    QPushButton *m_loadButton = nullptr;
    QPushButton *m_saveButton = nullptr;
    QLabel *m_connectedPanel = nullptr;
    QProgressBar *m_progressBar = nullptr;
    QGroupBox *m_configurationGroup = nullptr;
    QLabel *m_ownMmsiLabel = nullptr;
    QLabel *m_shipsLabel = nullptr;
    QLineEdit *m_ownMmsiEdit = nullptr;
    QTableWidget *m_shipGrid = nullptr;
    QToolButton *m_ownIndicator = nullptr;
    std::array<QToolButton *, 8> m_shipIndicators{};
    QPlainTextEdit *m_log = nullptr;
    QPushButton *m_clearButton = nullptr;
    QPushButton *m_dkUpdateButton = nullptr;
    QPushButton *m_stopButton = nullptr;
    QLabel *m_statusPort = nullptr;
    QLabel *m_statusBeacon = nullptr;
    QLabel *m_statusService = nullptr;
};
