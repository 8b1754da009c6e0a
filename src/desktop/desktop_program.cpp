#include "desktop/desktop_program.h"

#include "desktop/firmware_hand_off.h"
#include "desktop/firmware_window.h"
#include "desktop/main_window.h"
#include "desktop/password_dialog.h"
#include "platform/service_password.h"

#include <QApplication>
#include <QCoreApplication>
#include <QIcon>

QIcon DesktopProgram::programIcon() {
    return QIcon(QStringLiteral(":/icons/orvane-progtool.ico"));
}

void DesktopProgram::nameApplication() {
    QCoreApplication::setOrganizationName(QStringLiteral("ORVANE"));
    QCoreApplication::setApplicationName(QStringLiteral("ProgTool"));
    QCoreApplication::setApplicationVersion(QStringLiteral(ORVANE_VERSION));
}

DesktopProgram::DesktopProgram(Prompts *prompts, Prompts *firmwarePrompts)
    : m_mainWindow(prompts ? std::make_unique<MainWindow>(*prompts) : std::make_unique<MainWindow>()),
      m_passwordDialog(std::make_unique<PasswordDialog>(m_mainWindow.get())),
      m_firmwareWindow(firmwarePrompts ? std::make_unique<FirmwareWindow>(*firmwarePrompts, m_mainWindow.get())
                                       : std::make_unique<FirmwareWindow>(m_mainWindow.get())) {
    // Every window of the program carries its icon, also where the desktop takes none from an installed file.
    QApplication::setWindowIcon(programIcon());
    m_mainWindow->setPasswordDialog(m_passwordDialog.get());
    // The stored hash is read at every check, so a password set meanwhile counts at once.
    m_mainWindow->setPasswordCheck([](const QString &entry) { return ServicePassword().verify(entry); });
    m_mainWindow->setPasswordIsSet([] { return ServicePassword().isSet(); });
    m_mainWindow->setPasswordProblem([] { return ServicePassword().problem(); });
    m_mainWindow->setFirmwareWindow([this](const FirmwareHandOff &handOff) { return runFirmwareWindow(handOff); });
    m_mainWindow->setChosenUpdateFile([this] { return m_firmwareWindow->updateFilePath(); });
}

// The dialogs are children of the main window and declared after it: they go first, so it does not delete them again.
DesktopProgram::~DesktopProgram() = default;

FirmwareReport DesktopProgram::runFirmwareWindow(const FirmwareHandOff &handOff) {
    m_firmwareWindow->apply(handOff);
    m_mainWindow->runDialog(*m_firmwareWindow);
    return m_firmwareWindow->report();
}
