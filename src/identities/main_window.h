#pragma once

#include "identities/identity_file.h"
#include "identities/main_logic.h"
#include "identities/port_settings_dialog.h"
#include "identities/scan_types.h"
#include "platform/qt_clock.h"
#include "platform/qt_prompts.h"
#include "platform/qt_serial_port.h"
#include "platform/qt_window_timer.h"

#include <QDeadlineTimer>
#include <QMainWindow>

#include <array>
#include <functional>
#include <memory>
#include <optional>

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
// the widgets, runs the port-settings dialog, the password dialog and the firmware-update window, calls the logic's
// operations with their results, and draws the logic's view state. Every handler runs inside one wrapper that shows
// an error escaping it, the way the window system does, and lets the program go on.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    using PortDialog = std::function<std::optional<PortChoice>(const QString &portName, const SerialSettings &)>;
    using PasswordCheck = std::function<bool(const QString &entry)>;
    using FirmwareWindowRunner = std::function<void(const FirmwareHandOff &)>;

    // The first wrong password costs this long before the dialog takes the next one; every further wrong one in a
    // row doubles it, up to kMaxWrongPasswordDelayMs.
    static constexpr int kWrongPasswordDelayMs = 1000;
    static constexpr int kMaxWrongPasswordDelayMs = 30000;

    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

    MainLogic &logic() { return *m_logic; }
    QtSerialPort &port() { return m_port; }
    QtPrompts &prompts() { return m_prompts; }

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
    // Shows the firmware-update window modally with the hand-off; returns when it has closed.
    void setFirmwareWindow(FirmwareWindowRunner run) { m_runFirmwareWindow = std::move(run); }
    // Replaces the port-settings dialog (tests answer it at once).
    void setPortDialog(PortDialog dialog) { m_portDialog = std::move(dialog); }
    // Preselects a port for the port-settings dialog.
    void preselectPort(const QString &name) { m_port.setPortName(name); }

Q_SIGNALS:
    // Every job end the logic reports, after the window has acted on it.
    void outcomeReported(const IdentityOutcome &outcome);

protected:
    void showEvent(QShowEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void buildWidgets();
    void refresh();
    template <typename F> void handle(F &&f);

    void togglePort();
    void save();
    void askForServicePassword();
    void updateFromMenu();
    void runFirmwareWindow(const FirmwareHandOff &handOff);
    void onOutcome(const IdentityOutcome &outcome);
    void exportIdentities();
    void importIdentities();
    void keepReadIdentities(const IdentityOutcome &outcome);
    std::optional<PortChoice> runPortDialog(const QString &portName, const SerialSettings &settings);
    IdentityEntries entries() const;

    QtSerialPort m_port;
    QtWindowTimer m_scanTimer{scan_timing::kReplyTimeoutMs};
    QtClock m_clock;
    QtPrompts m_prompts;
    // Declared after the port and the timer: destroyed first, it detaches from them.
    std::unique_ptr<MainLogic> m_logic;

    PasswordDialog *m_passwordDialog = nullptr;
    PasswordCheck m_checkPassword;
    std::function<bool()> m_passwordIsSet;
    std::function<QString()> m_passwordProblem;
    int m_wrongPasswordDelayMs = kWrongPasswordDelayMs;
    int m_wrongPasswordsInARow = 0;
    QDeadlineTimer m_nextPasswordTry;
    FirmwareWindowRunner m_runFirmwareWindow;
    PortDialog m_portDialog;
    bool m_refreshing = false;
    qint64 m_logLinesShown = 0;
    // What the last Load (or verified Save) read from the beacon: what "Export identities…" writes.
    std::optional<IdentityFile> m_lastRead;
    QString m_identityFolder;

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
};
