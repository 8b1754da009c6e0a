#pragma once

#include <QString>
#include <QStringList>

#include <array>
#include <cstdint>
#include <optional>

// The beacon's sentence codec: framing, checksum test, split and classification, and the identity records and
// commands that travel in those sentences. Pure functions over plain values.

enum TSentenceKind : std::uint8_t {
    SEN_VDM = 0,
    SEN_VDO = 3,
    SEN_RMC = 4,
    SEN_GGA = 5,
    SEN_GLL = 6,
    SEN_GSV = 7,
    SEN_ZDA = 8,
    SEN_SSD = 10,
    SEN_VSD = 11,
    SEN_MMSI = 12,
    SEN_NMEASPD = 13,
    SEN_ANCHOR = 14,
    SEN_VER = 15,
    SEN_SWITCH = 16,
    SEN_MUX = 17,
    SEN_ALM = 18,
    SEN_VSWR = 19,
    SEN_ALR = 20,
    SEN_TXT = 21,
    SEN_DFILT = 22,
    SEN_CPA = 23,
    SEN_GPSCONF = 24,
    SEN_ADC = 25,
    SEN_LED = 26,
    SEN_SD = 27,
    SEN_SM = 28,
    SEN_NSHID = 30,
    SEN_UNKNOWN = 31,
};

// "$" + body + "*" + two upper-case hex digits (XOR of the low 8 bits of every body character). No line end.
QString NMEA_AddChecksum(const QString &body);

// True when the last two characters equal the checksum of everything between the first and the last three.
bool NMEA_ChecksumOK(const QString &sentence);

// Clears and fills `fields`; the fields stay filled whatever kind comes back.
TSentenceKind NMEA_Split(const QString &sentence, QStringList &fields);

struct TNMEA_MMSI {
    std::int32_t iMMSI = 0;
    QString sMMSI;
};

// Mothership slots 0..7; an empty string is an empty slot.
using TNMEA_SHIPID = std::array<QString, 8>;

struct TNMEA_ORVANE {
    TNMEA_MMSI MMSI_Own;
    TNMEA_SHIPID a8MMSI_Ship;
};

QString NMEA_BuildSetMMSI(const TNMEA_ORVANE &record);
QString NMEA_BuildSetNSHID(const TNMEA_SHIPID &ships, int slot);
bool NMEA_ParseMMSI(const QStringList &fields, TNMEA_MMSI &mmsi);
void NMEA_ParseNSHID(const QStringList &fields, std::int32_t &slot, QString &text);
QString NMEA_PadMMSI(const QString &text);

// The integer conversion the beacon's texts and the window's cells go through: optional leading blanks, optional
// sign, decimal digits, nothing else, and the value must fit a signed 32-bit integer.
std::optional<std::int32_t> NMEA_TextToInt32(const QString &text);

// 8-bit conversion for the wire (one byte per character, Latin-1) and back.
QByteArray NMEA_ToWire(const QString &text);
QString NMEA_FromWire(const QByteArray &bytes);
