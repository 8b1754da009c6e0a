#include "desktop/password_dialog.h"

#include "platform/clock.h"
#include "platform/qt_clock.h"
#include "platform/qt_timer.h"
#include "platform/service_password.h"

#include <QEvent>
#include <QFont>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>

struct PasswordDialog::OwnParts {
    QtTimer holdTimer;
    QtClock clock;
};

PasswordDialog::PasswordDialog(QWidget *parent) : PasswordDialog(std::make_unique<OwnParts>(), parent) {}

PasswordDialog::PasswordDialog(std::unique_ptr<OwnParts> own, QWidget *parent)
    : PasswordDialog(own->holdTimer, own->clock, parent) {
    m_own = std::move(own);
}

PasswordDialog::~PasswordDialog() = default;

PasswordDialog::PasswordDialog(Timer &holdTimer, Clock &clock, QWidget *parent)
    : QDialog(parent), m_hold(holdTimer), m_clock(clock), m_entryEdit(new QLineEdit(this)),
      m_okButton(new QPushButton(QStringLiteral("OK"), this)), m_noPasswordHint(new QLabel(noPasswordHint(), this)),
      m_wrongPassword(new QLabel(wrongPasswordText(), this)) {
    setObjectName(QStringLiteral("Form_Passwort"));
    setWindowTitle(QStringLiteral("Password"));
    setFont(QFont(QStringLiteral("Tahoma"), 8));
    setFixedSize(kClientWidth, kClientHeight);

    m_entryEdit->setObjectName(QStringLiteral("Edit_Passwort"));
    m_entryEdit->setGeometry(56, 32, 121, 21);
    m_entryEdit->setEchoMode(QLineEdit::Password);
    // Every character shows as "#" (code 35), whatever the platform style would mask with.
    m_entryEdit->setStyleSheet(QStringLiteral("lineedit-password-character: 35;"));
    m_entryEdit->installEventFilter(this);

    m_okButton->setObjectName(QStringLiteral("Button_OK"));
    m_okButton->setGeometry(80, 75, 75, 25);
    connect(m_okButton, &QPushButton::clicked, this, &PasswordDialog::confirm);

    m_noPasswordHint->setObjectName(QStringLiteral("Label_NoPassword"));
    m_noPasswordHint->setTextFormat(Qt::PlainText);
    m_noPasswordHint->setGeometry(8, 104, kClientWidth - 16, kClientHeight - 106);
    m_noPasswordHint->setWordWrap(true);
    m_noPasswordHint->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    m_noPasswordHint->hide();

    m_wrongPassword->setObjectName(QStringLiteral("Label_WrongPassword"));
    m_wrongPassword->setTextFormat(Qt::PlainText);
    m_wrongPassword->setGeometry(8, 55, kClientWidth - 16, 17);
    m_wrongPassword->setAlignment(Qt::AlignCenter);
    m_wrongPassword->setStyleSheet(QStringLiteral("QLabel { color: #C00000; }"));
    m_wrongPassword->hide();
    // Typing a new entry takes the line away, except while it says how long the dialog waits.
    connect(m_entryEdit, &QLineEdit::textEdited, this, [this] {
        if (!confirmationHeld())
            m_wrongPassword->hide();
    });

    m_hold.setEnabled(false);
    m_hold.setTickHandler([this] {
        m_hold.setEnabled(false);
        m_okButton->setEnabled(true);
        m_wrongPassword->setText(wrongPasswordText());
    });
}

QString PasswordDialog::noPasswordHint() {
    return QStringLiteral("No service password is set. Set one with: ") + ServicePassword::setCommand();
}

QString PasswordDialog::wrongPasswordText() {
    return QStringLiteral("Wrong password.");
}

bool PasswordDialog::confirmationHeld() const {
    return m_hold.enabled();
}

// isHidden() reads the label's own state, so the answer also holds while the dialog itself is
// closed.
bool PasswordDialog::wrongPasswordShown() const {
    return !m_wrongPassword->isHidden();
}

void PasswordDialog::setNoPasswordHintVisible(bool visible) {
    // Sets the text again because showSettingsProblem() may have left its own in this label.
    m_noPasswordHint->setText(noPasswordHint());
    m_noPasswordHint->setVisible(visible);
}

void PasswordDialog::showSettingsProblem(const QString &problem) {
    m_noPasswordHint->setText(problem);
    m_noPasswordHint->setVisible(true);
}

void PasswordDialog::forgetEntry() {
    m_entryEdit->clear();
    m_password.clear();
}

void PasswordDialog::holdConfirmation(int milliseconds) {
    m_hold.setEnabled(false);
    if (milliseconds <= 0) {
        m_okButton->setEnabled(true);
        return;
    }
    m_okButton->setEnabled(false);
    m_holdEnd = m_clock.elapsedMs() + milliseconds;
    m_hold.setInterval(milliseconds);
    m_hold.setEnabled(true);
    showWait();
}

QString PasswordDialog::waitText(int seconds) {
    return QStringLiteral("Wrong password. The next try in %1 s.").arg(seconds);
}

void PasswordDialog::showWait() {
    // The entry is not taken while the dialog waits: it says so, and for how long.
    const int seconds = int((qMax<qint64>(0, m_holdEnd - m_clock.elapsedMs()) + 999) / 1000);
    m_wrongPassword->setText(waitText(qMax(1, seconds)));
    m_wrongPassword->show();
}

void PasswordDialog::confirm() {
    if (confirmationHeld()) {
        showWait();
        return;
    }
    m_password = m_entryEdit->text();
    if (m_check && !m_check(m_password)) {
        m_wrongPassword->show();
        m_entryEdit->selectAll();
        return;
    }
    m_wrongPassword->hide();
    accept();
}

// Returns true even when confirm() ignored the key during a hold, so that Enter goes no further
// then either.
bool PasswordDialog::confirmOnEnter(int key) {
    if (key != Qt::Key_Return && key != Qt::Key_Enter)
        return false;
    confirm();
    return true;
}

bool PasswordDialog::eventFilter(QObject *watched, QEvent *event) {
    // Taking Enter here keeps the dialog's default button from confirming a second time.
    if (watched == m_entryEdit && event->type() == QEvent::KeyPress &&
        confirmOnEnter(static_cast<QKeyEvent *>(event)->key()))
        return true;
    return QDialog::eventFilter(watched, event);
}

void PasswordDialog::showEvent(QShowEvent *event) {
    QDialog::showEvent(event);
    // Opened again during the wait after a wrong entry, it says so at once.
    if (confirmationHeld())
        showWait();
    else
        m_wrongPassword->hide();
    if (const QScreen *screen = this->screen()) {
        QRect frame = frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }
}
