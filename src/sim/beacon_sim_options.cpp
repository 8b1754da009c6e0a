#include "sim/beacon_sim_options.h"

#include "codec/nmea_codec.h"

#include <limits>

namespace {

constexpr qint64 kLargestPayload = qint64{64} * 1024 * 1024;

// A value that goes into a reply field: no separator, no frame character, nothing that the 8-bit line cannot carry.
bool isFieldText(const QString &text) {
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u < 0x20 || u > 0xFF || u == u',' || u == u'*' || u == u'$' || u == 0x7F)
            return false;
    }
    return true;
}

std::optional<qint64> toNumber(const QString &text, qint64 low, qint64 high) {
    bool ok = false;
    const qint64 value = text.toLongLong(&ok);
    if (!ok || value < low || value > high || text.startsWith(QLatin1Char('+')) || text.trimmed() != text)
        return std::nullopt;
    return value;
}

std::optional<FrameSelector> toFrameSelector(const QString &text) {
    if (text == QLatin1String("last"))
        return FrameSelector{0, true};
    if (const auto index = toNumber(text, 0, std::numeric_limits<int>::max()))
        return FrameSelector{static_cast<int>(*index), false};
    return std::nullopt;
}

class ArgumentReader {
public:
    explicit ArgumentReader(const QStringList &args) : m_args(args) {}

    bool atEnd() const { return m_pos >= m_args.size(); }

    // The next switch; a value given as "--name=value" is kept for value().
    QString nextSwitch() {
        QString arg = m_args.at(m_pos++);
        m_inlineValue.reset();
        const qsizetype eq = arg.indexOf(QLatin1Char('='));
        if (arg.startsWith(QLatin1String("--")) && eq > 2) {
            m_inlineValue = arg.mid(eq + 1);
            arg.truncate(eq);
        }
        return arg;
    }

    std::optional<QString> value() {
        if (m_inlineValue) {
            const QString v = *m_inlineValue;
            m_inlineValue.reset();
            return v;
        }
        if (atEnd())
            return std::nullopt;
        return m_args.at(m_pos++);
    }

    bool hasInlineValue() const { return m_inlineValue.has_value(); }

private:
    const QStringList &m_args;
    qsizetype m_pos = 0;
    std::optional<QString> m_inlineValue;
};

} // namespace

