#pragma once

#include "bootloader/production_record.h"
#include "bootloader/update_file.h"

#include <QByteArray>

#include <memory>

// The values of the firmware-update window that outlive each showing: they are kept for the whole run of the
// program, in one object rather than in globals.
struct BootLRunState {
    // 0 idle, 1 to 9 firmware update, 50 to 54 production-record write.
    int BootLStep = 0;
    // The update file of the running transfer, held open (and locked) until the transfer ends.
    std::unique_ptr<UpdateFile> BootLFile;
    // The payload piece last read and sent.
    QByteArray BootLBlock;
    // The production record last built.
    ProductionRecord BootLConfig;
};
