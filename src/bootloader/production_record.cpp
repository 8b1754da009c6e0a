/*
 * Builds the beacon's production record and turns it into line bytes, CRC text and grid fields.
 * One helper lays out the 24 bytes before the CRC, and both the CRC calculation and the final
 * serialisation use it, so the checksum covers the same bytes that are sent. The record must be
 * filled before its CRC is taken.
 */
#include "bootloader/production_record.h"

#include "codec/crc.h"

namespace {

template <std::size_t N> void putText(std::array<std::uint8_t, N> &field, const QString &text) {
    const qsizetype count = std::min<qsizetype>(text.size(), qsizetype(N));
    for (qsizetype i = 0; i < count; ++i)
        field[std::size_t(i)] = std::uint8_t(text.at(i).unicode() & 0xFF);
}

// The lengths add up to 1 + 9 + 1 + 4 + 1 + 6 + 2 = 24. The stored CRC32 is left out, so the CRC
// can be recomputed on a finished record.
QByteArray bytesBeforeCrc(const ProductionRecord &record) {
    QByteArray bytes;
    bytes.reserve(ProductionRecord::kSize);
    bytes.append(char(record.HWRevision));
    for (std::uint8_t b : record.SerialNo)
        bytes.append(char(b));
    bytes.append('\0');
    for (std::uint8_t b : record.ModelNo)
        bytes.append(char(b));
    bytes.append('\0');
    for (std::uint8_t b : record.ProdDate)
        bytes.append(char(b));
    bytes.append(2, '\0');
    return bytes;
}

QString twoDigits(int value) {
    return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0'));
}

} // namespace

// 5 March 2024 gives "050324".
QString productionDateText(const QDate &date) {
    return twoDigits(date.day()) + twoDigits(date.month()) + twoDigits(date.year() % 100);
}

ProductionRecord buildProductionRecord(std::int32_t hwRevision, const QString &serialNo, const QString &modelNo,
                                       const QString &prodDate) {
    ProductionRecord record;
    // Only the low byte is kept: 258 is stored as 2.
    record.HWRevision = std::uint8_t(std::uint32_t(hwRevision) & 0xFF);
    putText(record.SerialNo, serialNo);
    putText(record.ModelNo, modelNo);
    putText(record.ProdDate, prodDate);
    record.CRC32 = productionRecordCrc(record);
    return record;
}

std::uint32_t productionRecordCrc(const ProductionRecord &record) {
    const QByteArray bytes = bytesBeforeCrc(record);
    crc::State state;
    crc::usePreset(state, crc::Preset::Crc32_04C11DB7);
    crc::feed(state, bytes.constData(), std::int32_t(bytes.size()));
    return crc::finish(state);
}

QByteArray productionRecordBytes(const ProductionRecord &record) {
    QByteArray bytes = bytesBeforeCrc(record);
    // A CRC of 0x12345678 is appended as 78 56 34 12.
    for (int shift = 0; shift < 32; shift += 8)
        bytes.append(char((record.CRC32 >> shift) & 0xFF));
    return bytes;
}

// Leading zeros are kept: 0xAB12 gives "0000AB12".
QString productionCrcText(std::uint32_t crc) {
    return QStringLiteral("%1").arg(crc, 8, 16, QLatin1Char('0')).toUpper();
}

std::array<QString, 4> productionFieldsFromDevice(const DeviceInfo &device) {
    // The beacon puts "HW:", "SNR:", "PN:" and "DATE:" in front of the values.
    return {device.HWrev.mid(3, 2), device.SNR.mid(4, ProductionRecord::kSerialLength),
            device.PartNo.mid(3, ProductionRecord::kModelLength), device.Datum.mid(5, ProductionRecord::kDateLength)};
}
