#pragma once

#include "platform/serial_port.h"

#include <QDialog>
#include <QHash>
#include <QString>
#include <QStringList>

#include <array>
#include <memory>

class PortFactory;
class Prompts;
class QComboBox;
class QLabel;

// What the user chose in the dialog: the port to open and its line settings.
struct PortChoice {
    QString portName;
    SerialSettings settings;
};
class QPushButton;

// "COM port configuration": a modal dialog pre-filled with a port and its line settings. The port list is the
// system's serial ports, but the field is editable, because pseudo-terminals (the virtual beacon) are not listed.
// Only OK changes what portName() and settings() return; exec() then returns QDialog::Accepted (1).
class PortSettingsDialog : public QDialog {
    Q_OBJECT

public:
    static constexpr std::array<qint32, 15> kBaudRates{110,   300,   600,   1200,  2400,   4800,   9600,  14400,
                                                       19200, 38400, 56000, 57600, 115200, 128000, 256000};

    PortSettingsDialog(const QString &portName, const SerialSettings &settings, QWidget *parent = nullptr);
    // With a given port list instead of the system's.
    PortSettingsDialog(const QString &portName, const SerialSettings &settings, const QStringList &ports,
                       QWidget *parent = nullptr);
    ~PortSettingsDialog() override;

    // The names of the serial ports the system reports, in natural order (ttyS2 before ttyS10, COM2 before COM10),
    // then (on Linux) the pseudo-terminals that this user's virtual beacons announce.
    static QStringList systemPorts();
    void showPortDescription();

    QString portName() const { return m_portName; }
    SerialSettings settings() const { return m_settings; }

    void accept() override;

    // "Find beacon": asks every listed port, and the one in the field, for the beacon's own MMSI. The one port that
    // answers is chosen with the beacon's line settings; when none or several answer, a box says so and lists them.
    void findBeacon();
    // The boxes it shows go through these (a message box of its own when none are given); they outlive the dialog.
    void setPrompts(Prompts *prompts) { m_prompts = prompts; }

private:
    void preselectPort(const QString &portName);
    void showSettings(const SerialSettings &settings);
    SerialSettings chosenSettings() const;
    void updateOkButton();

    QComboBox *m_portBox;
    QLabel *m_portDescription = nullptr;
    QHash<QString, QString> m_portDescriptions;
    QComboBox *m_baudBox;
    QComboBox *m_dataBitsBox;
    QComboBox *m_parityBox;
    QComboBox *m_stopBitsBox;
    QComboBox *m_flowControlBox;
    QPushButton *m_okButton;
    QPushButton *m_cancelButton;
    QString m_portName;
    SerialSettings m_settings;
    QPushButton *m_findButton = nullptr;
    QLabel *m_findResult = nullptr;
    QStringList m_listedPorts;
    std::unique_ptr<PortFactory> m_portFactory;
    Prompts *m_prompts = nullptr;
};
