#pragma once

#include "sim/beacon_sim_options.h"

#include <QString>
#include <QThread>

class BeaconSim;
class QObject;

// The virtual beacon on a pseudo-terminal in a thread of its own, as a real beacon runs beside the tool: the tool's
// blocking pause between a write and its read-back does not stop the beacon from taking in what was sent.
class BeaconThread {
public:
    explicit BeaconThread(const BeaconSimOptions &options);
    ~BeaconThread();
    BeaconThread(const BeaconThread &) = delete;
    BeaconThread &operator=(const BeaconThread &) = delete;

    bool start(QString *error);
    QString slavePath() const { return m_path; }
    // The beacon's own MMSI, read in its thread.
    QString ownMmsi() const;

private:
    BeaconSimOptions m_options;
    QThread m_thread;
    QObject *m_context = nullptr;
    BeaconSim *m_sim = nullptr;
    QString m_path;
};
