/*
 * Builds a small fixed-size password entry and turns a click on OK, or Enter in the edit, into one
 * confirmation. Both routes end in Button_OKClick, which stores the text before it closes the
 * dialog. Key presses reach the dialog through an event filter on the edit. The hint label is
 * created with the rest, and later only its visibility changes.
 */
#include "identities/password_dialog.h"

#include <QEvent>
#include <QFont>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>

PasswordDialog::PasswordDialog(QWidget *parent)
    : QDialog(parent), Edit_Passwort(new QLineEdit(this)), Button_OK(new QPushButton(QStringLiteral("OK"), this)),
      Label_NoPassword(new QLabel(noPasswordHint(), this)) {
    setObjectName(QStringLiteral("Form_Passwort"));
    setWindowTitle(QStringLiteral("Password"));
    setFont(QFont(QStringLiteral("Tahoma"), 8));
    setFixedSize(kClientWidth, kClientHeight);

    Edit_Passwort->setObjectName(QStringLiteral("Edit_Passwort"));
    Edit_Passwort->setGeometry(56, 32, 121, 21);
    Edit_Passwort->setEchoMode(QLineEdit::Password);
    // Every character shows as "#" (code 35), whatever the platform style would mask with.
    Edit_Passwort->setStyleSheet(QStringLiteral("lineedit-password-character: 35;"));
    // Without this filter the edit's key presses would not pass through eventFilter below.
    Edit_Passwort->installEventFilter(this);

    Button_OK->setObjectName(QStringLiteral("Button_OK"));
    Button_OK->setGeometry(80, 75, 75, 25);
    connect(Button_OK, &QPushButton::clicked, this, &PasswordDialog::Button_OKClick);

    Label_NoPassword->setObjectName(QStringLiteral("Label_NoPassword"));
    // Fills the strip under the button: 242 - 16 = 226 wide and 138 - 106 = 32 high, so it ends 2
    // pixels above the bottom edge.
    Label_NoPassword->setGeometry(8, 104, kClientWidth - 16, kClientHeight - 106);
    Label_NoPassword->setWordWrap(true);
    Label_NoPassword->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    Label_NoPassword->hide();
}

QString PasswordDialog::noPasswordHint() {
    return QStringLiteral("No service password is set. Set one with: orvane-progtool --set-service-password");
}

void PasswordDialog::setNoPasswordHintVisible(bool visible) {
    Label_NoPassword->setVisible(visible);
}

void PasswordDialog::Button_OKClick() {
    // Copied before accept(), so code that runs on acceptance already sees the new entry.
    FPasswort = Edit_Passwort->text();
    accept();
}

bool PasswordDialog::Edit_PasswortKeyDown(int key) {
    // Key_Return is the main Enter key, Key_Enter the one on the keypad.
    if (key != Qt::Key_Return && key != Qt::Key_Enter)
        return false;
    Button_OKClick();
    return true;
}

bool PasswordDialog::eventFilter(QObject *watched, QEvent *event) {
    // Taking Enter here keeps the dialog's default button from confirming a second time.
    if (watched == Edit_Passwort && event->type() == QEvent::KeyPress &&
        Edit_PasswortKeyDown(static_cast<QKeyEvent *>(event)->key()))
        return true;
    return QDialog::eventFilter(watched, event);
}

// Centres the dialog on the available area of its screen at every show, so a position the user
// dragged it to is not kept. The frame rectangle is used because move() places the frame, title
// bar included, not the client area.
void PasswordDialog::showEvent(QShowEvent *event) {
    QDialog::showEvent(event);
    if (const QScreen *screen = this->screen()) {
        QRect frame = frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }
}