std::optional<BeaconSimOptions> BeaconSimOptions::parse(const QStringList &args, QString *error) {
    BeaconSimOptions options;
    bool payloadSizeGiven = false;
    bool versionGiven = false;
    ArgumentReader reader(args);

    auto fail = [error](const QString &reason) -> std::optional<BeaconSimOptions> {
        if (error)
            *error = reason;
        return std::nullopt;
    };

    while (!reader.atEnd()) {
        const QString name = reader.nextSwitch();

        // Switches without a value.
        bool *flag = nullptr;
        if (name == QLatin1String("--silent"))
            flag = &options.silent;
        else if (name == QLatin1String("--noise"))
            flag = &options.noise;
        else if (name == QLatin1String("--help") || name == QLatin1String("-h"))
            flag = &options.help;
        if (flag) {
            if (reader.hasInlineValue())
                return fail(QStringLiteral("%1 takes no value").arg(name));
            *flag = true;
            continue;
        }

        if (!name.startsWith(QLatin1String("--")))
            return fail(QStringLiteral("unexpected argument: %1").arg(name));
        // With nothing after it, --version asks for the program's version; with a value it belongs to --make-zeo.
        if (name == QLatin1String("--version") && !reader.hasInlineValue() && reader.atEnd()) {
            options.showVersion = true;
            continue;
        }

        static const QStringList valued = {
            QStringLiteral("--own"),          QStringLiteral("--ship"),       QStringLiteral("--firmware"),
            QStringLiteral("--device"),       QStringLiteral("--drop"),       QStringLiteral("--mismatch"),
            QStringLiteral("--repeat-at"),    QStringLiteral("--error-at"),   QStringLiteral("--close-at"),
            QStringLiteral("--baud"),         QStringLiteral("--image-size"), QStringLiteral("--idle-gap"),
            QStringLiteral("--image-out"),    QStringLiteral("--record-out"), QStringLiteral("--make-zeo"),
            QStringLiteral("--payload-size"), QStringLiteral("--version"),    QStringLiteral("--restart-delay")};
        if (!valued.contains(name))
            return fail(QStringLiteral("unknown switch: %1").arg(name));
        const std::optional<QString> maybeValue = reader.value();
        if (!maybeValue)
            return fail(QStringLiteral("%1 needs a value").arg(name));
        const QString &value = *maybeValue;
        const auto bad = [&](const QString &what) { return fail(QStringLiteral("%1 %2: %3").arg(name, value, what)); };

        if (name == QLatin1String("--own")) {
            if (value.isEmpty() || !isFieldText(value))
                return bad(QStringLiteral("not a field text"));
            options.ownMmsi = value;
        } else if (name == QLatin1String("--ship")) {
            const qsizetype eq = value.indexOf(QLatin1Char('='));
            const auto row = eq > 0 ? toNumber(value.left(eq), 1, 8) : std::nullopt;
            const QString text = eq > 0 ? value.mid(eq + 1) : QString();
            if (!row || !isFieldText(text))
                return bad(QStringLiteral("expected K=MMSI with K from 1 to 8"));
            options.ships.at(static_cast<std::size_t>(*row - 1)) = text.isEmpty() ? QStringLiteral("000000000") : text;
        } else if (name == QLatin1String("--firmware")) {
            if (!isFieldText(value))
                return bad(QStringLiteral("not a field text"));
            options.firmware = value;
        } else if (name == QLatin1String("--device")) {
            const QStringList parts = value.split(QLatin1Char(','));
            if (parts.size() != 6)
                return bad(QStringLiteral("expected six fields PN,HW,BL,SW,DATE,SNR"));
            for (qsizetype i = 0; i < 6; ++i) {
                if (!isFieldText(parts.at(i)))
                    return bad(QStringLiteral("not a field text"));
                options.device.at(static_cast<std::size_t>(i)) = parts.at(i);
            }
        } else if (name == QLatin1String("--drop")) {
            const qsizetype colon = value.lastIndexOf(QLatin1Char(':'));
            const auto count = colon > 0 ? toNumber(value.mid(colon + 1), 1, 1000000) : std::nullopt;
            if (!count)
                return bad(QStringLiteral("expected BODY:N with N of at least 1"));
            options.drops.append(DropRule{value.left(colon), static_cast<int>(*count)});
        } else if (name == QLatin1String("--mismatch")) {
            int identity = 0;
            if (value == QLatin1String("own")) {
                identity = kOwnIdentity;
            } else if (const auto slot = toNumber(value, 0, 7)) {
                identity = static_cast<int>(*slot);
            } else {
                return bad(QStringLiteral("expected own or a slot 0 to 7"));
            }
            if (!options.mismatches.contains(identity))
                options.mismatches.append(identity);
        } else if (name == QLatin1String("--repeat-at") || name == QLatin1String("--error-at") ||
                   name == QLatin1String("--close-at")) {
            const auto selector = toFrameSelector(value);
            if (!selector)
                return bad(QStringLiteral("expected a frame number or last"));
            std::optional<FrameSelector> &target = name == QLatin1String("--repeat-at")  ? options.repeatAt
                                                   : name == QLatin1String("--error-at") ? options.errorAt
                                                                                         : options.closeAt;
            target = selector;
        } else if (name == QLatin1String("--baud")) {
            const auto baud = toNumber(value, 50, 4000000);
            if (!baud)
                return bad(QStringLiteral("expected a line rate from 50 to 4000000"));
            options.baud = static_cast<int>(*baud);
        } else if (name == QLatin1String("--image-size")) {
            const auto size = toNumber(value, 32, kLargestPayload);
            if (!size)
                return bad(QStringLiteral("expected a payload length of at least 32 bytes"));
            options.imageSize = *size;
        } else if (name == QLatin1String("--idle-gap")) {
            const auto gap = toNumber(value, 1, 10000);
            if (!gap)
                return bad(QStringLiteral("expected milliseconds from 1 to 10000"));
            options.idleGapMs = static_cast<int>(*gap);
        } else if (name == QLatin1String("--restart-delay")) {
            const auto delay = toNumber(value, 0, 60000);
            if (!delay)
                return bad(QStringLiteral("expected milliseconds from 0 to 60000"));
            options.restartDelayMs = static_cast<int>(*delay);
        } else if (name == QLatin1String("--payload-size")) {
            const auto size = toNumber(value, 32, kLargestPayload);
            if (!size)
                return bad(QStringLiteral("expected a payload length of at least 32 bytes"));
            options.payloadSize = *size;
            payloadSizeGiven = true;
        } else if (name == QLatin1String("--version")) {
            if (value.contains(QLatin1Char('\r')) || value.contains(QLatin1Char('\n')))
                return bad(QStringLiteral("a version is one line"));
            options.zeoVersion = value;
            versionGiven = true;
        } else {
            if (value.isEmpty())
                return bad(QStringLiteral("expected a file name"));
            if (name == QLatin1String("--image-out"))
                options.imageOut = value;
            else if (name == QLatin1String("--record-out"))
                options.recordOut = value;
            else
                options.makeZeo = value;
        }
    }

    if ((payloadSizeGiven || versionGiven) && options.makeZeo.isEmpty())
        return fail(QStringLiteral("--payload-size and --version belong to --make-zeo"));
    return options;
}

