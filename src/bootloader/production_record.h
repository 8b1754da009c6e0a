#pragma once

#include "bootloader/bootloader_types.h"

#include <QByteArray>
#include <QDate>
#include <QString>

#include <array>
#include <cstdint>

// The beacon's 28-byte production record as it goes on the line behind "ConfigStart":
//   0 HWRevision, 1..9 SerialNo, 10 zero, 11..14 ModelNo, 15 zero, 16..21 ProdDate (DDMMYY), 22..23 zero,
//   24..27 CRC-32 of bytes 0..23, least significant byte first.
struct ProductionRecord {
    static constexpr int kSize = 28;
    static constexpr int kSerialLength = 9;
    static constexpr int kModelLength = 4;
    static constexpr int kDateLength = 6;

    std::uint8_t HWRevision = 0;
    std::array<std::uint8_t, kSerialLength> SerialNo{};
    std::array<std::uint8_t, kModelLength> ModelNo{};
    std::array<std::uint8_t, kDateLength> ProdDate{};
    std::uint32_t CRC32 = 0;

    bool operator==(const ProductionRecord &) const = default;
};

// Today's date as six digits DDMMYY.
QString productionDateText(const QDate &date);

// The record from the hardware revision (its low 8 bits) and the texts of the grid's rows 1 to 3. Each character
// becomes the low 8 bits of its code; characters beyond a field's length are not used, missing ones stay 0 (the
// window refuses short rows before it gets here). The CRC-32 is computed and stored.
ProductionRecord buildProductionRecord(std::int32_t hwRevision, const QString &serialNo, const QString &modelNo,
                                       const QString &prodDate);

// The 28 bytes in line order.
QByteArray productionRecordBytes(const ProductionRecord &record);

// The standard CRC-32 (preset 8) over the first 24 bytes.
std::uint32_t productionRecordCrc(const ProductionRecord &record);

// The CRC as 8 upper-case hexadecimal digits, most significant first.
QString productionCrcText(std::uint32_t crc);

// Grid rows 0 to 3 (hardware revision, serial number, model number, date of production) cut out of the device
// information behind the beacon's fixed-length prefixes; a short field yields what it has.
std::array<QString, 4> productionFieldsFromDevice(const DeviceInfo &device);
