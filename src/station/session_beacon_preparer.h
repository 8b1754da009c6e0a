#pragma once

#include "platform/qt_clock.h"
#include "platform/qt_event_pump.h"
#include "platform/qt_timer.h"
#include "platform/system_serial_port.h"
#include "session/firmware_session.h"
#include "session/identity_session.h"
#include "session/job_runner.h"
#include "station/beacon_preparer.h"

#include <functional>
#include <optional>

struct PreparerSettings {
    // This port's own copy of the update file (a transfer holds its file locked), and the version its header names;
    // both empty: no firmware update.
    QString firmwarePath;
    QString firmwareVersion;
    // A firmware job ends after this long without protocol progress (the batch's --timeout).
    int timeoutSeconds = 10;
    // Pause between two looks for the next beacon (the port stays open meanwhile, so that a beacon taken away with
    // its own USB serial converter is noticed at once).
    int swapPollMs = 250;
    // How long a look waits for the bootloader's answer and for the device information, beyond the beacon's restart.
    int lookLimitMs = 3000;
    // While no beacon answers a Load, the bootloader is asked every this many polls.
    int bootloaderEvery = 4;
};

// Prepares beacons on one port with the identity session and the firmware session, each on a serial port object of
// its own (only one of them holds the device at a time), and one job runner for both with the limits of job_limits.
// A look is a probe of the own MMSI, a Load and the device information (or, when nothing answers, the bootloader's
// answer to the bootload command); a preparation is the firmware update when the beacon's version differs (or it is
// in its bootloader), production record, device information read back, Save of the identities with read-back, and a
// last Load. Everything it learns comes from the sessions' typed outcomes and events; the failure texts are
// outcome_text's.
class SessionBeaconPreparer : public BeaconPreparer {
public:
    SessionBeaconPreparer(QString port, PreparerSettings settings);
    ~SessionBeaconPreparer() override;

    BeaconLook look(const std::atomic_bool &stop) override;
    BeaconResult prepare(const PlanRow &row, const BeaconLook &before) override;
    Swap awaitNextBeacon(const BeaconLook &last, const std::atomic_bool &stop) override;
    void abort() override;

private:
    void prepareSteps(const PlanRow &row, const BeaconLook &before, BeaconResult &result);
    // Each returns false after filling the result's outcome and message.
    bool readIdentities(BeaconResult &result, const QString &step, nmea::BeaconIdentities *identities,
                        QString *firmware);
    bool updateFirmware(BeaconResult &result);
    bool writeRecord(const PlanRow &row, BeaconResult &result);
    bool checkDeviceInfo(const PlanRow &row, BeaconResult &result);
    bool writeIdentities(const PlanRow &row, const std::array<QString, 8> &ships, BeaconResult &result);
    bool verifyIdentities(const PlanRow &row, const std::array<QString, 8> &ships, BeaconResult &result);

    // One job through the runner; the identity session's port is closed again afterwards.
    IdentityOutcome runIdentityJob(IdentityJob job, const std::function<void()> &request);
    FirmwareOutcome runFirmwareJob(FirmwareJob job, const std::function<void()> &request);
    bool openIdentities(BeaconResult &result, const QString &step);
    bool openFirmware(BeaconResult &result, const QString &step);
    bool fail(BeaconResult &result, const QString &step, const IdentityOutcome &outcome);
    bool fail(BeaconResult &result, const QString &step, const FirmwareOutcome &outcome);
    // One question for the own MMSI on the identity session's port, which stays open.
    std::optional<QString> probeOwnMmsi();
    // The bootloader answers its bootload command (the identity session's port is closed first).
    bool bootloaderAnswers();
    // The serial of the production record, the bootloader version and the hardware revision, from the device
    // information, into `look`; left empty when it cannot be read.
    void readRecord(BeaconLook &look);
    // Waits, or less when the identity session's port loses its device.
    void pause(int milliseconds);

    QString m_port;
    PreparerSettings m_settings;
    QtClock m_clock;
    SystemSerialPort m_identityPort;
    SystemSerialPort m_firmwarePort;
    QtTimer m_scanTimer;
    QtTimer m_stepTimer;
    QtTimer m_limitTimer;
    IdentitySession m_identities;
    FirmwareSession m_firmware;
    JobRunner m_runner;
    QtEventPump m_pump;
    EventStream<FirmwareEvent>::Subscription m_progress;
    EventStream<IdentityEvent>::Subscription m_lossWatch;
    bool m_portLost = false;
    PlanRow m_row;
    // The second Ctrl-C: the running job has been stopped, and no further step starts.
    bool m_aborted = false;
};
