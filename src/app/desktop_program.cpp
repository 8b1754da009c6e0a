#include "app/desktop_program.h"

#include "bootloader/firmware_hand_off.h"
#include "bootloader/firmware_window.h"
#include "identities/main_window.h"
#include "identities/password_dialog.h"
#include "identities/service_password.h"

#include <QCoreApplication>

void DesktopProgram::nameApplication() {
    QCoreApplication::setOrganizationName(QStringLiteral("ORVANE"));
    QCoreApplication::setApplicationName(QStringLiteral("ProgTool"));
    QCoreApplication::setApplicationVersion(QStringLiteral(ORVANE_VERSION));
}

DesktopProgram::DesktopProgram()
    : m_mainWindow(std::make_unique<MainWindow>()),
      m_passwordDialog(std::make_unique<PasswordDialog>(m_mainWindow.get())),
      m_firmwareWindow(std::make_unique<FirmwareWindow>(m_mainWindow.get())) {
    m_mainWindow->setPasswordDialog(m_passwordDialog.get());
    // The stored hash is read at every check, so a password set meanwhile counts at once.
    m_mainWindow->setPasswordCheck([](const QString &entry) { return ServicePassword().verify(entry); });
    m_mainWindow->setPasswordIsSet([] { return ServicePassword().isSet(); });
    m_mainWindow->setPasswordProblem([] { return ServicePassword().problem(); });
    m_mainWindow->setFirmwareWindow([this](const FirmwareHandOff &handOff) { runFirmwareWindow(handOff); });
}

// The dialogs are children of the main window and declared after it: they go first, so it does not delete them again.
DesktopProgram::~DesktopProgram() = default;

void DesktopProgram::runFirmwareWindow(const FirmwareHandOff &handOff) {
    m_firmwareWindow->apply(handOff);
    m_firmwareWindow->exec();
}
