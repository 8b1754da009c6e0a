#pragma once

#include "cli/exit_code.h"
#include "station/batch_firmware.h"
#include "station/port_worker.h"
#include "station/station_start.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <cstdio>
#include <optional>

// How the batch's results are written on standard output: a line each, or JSON.
enum class BatchOutput { Text, Json };

// Runs a batch with the preparer that the factory makes for each port (batch_run.cpp): the station started
// (StationStart), its refusal or the rows dealt (BatchRunner) shown, Ctrl-C handled, and the exit code (ExitCode)
// decided. `firmware`: the update file the preparers send, as read (nothing: none). Results go to `out`, the display
// and messages to `err`; the live display is used when `err` is a terminal.
int runBatch(const BatchRequest &request, const PortWorker::Factory &factory,
             const std::optional<BatchFirmware> &firmware, std::FILE *out, std::FILE *err,
             BatchOutput output = BatchOutput::Text);

// With BatchOutput::Json, the one JSON object that ends the batch's standard output: the keys of every command
// ("format", "command", "ok", "exit_code", and "error" with `kind` or the one of the exit code, and `problems` as its
// message) and `values`. Returns `exitCode`.
int finishBatch(int exitCode, BatchOutput output, std::FILE *out, const QStringList &problems, const QString &kind = {},
                const QJsonObject &values = {});

// `orvane-cli batch` (batch_command.cpp): the ports checked (terminal devices, each given once), and runBatch with the
// preparers on the identity and firmware sessions over the system's serial ports (SessionPreparers).
int runBatchCommand(const BatchRequest &request, BatchOutput output = BatchOutput::Text, std::FILE *out = stdout,
                    std::FILE *err = stderr);
