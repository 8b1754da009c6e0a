#pragma once

#include <QString>

// Makes an update file (firmware 2.2.0 with `payloadBytes` of payload) at `path` with the virtual beacon; false when
// it cannot.
bool makeUpdateFile(const QString &path, qint64 payloadBytes);