QString BeaconSimOptions::usage() {
    return QStringLiteral(
        "Usage: orvane-beacon-sim [switches]\n"
        "       orvane-beacon-sim --make-zeo FILE [--payload-size N] [--version TEXT]\n"
        "\n"
        "Opens a pseudo-terminal, prints its path as the first line and answers like an ORVANE beacon until\n"
        "it is stopped (SIGINT or SIGTERM).\n"
        "\n"
        "Beacon contents:\n"
        "  --own MMSI               own MMSI text (default 211234560)\n"
        "  --ship K=MMSI            mothership of row \"ShipID #K\", K = 1..8 (slot K-1); empty = no ship\n"
        "  --firmware TEXT          firmware version in the MMSI reply (default 2.1.7)\n"
        "  --device PN,HW,BL,SW,DATE,SNR\n"
        "                           device-information fields with their prefixes\n"
        "                           (default PN:4711,HW:03,BL:1.04,SW:2.1.7,DATE:150326,SNR:260001234)\n"
        "Bootloader:\n"
        "  --image-size N           payload length the bootloader expects (first piece included); without it\n"
        "                           a first piece that starts with ZEO1 declares it\n"
        "  --idle-gap MS            a pause that ends a DataNext frame (default 60)\n"
        "  --restart-delay MS       time from the reset command to the device-information line (default 150)\n"
        "  --image-out FILE         write the reassembled payload here\n"
        "  --record-out FILE        write the 28-byte production record here\n"
        "Faults:\n"
        "  --silent                 never answer\n"
        "  --drop BODY:N            swallow the reply to requests whose body starts with BODY, N times\n"
        "                           (BODY DataStart or DataNext: the reply to a bootloader frame)\n"
        "  --noise                  send noise lines, binary junk and bad sentences before every reply\n"
        "  --mismatch ID            ID = own or slot 0..7: writing that identity stores a different value\n"
        "  --repeat-at B            answer Repeat once at frame B (0 = DataStart, 1.. = DataNext, or last)\n"
        "  --error-at B             answer Error at frame B\n"
        "  --close-at B             close the pseudo-terminal at frame B\n"
        "  --baud N                 emulate the line rate (10 bits per byte) for replies\n"
        "Demo update file:\n"
        "  --make-zeo FILE          write an update file and exit\n"
        "  --payload-size N         its payload length (default 4788)\n"
        "  --version TEXT           its SWver line (default 2.2.0)\n"
        "Other:\n"
        "  --help                   this text\n"
        "  --version                the program's version (as the last switch, without TEXT)\n");
}
