#pragma once

#include <QIcon>
#include <QString>

#include <memory>

class FirmwareWindow;
class MainWindow;
class PasswordDialog;
class Prompts;
struct FirmwareHandOff;
struct FirmwareReport;

// The desktop program's three windows, created in their order (main window, password dialog, firmware-update
// window) and wired together: the main window checks entries against the stored service password and shows the
// firmware-update window with its hand-off. The entry point only adds the command line and the virtual beacon.
class DesktopProgram {
public:
    // The main window shows its boxes and file dialogs with prompts, the firmware-update window with
    // firmwarePrompts (each its own when none are given).
    explicit DesktopProgram(Prompts *prompts = nullptr, Prompts *firmwarePrompts = nullptr);
    ~DesktopProgram();

    // Organisation, name and version of the program (where its settings live). No display name: the window
    // system would append it to every window title and box caption.
    static void nameApplication();
    // The icon of every window of the program.
    static QIcon programIcon();
    DesktopProgram(const DesktopProgram &) = delete;
    DesktopProgram &operator=(const DesktopProgram &) = delete;

    MainWindow &mainWindow() { return *m_mainWindow; }
    FirmwareWindow &firmwareWindow() { return *m_firmwareWindow; }
    PasswordDialog &passwordDialog() { return *m_passwordDialog; }

    // Applies the hand-off to the firmware-update window in one step and shows it modally until it closes; returns
    // how its transfer ended.
    FirmwareReport runFirmwareWindow(const FirmwareHandOff &handOff);

private:
    std::unique_ptr<MainWindow> m_mainWindow;
    std::unique_ptr<PasswordDialog> m_passwordDialog;
    std::unique_ptr<FirmwareWindow> m_firmwareWindow;
};
