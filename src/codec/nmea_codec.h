#pragma once

#include <QString>
#include <QStringList>

#include <array>
#include <cstdint>
#include <optional>

// The beacon's sentence codec: framing, checksum test, split and classification, and the identity records and
// commands that travel in those sentences. Pure functions over plain values.

namespace nmea {

enum class SentenceKind : std::uint8_t {
    Vdm = 0,
    Vdo = 3,
    Rmc = 4,
    Gga = 5,
    Gll = 6,
    Gsv = 7,
    Zda = 8,
    Ssd = 10,
    Vsd = 11,
    Mmsi = 12,
    NmeaSpeed = 13,
    Anchor = 14,
    Version = 15,
    Switch = 16,
    Mux = 17,
    Alarm = 18,
    Vswr = 19,
    AlarmReport = 20,
    Text = 21,
    DFilter = 22,
    Cpa = 23,
    GpsConfig = 24,
    Adc = 25,
    Led = 26,
    Sd = 27,
    Sm = 28,
    ShipId = 30,
    Unknown = 31,
};

// "$" + body + "*" + two upper-case hex digits (XOR of the low 8 bits of every body character). No line end.
QString addChecksum(const QString &body);

// True when the last two characters equal the checksum of everything between the first and the last three.
bool checksumOk(const QString &sentence);

// Clears and fills `fields`; the fields stay filled whatever kind comes back.
SentenceKind split(const QString &sentence, QStringList &fields);

struct MmsiRecord {
    std::int32_t value = 0;
    QString text;
};

// Mothership slots 0..7; an empty string is an empty slot.
inline constexpr int kShipSlotCount = 8;
using ShipIds = std::array<QString, kShipSlotCount>;
// An empty slot as the line carries it.
inline constexpr QLatin1String kEmptySlotOnLine("000000000");

struct BeaconIdentities {
    MmsiRecord own;
    ShipIds ships;
};

QString buildSetMmsi(const BeaconIdentities &record);
QString buildSetShipId(const ShipIds &ships, int slot);
bool parseMmsi(const QStringList &fields, MmsiRecord &mmsi);
void parseShipId(const QStringList &fields, std::int32_t &slot, QString &text);
QString padMmsi(const QString &text);

// The integer conversion the beacon's texts and the window's cells go through: optional leading blanks, optional
// sign, decimal digits, nothing else, and the value must fit a signed 32-bit integer.
std::optional<std::int32_t> textToInt32(const QString &text);

// 8-bit conversion for the wire (one byte per character, Latin-1) and back.
QByteArray toWire(const QString &text);
QString fromWire(const QByteArray &bytes);

} // namespace nmea
