/*
 * Shows every kind of message through one helper, which builds a box on the stack and returns only
 * when the user has closed it. The public methods differ just in icon and caption. The two
 * remaining methods deal with time: one blocks the thread, the other lets waiting events run.
 */
#include "platform/qt_prompts.h"

#include <QApplication>
#include <QMessageBox>
#include <QThread>

namespace {

void show(QWidget *parent, QMessageBox::Icon icon, const QString &caption, const QString &text) {
    QMessageBox box(icon, caption, text, QMessageBox::Ok, parent);
    box.setObjectName(QStringLiteral("MessageBox"));
    // Texts from the beacon or a file are shown as they are: no markup, no pictures.
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

// None leaves the switch and meets the return at the end. Without a default label the compiler can
// warn when an icon is added but not mapped.
QMessageBox::Icon toQt(Prompts::Icon icon) {
    switch (icon) {
    case Prompts::Icon::Error:
        return QMessageBox::Critical;
    case Prompts::Icon::Warning:
        return QMessageBox::Warning;
    case Prompts::Icon::Information:
        return QMessageBox::Information;
    case Prompts::Icon::None:
        break;
    }
    return QMessageBox::NoIcon;
}

} // namespace

void QtPrompts::messageBox(const QString &text) {
    show(m_parent, QMessageBox::NoIcon, applicationTitle(), text);
}

void QtPrompts::errorBox(const QString &text) {
    show(m_parent, QMessageBox::Critical, QStringLiteral("Error"), text);
}

void QtPrompts::captionedBox(const QString &text, const QString &caption, Icon icon) {
    show(m_parent, toQt(icon), caption, text);
}

void QtPrompts::warningDialog(const QString &text) {
    show(m_parent, QMessageBox::Warning, QStringLiteral("Warning"), text);
}

void QtPrompts::unhandledError(const QString &text) {
    show(m_parent, QMessageBox::Critical, applicationTitle(), text);
}

void QtPrompts::pause(int milliseconds) {
    // Unlike an open box, this handles no events: timers and received data wait until it ends. The
    // value must not be negative, since the cast would turn it into a huge wait.
    QThread::msleep(static_cast<unsigned long>(milliseconds));
}

void QtPrompts::processPendingEventsOnce() {
    QCoreApplication::processEvents();
}
