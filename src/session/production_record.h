#pragma once

#include "session/firmware_types.h"

#include <QByteArray>
#include <QDate>
#include <QList>
#include <QString>
#include <QStringList>

#include <array>
#include <cstdint>
#include <optional>

// The beacon's 28-byte production record as it goes on the line behind "ConfigStart":
//   0 hwRevision, 1..9 serialNo, 10 zero, 11..14 modelNo, 15 zero, 16..21 prodDate (DDMMYY), 22..23 zero,
//   24..27 CRC-32 of bytes 0..23, least significant byte first.
struct ProductionRecord {
    static constexpr int kSize = 28;
    static constexpr int kSerialLength = 9;
    static constexpr int kModelLength = 4;
    static constexpr int kDateLength = 6;

    std::uint8_t hwRevision = 0;
    std::array<std::uint8_t, kSerialLength> serialNo{};
    std::array<std::uint8_t, kModelLength> modelNo{};
    std::array<std::uint8_t, kDateLength> prodDate{};
    std::uint32_t crc = 0;

    bool operator==(const ProductionRecord &) const = default;
};

// The four values of a record as typed: the Config grid's rows 0 to 3, or the command-line tool's options.
struct ProductionEntries {
    QString hwRevision;
    QString serialNo;
    QString modelNo;
    QString prodDate;
};

// Why entries make no record: the grid row at fault and a message that names it.
struct ProductionEntryProblem {
    enum class Kind {
        NotAnInteger, // the hardware revision is no integer: the message is the conversion's own report
        Invalid,      // anything else: the message names the row
    };
    Kind kind;
    int row;
    QString message;
};

// Checks entries before anything is built or sent; the window, the command-line tool and the production station call
// it alike. A record holds exactly what was typed or is not made: the hardware revision is an integer from 0 to 255,
// the serial number, model number and date have exactly 9, 4 and 6 characters of ISO 8859-1, and the date is a real
// day written DDMMYY.
std::optional<ProductionEntryProblem> checkProductionEntries(const ProductionEntries &entries);
// Every problem of the entries, in the order of the rows.
QList<ProductionEntryProblem> productionEntryProblems(const ProductionEntries &entries);

// The record with its CRC-32, from entries that pass checkProductionEntries; nothing otherwise.
std::optional<ProductionRecord> buildProductionRecord(const ProductionEntries &entries);

// Today's date as six digits DDMMYY.
QString productionDateText(const QDate &date);

// The 28 bytes in line order.
QByteArray productionRecordBytes(const ProductionRecord &record);

// The CRC as 8 upper-case hexadecimal digits, most significant first.
QString productionCrcText(std::uint32_t crc);

// Grid rows 0 to 3 (hardware revision, serial number, model number, date of production) cut out of the device
// information behind the beacon's fixed-length prefixes; a short field yields what it has.
std::array<QString, 4> productionFieldsFromDevice(const DeviceInfo &device);

// What the device information reports otherwise than the record holds, one text a field ("serial reads 260001234,
// written 260009876"); empty when the beacon reports the record back. The line shows two digits of the hardware
// revision, so a revision above 99 is not compared.
QStringList recordDifferences(const ProductionRecord &record, const DeviceInfo &device);
