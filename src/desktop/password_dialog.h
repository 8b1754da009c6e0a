#pragma once

#include <QDialog>
#include <QString>

#include <functional>
#include <memory>

class Clock;
class QLabel;
class QLineEdit;
class QPushButton;
class Timer;

// The password dialog of service mode. It collects the entry; the main window compares `password()` with the service
// password after the dialog has closed. With an entry check, a wrong entry keeps the dialog open and says so. The
// entry stays in the edit and in the property between openings, and closing the dialog any other way than by
// confirming leaves the property at the last confirmed entry.
class PasswordDialog : public QDialog {
    Q_OBJECT
    // The dialog's published property, under the name the main window has always read.
    Q_PROPERTY(QString Passwort READ password WRITE setPassword)

public:
    static constexpr int kClientWidth = 242;
    static constexpr int kClientHeight = 138;

    // The wait after a wrong entry on a timer and clock of its own.
    explicit PasswordDialog(QWidget *parent = nullptr);
    // On the given timer and clock, which outlive the dialog (tests hold it on virtual time).
    PasswordDialog(Timer &holdTimer, Clock &clock, QWidget *parent = nullptr);
    ~PasswordDialog() override;

    QString password() const { return m_password; }
    void setPassword(const QString &value) { m_password = value; }
    // Empties the edit and the confirmed entry.
    void forgetEntry();

    // A line telling how to set a service password, for when none is set and no entry can unlock.
    void setNoPasswordHintVisible(bool visible);
    static QString noPasswordHint();
    // In the same place: why the stored password cannot be used (settings others may change, or unreadable).
    void showSettingsProblem(const QString &problem);

    // Checks each confirmed entry: a wrong one keeps the dialog open with a line that says so.
    void setEntryCheck(std::function<bool(const QString &)> check) { m_check = std::move(check); }
    static QString wrongPasswordText();
    // What the dialog says while it waits before it takes the next entry.
    static QString waitText(int seconds);
    bool wrongPasswordShown() const;

    // "OK" and Enter take no entry for this long (after a wrong one); typing goes on meanwhile.
    void holdConfirmation(int milliseconds);
    bool confirmationHeld() const;

    // "OK": takes the entry and closes the dialog.
    void confirm();
    // Enter confirms like "OK" and is taken (true); every other key is ordinary typing.
    bool confirmOnEnter(int key);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    struct OwnParts;
    PasswordDialog(std::unique_ptr<OwnParts> own, QWidget *parent);
    std::unique_ptr<OwnParts> m_own;
    Timer &m_hold;
    Clock &m_clock;
    QLineEdit *m_entryEdit;
    QPushButton *m_okButton;
    QLabel *m_noPasswordHint;
    QLabel *m_wrongPassword;
    QString m_password;
    std::function<bool(const QString &)> m_check;
    // When the wait ends, on m_clock.
    qint64 m_holdEnd = 0;
    void showWait();
};
