#pragma once

#include "session/firmware_session.h"
#include "session/identity_session.h"
#include "platform/console_prompts.h"
#include "platform/qt_clock.h"
#include "platform/qt_serial_port.h"
#include "platform/qt_timer.h"
#include "station/beacon_preparer.h"

#include <optional>

struct PreparerSettings {
    // This port's own copy of the update file (a transfer holds its file locked), and the version its header names;
    // both empty: no firmware update.
    QString firmwarePath;
    QString firmwareVersion;
    // A bootloader wait that stays silent this long ends the beacon's attempt as not answering.
    int timeoutSeconds = 10;
    // Pause between two looks for the next beacon.
    int swapPollMs = 500;
};

// Prepares beacons on one port with the identity logic and the bootloader logic, as a technician would with the two
// windows: Load, firmware update when the beacon's version differs, production record, device information read
// back, Save of the identities with read-back, and a last Load. Each logic has its own serial port object; only one
// of them holds the device at a time. The message boxes the logic shows go nowhere: the outcomes tell what happened.
class LogicBeaconPreparer : public BeaconPreparer {
public:
    LogicBeaconPreparer(QString port, PreparerSettings settings);
    ~LogicBeaconPreparer() override;

    BeaconResult prepare(const PlanRow &row) override;
    bool awaitNextBeacon(const QString &lastOwnMmsi, const QString &nextSerial, const std::atomic_bool &stop) override;
    std::optional<QString> connectedOwnMmsi() override { return probe(); }

private:
    // Each returns false after filling the result's outcome and message.
    bool readIdentities(BeaconResult &result, nmea::BeaconIdentities *identities, QString *firmware);
    bool updateFirmware(const PlanRow &row, BeaconResult &result);
    bool writeRecord(const PlanRow &row, BeaconResult &result);
    bool checkDeviceInfo(const PlanRow &row, BeaconResult &result);
    bool writeIdentities(const PlanRow &row, const std::array<QString, 8> &ships, BeaconResult &result);
    bool verifyIdentities(const PlanRow &row, const std::array<QString, 8> &ships, BeaconResult &result);

    std::optional<IdentityOutcome> runIdentityJob(IdentityJob job, const std::function<void()> &start);
    // Nothing when the beacon stayed silent for the timeout; the job is then ended.
    std::optional<BootloaderReport> runBootloaderJob(BootloaderJob job, const std::function<void()> &start);
    bool openBootloader(BeaconResult &result, const QString &firmwareVersion);
    // The own MMSI of a beacon that answers a Load on the port, or nothing.
    std::optional<QString> probe();

    QString m_port;
    PreparerSettings m_settings;
    ConsolePrompts m_prompts;
    QtClock m_clock;
    QtSerialPort m_identityPort;
    QtSerialPort m_bootloaderPort;
    QtTimer m_scanTimer;
    QtTimer m_bootloaderTimer;
    MainLogic m_identities;
    BootloaderLogic m_bootloader;
    PlanRow m_row;
};
