/*
 * Turns a list of arguments into a BeaconSimOptions, or into the reason why it cannot be done, and
 * builds the help text from the same declarations. BeaconSimOptions::parse takes off a trailing
 * "--version", binds an OptionTable to a fresh options object and lets CLI11 run the callbacks set
 * up by declare(), which check each value and store it straight into that object. A refused value
 * travels as a CLI11 exception from the callback to OptionTable::parse, which turns it into text.
 * The table holds pointers and references into the options, so they have to outlive it.
 */
#include "sim/beacon_sim_options.h"

#include <CLI/CLI.hpp>

#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

// Upper bound for both payload switches, 67108864 bytes. The first factor is a qint64, so the
// product is computed in 64 bits.
constexpr qint64 kLargestPayload = qint64{64} * 1024 * 1024;

// These names are both the headings of the help text and the key by which make_help() sorts the
// switches under them. The groups appear in the order in which declare() first uses them.
const char *const kGroupContents = "Beacon contents";
const char *const kGroupBootloader = "Bootloader";
const char *const kGroupFaults = "Faults";
const char *const kGroupZeo = "Demo update file";
const char *const kGroupOther = "Other";

// A value that goes into a reply field: no separator, no frame character, nothing that the 8-bit line cannot carry.
bool isFieldText(const QString &text) {
    // The test runs per UTF-16 unit, so "é" (0xE9) passes while "€" (0x20AC) and both halves of a
    // surrogate pair are refused.
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u < 0x20 || u > 0xFF || u == u',' || u == u'*' || u == u'$' || u == 0x7F)
            return false;
    }
    // An empty text gets here as well and counts as good. A switch that needs some text has to
    // test for that itself, as "--own" does.
    return true;
}

// Reads a decimal number with both bounds inclusive. A text too large for 64 bits fails in
// toLongLong and gives nothing, like any other bad text. Qt would accept a leading plus and
// surrounding spaces; the last two tests refuse "+5" and " 5", so that a number has to be written
// plainly.
std::optional<qint64> toNumber(const QString &text, qint64 low, qint64 high) {
    bool ok = false;
    const qint64 value = text.toLongLong(&ok);
    if (!ok || value < low || value > high || text.startsWith(QLatin1Char('+')) || text.trimmed() != text)
        return std::nullopt;
    return value;
}

// BODY:N (the next N replies) or BODY:P% (each reply with a chance of P percent). BODY may hold colons itself.
std::optional<ReplyFault> toReplyFault(const QString &text) {
    // The search runs from the end because the body may contain colons: "A:B:3" gives the body
    // "A:B" and the amount "3". The test for <= 0 covers both a missing colon (-1) and an empty
    // body (0).
    const qsizetype colon = text.lastIndexOf(QLatin1Char(':'));
    if (colon <= 0)
        return std::nullopt;
    const QString amount = text.mid(colon + 1);
    // Just one of the two numbers is set afterwards and the other stays 0: "DataNext:2" becomes
    // count 2, percent 0, and "DataNext:25%" becomes count 0, percent 25.
    ReplyFault fault{text.left(colon), 0, 0};
    if (amount.endsWith(QLatin1Char('%'))) {
        // A lone "%" leaves an empty text here, which toNumber() refuses.
        const auto percent = toNumber(amount.chopped(1), 1, 100);
        if (!percent)
            return std::nullopt;
        fault.percent = static_cast<int>(*percent);
    } else {
        const auto count = toNumber(amount, 1, 1000000);
        if (!count)
            return std::nullopt;
        fault.count = static_cast<int>(*count);
    }
    return fault;
}

// Where `recordAllowed` is false, "record" falls through to the number test and is refused there
// like any other word. The braces fill index, last and record in that order.
std::optional<FrameSelector> toFrameSelector(const QString &text, bool recordAllowed) {
    if (text == QLatin1String("last"))
        return FrameSelector{0, true, false};
    if (recordAllowed && text == QLatin1String("record"))
        return FrameSelector{0, false, true};
    // The int maximum as upper bound makes the cast below lossless.
    if (const auto index = toNumber(text, 0, std::numeric_limits<int>::max()))
        return FrameSelector{static_cast<int>(*index), false, false};
    return std::nullopt;
}

QString qText(const std::string &text) {
    return QString::fromStdString(text);
}

// The help text keeps its own first lines; the groups of switches below them come from the table.
class HelpFormatter : public CLI::Formatter {
public:
    // Width of the column that holds the switch and its value name; the help texts start behind
    // it.
    HelpFormatter() { column_width(27); }

    // Replaces CLI11's whole page layout, so the name and the mode it passes are not used. Only
    // the layout of a single switch is still left to the base class, through make_option().
    std::string make_help(const CLI::App *app, std::string, CLI::AppFormatMode) const override {
        std::string text = "Usage: orvane-beacon-sim [switches]\n"
                           "       orvane-beacon-sim --make-zeo FILE [--payload-size N] [--version TEXT]\n"
                           "\n" +
                           app->get_description() + "\n";
        for (const std::string &group : app->get_groups()) {
            // Picks the switches of this group that have a name; positional arguments would not be
            // listed.
            const auto options = app->get_options([&group](const CLI::Option *option) {
                return option->get_group() == group && option->nonpositional();
            });
            if (group.empty() || options.empty())
                continue;
            text += "\n" + group + ":\n";
            for (const CLI::Option *option : options)
                text += make_option(option, false);
        }
        return text;
    }
};

// The one table of switches: each is declared once with its group, value name, help text and the conversion that
// checks and stores its value. Parsing, validation and the help text all come from it.
class OptionTable {
public:
    // The callbacks made by declare() keep pointing into `options`, so the caller has to keep that
    // object alive and in place for as long as the table is used.
    explicit OptionTable(BeaconSimOptions &options)
        : m_app("Opens a pseudo-terminal, prints its path as the first "
                "line and answers like an ORVANE beacon until\n"
                "it is stopped (SIGINT or SIGTERM).",
                "orvane-beacon-sim") {
        m_app.formatter(std::make_shared<HelpFormatter>());
        // Removes CLI11's built-in help flag. It would clash with the "-h,--help" that declare()
        // adds, and it would end parsing with an exception instead of just setting a bool.
        m_app.set_help_flag();
        // Unknown arguments are collected instead of raising an error, so that parse() can word
        // the message itself.
        m_app.allow_extras();
        // Makes CLI11 refuse "--silent=false" and the like. An option copies the defaults when it
        // is created, so this has to come before declare().
        m_app.option_defaults()->disable_flag_override();
        declare(options);
    }

    // Empty when the arguments are good; the reason otherwise.
    QString parse(const QStringList &args) {
        // The overload of CLI::App::parse that takes a vector reads it from the back, so the
        // arguments go in reversed: "--own 211234560" is passed as {"211234560", "--own"}. In the
        // original order, values would come before their switches.
        std::vector<std::string> reversed;
        for (auto it = args.crbegin(); it != args.crend(); ++it)
            reversed.push_back(it->toStdString());
        try {
            // The store callbacks run inside this call, and the needs() conditions are checked
            // here too. When it throws, some values may already be in the options.
            m_app.parse(reversed);
        } catch (const CLI::ParseError &error) {
            // CLI11 puts the switch name before the text made by fail(), so "--baud 5" reads
            // "--baud: 5: expected a line rate from 50 to 4000000".
            return qText(error.what());
        }
        // Leftovers are looked at only after a successful parse, so a bad value is reported before
        // an unknown switch. Only the first leftover is named.
        const std::vector<std::string> extras = m_app.remaining();
        if (extras.empty())
            return {};
        const QString first = qText(extras.front());
        return first.startsWith(QLatin1Char('-')) ? QStringLiteral("unknown switch: %1").arg(first)
                                                  : QStringLiteral("unexpected argument: %1").arg(first);
    }

    QString help() const { return qText(m_app.help()); }

private:
    // Takes the option's name, for the message when the value is refused.
    using Store = std::function<void(const std::string &name, const QString &value)>;

    // A switch with one value; given twice, the last one counts.
    CLI::Option *value(const char *group, const std::string &name, const char *valueName, const std::string &help,
                       Store store) {
        // With TakeLast only the last text reaches `store`, so an earlier one is not even checked:
        // "--baud 5 --baud 9600" is accepted. The name is copied into the callback for the
        // message. The returned pointer belongs to m_app and serves to attach conditions such as
        // needs().
        return m_app
            .add_option_function<std::string>(
                name, [store, name](const std::string &text) { store(name, qText(text)); }, help)
            ->option_text(valueName)
            ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)
            ->group(group);
    }

    // A switch that may be given again and again, each value counting.
    CLI::Option *values(const char *group, const std::string &name, const char *valueName, const std::string &help,
                        Store store) {
        // The vector type makes CLI11 gather the values of every occurrence, and it also lets one
        // switch take several: "--ship 1=244123456 2=211987654" fills two rows.
        return m_app
            .add_option_function<std::vector<std::string>>(
                name,
                [store, name](const std::vector<std::string> &texts) {
                    // Values are stored in command-line order, so for the same ship row the later
                    // one wins, while the fault lists keep both entries.
                    for (const std::string &text : texts)
                        store(name, qText(text));
                },
                help)
            ->option_text(valueName)
            ->group(group);
    }

    // CLI11 writes through `target` during parsing, and the bool stays at its default when the
    // switch is absent.
    void flag(const char *group, const std::string &name, const std::string &help, bool *target) {
        m_app.add_flag(name, *target, help)->group(group);
    }

    // Being noreturn, it lets callers use their optional right after the check without a return of
    // their own. The two-argument arg() fills both places in one pass, so a "%2" inside the user's
    // value is printed as typed and not replaced.
    [[noreturn]] static void fail(const std::string &name, const QString &value, const QString &reason) {
        throw CLI::ValidationError(name, QStringLiteral("%1: %2").arg(value, reason).toStdString());
    }

    // Milliseconds, a rate or a length within bounds.
    static Store number(qint64 low, qint64 high, const char *reason, std::function<void(qint64)> store) {
        // Everything is captured by copy because the callback runs long after number() has
        // returned. For `reason` only the pointer is copied, so it has to be a string literal or
        // live as long.
        return [=](const std::string &name, const QString &text) {
            const auto value = toNumber(text, low, high);
            if (!value)
                fail(name, text, QLatin1String(reason));
            store(*value);
        };
    }

    static Store replyFaults(QList<ReplyFault> *target) {
        // The captured pointer leads to a list in the options. Appending keeps the entries in the
        // order they were given.
        return [=](const std::string &name, const QString &text) {
            const auto fault = toReplyFault(text);
            if (!fault)
                fail(name, text,
                     QStringLiteral("expected BODY:N with N of at least 1, or BODY:P% with P from 1 to 100"));
            target->append(*fault);
        };
    }

    static Store frameSelector(bool recordAllowed, std::optional<FrameSelector> *target) {
        return [=](const std::string &name, const QString &text) {
            const auto selector = toFrameSelector(text, recordAllowed);
            if (!selector)
                fail(name, text,
                     recordAllowed ? QStringLiteral("expected a frame number, last or record")
                                   : QStringLiteral("expected a frame number or last"));
            *target = selector;
        };
    }

    // Checks only that there is a name; the file is not touched during parsing.
    static Store fileName(QString *target) {
        return [=](const std::string &name, const QString &text) {
            if (text.isEmpty())
                fail(name, text, QStringLiteral("expected a file name"));
            *target = text;
        };
    }

    // The order of the calls is the order in the help text. The defaults quoted in the texts are
    // typed by hand and not taken from BeaconSimOptions, so a changed default has to be changed
    // here too.
    void declare(BeaconSimOptions &o) {
        value(kGroupContents, "--own", "MMSI", "own MMSI text (default 211234560)",
              [&o](const std::string &name, const QString &text) {
                  if (text.isEmpty() || !isFieldText(text))
                      fail(name, text, QStringLiteral("not a field text"));
                  o.ownMmsi = text;
              });
        values(kGroupContents, "--ship", "K=MMSI",
               "mothership of row \"ShipID #K\", K = 1..8 (slot K-1); empty = no ship",
               [&o](const std::string &name, const QString &text) {
                   // For "3=244123456" `eq` is 1, the row is 3 and the text goes to ships[2]. With
                   // no "=" or nothing before it, `row` stays empty and the value is refused. The
                   // text behind the "=" is not checked for nine digits.
                   const qsizetype eq = text.indexOf(QLatin1Char('='));
                   const auto row = eq > 0 ? toNumber(text.left(eq), 1, 8) : std::nullopt;
                   const QString mmsi = eq > 0 ? text.mid(eq + 1) : QString();
                   if (!row || !isFieldText(mmsi))
                       fail(name, text, QStringLiteral("expected K=MMSI with K from 1 to 8"));
                   // "3=" is valid and empties the slot by storing the text that stands for no
                   // ship.
                   o.ships.at(static_cast<std::size_t>(*row - 1)) = mmsi.isEmpty() ? QStringLiteral("000000000") : mmsi;
               });
        value(kGroupContents, "--firmware", "TEXT", "firmware version in the MMSI reply (default 2.1.7)",
              [&o](const std::string &name, const QString &text) {
                  if (!isFieldText(text))
                      fail(name, text, QStringLiteral("not a field text"));
                  o.firmware = text;
              });
        value(kGroupContents, "--device", "PN,HW,BL,SW,DATE,SNR",
              "device-information fields with their prefixes\n"
              "(default PN:4711,HW:03,BL:1.04,SW:2.1.7,DATE:150326,SNR:260001234)",
              [&o](const std::string &name, const QString &text) {
                  // Empty parts are kept, so "PN:1,,BL:1,SW:1,DATE:1,SNR:1" still counts as six
                  // fields, the second one empty.
                  const QStringList parts = text.split(QLatin1Char(','));
                  if (parts.size() != 6)
                      fail(name, text, QStringLiteral("expected six fields PN,HW,BL,SW,DATE,SNR"));
                  // Fields are stored as they pass, so a bad fourth one leaves three already
                  // written. That does no harm, because BeaconSimOptions::parse discards the whole
                  // object after a failure.
                  for (qsizetype i = 0; i < 6; ++i) {
                      if (!isFieldText(parts.at(i)))
                          fail(name, text, QStringLiteral("not a field text"));
                      o.device.at(static_cast<std::size_t>(i)) = parts.at(i);
                  }
              });

        // Without the switch imageSize stays unset, which differs from any number: it leaves the
        // length to the first piece.
        value(kGroupBootloader, "--image-size", "N",
              "payload length the bootloader expects (first piece included); without it\n"
              "a first piece that starts with ZEO1 declares it",
              number(32, kLargestPayload, "expected a payload length of at least 32 bytes",
                     [&o](qint64 n) { o.imageSize = n; }));
        value(kGroupBootloader, "--idle-gap", "MS", "a pause that ends a DataNext frame (default 60)",
              number(1, 10000, "expected milliseconds from 1 to 10000",
                     [&o](qint64 n) { o.idleGapMs = static_cast<int>(n); }));
        value(kGroupBootloader, "--restart-delay", "MS",
              "time from the reset command to the device-information line (default 150)",
              number(0, 60000, "expected milliseconds from 0 to 60000",
                     [&o](qint64 n) { o.restartDelayMs = static_cast<int>(n); }));
        value(kGroupBootloader, "--image-out", "FILE", "write the reassembled payload here", fileName(&o.imageOut));
        value(kGroupBootloader, "--record-out", "FILE", "write the 28-byte production record here",
              fileName(&o.recordOut));
        value(kGroupBootloader, "--state-out", "FILE",
              "write what the beacon holds as JSON here (identities, device information,\n"
              "image with its SHA-256 and whether \"Restarting\" went out, production record),\n"
              "whenever it changes and on exit",
              fileName(&o.stateOut));

        flag(kGroupFaults, "--silent", "never answer", &o.silent);
        flag(kGroupFaults, "--in-bootloader",
             "start as an interrupted update leaves the beacon: in its bootloader, without\n"
             "configuration firmware, answering no identity request until a transfer is\n"
             "complete (a transfer whose first piece was taken leaves it so until its end)",
             &o.inBootloader);
        values(kGroupFaults, "--drop", "BODY:N",
               "swallow the reply to requests whose body starts with BODY, N times\n"
               "(BODY DataStart or DataNext: the reply to a bootloader frame;\n"
               "BODY:P% instead of BODY:N: each such reply with a chance of P percent)",
               replyFaults(&o.drops));
        values(kGroupFaults, "--bad-checksum", "BODY:N", "send such replies with a wrong checksum",
               replyFaults(&o.badChecksums));
        values(kGroupFaults, "--garble", "BODY:N", "send such replies with one character of the body changed",
               replyFaults(&o.garbles));
        values(kGroupFaults, "--lower-case", "BODY:N",
               "send such replies with lower-case checksum digits (the same text when both\n"
               "digits are decimal)",
               replyFaults(&o.lowerCaseChecksums));
        values(kGroupFaults, "--late", "BODY:N",
               "send such replies --late-by later than usual; replies keep their order,\n"
               "so the ones behind a late reply wait for it",
               replyFaults(&o.lates));
        value(kGroupFaults, "--late-by", "MS",
              "how much later a late reply leaves (default 1500; a reply to the tool's\n"
              "identity requests times out after 1000)",
              number(1, 600000, "expected milliseconds from 1 to 600000",
                     [&o](qint64 n) { o.lateMs = static_cast<int>(n); }));
        flag(kGroupFaults, "--noise", "send noise lines, binary junk and bad sentences before every reply", &o.noise);
        // Slots count from 0 here but rows count from 1 in "--ship": "--mismatch 2" concerns the
        // slot that "--ship 3=..." fills.
        values(kGroupFaults, "--mismatch", "ID",
               "ID = own or slot 0..7: writing that identity stores a different value;\n"
               "ID = record: the production record is taken and not stored",
               [&o](const std::string &name, const QString &text) {
                   int identity = 0;
                   if (text == QLatin1String("record")) {
                       // The record has a flag of its own. Without the return, the initial 0 in
                       // `identity` would be added to the list as slot 0.
                       o.mismatchRecord = true;
                       return;
                   }
                   if (text == QLatin1String("own")) {
                       identity = BeaconSimOptions::kOwnIdentity;
                   } else if (const auto slot = toNumber(text, 0, 7)) {
                       identity = static_cast<int>(*slot);
                   } else {
                       fail(name, text, QStringLiteral("expected own, a slot 0 to 7 or record"));
                   }
                   // An identity given twice is listed once.
                   if (!o.mismatches.contains(identity))
                       o.mismatches.append(identity);
               });
        // "record" is refused here and for "--error-at"; only "--close-at" accepts it.
        value(kGroupFaults, "--repeat-at", "B",
              "answer Repeat once at frame B (0 = DataStart, 1.. = DataNext, or last)",
              frameSelector(false, &o.repeatAt));
        value(kGroupFaults, "--repeat-times", "N", "answer Repeat N times in a row from frame B on (default 1)",
              number(1, 1000000, "expected a count of at least 1",
                     [&o](qint64 n) { o.repeatTimes = static_cast<int>(n); }));
        flag(kGroupFaults, "--repeat-always", "answer Repeat to every frame: the bootloader never takes a block",
             &o.repeatAlways);
        value(kGroupFaults, "--error-at", "B", "answer Error at frame B", frameSelector(false, &o.errorAt));
        value(kGroupFaults, "--close-at", "B",
              "close the pseudo-terminal at frame B (record: when the production record\n"
              "arrives, which is then not stored); the beacon vanishes",
              frameSelector(true, &o.closeAt));
        // The lower bound is 1 because 0 in floodMs means that there is no flood;
        // "--chatter-every" works the same way.
        value(kGroupFaults, "--flood", "MS",
              "send an unasked, valid identity reply every MS milliseconds while a tool\n"
              "has the port open and the bootloader is not running",
              number(1, 60000, "expected milliseconds from 1 to 60000",
                     [&o](qint64 n) { o.floodMs = static_cast<int>(n); }));
        value(kGroupFaults, "--chatter-every", "MS",
              "send an unrelated sentence ($GPRMC) every MS milliseconds while a tool has\n"
              "the port open, and ignore the reset and bootload commands",
              number(1, 60000, "expected milliseconds from 1 to 60000",
                     [&o](qint64 n) { o.chatterMs = static_cast<int>(n); }));
        flag(kGroupFaults, "--flood-fast",
             "send terminated lines ($GPRMC) as fast as the pseudo-terminal takes them\n"
             "while a tool has the port open, and answer nothing",
             &o.floodFast);
        // The bounds are those of quint32, so the cast keeps every accepted number.
        value(kGroupFaults, "--seed", "N",
              "seed of the fault draws (chances, garbled characters, wrong checksums;\n"
              "default 1): the same seed and the same requests give the same replies",
              number(0, std::numeric_limits<quint32>::max(), "expected a number from 0 to 4294967295",
                     [&o](qint64 n) { o.seed = static_cast<quint32>(n); }));
        // Zero cannot be given, as it is the value for replies without an emulated rate. At 9600
        // and 10 bits per byte, one byte takes about 1.04 ms.
        value(kGroupFaults, "--baud", "N", "emulate the line rate (10 bits per byte) for replies",
              number(50, 4000000, "expected a line rate from 50 to 4000000",
                     [&o](qint64 n) { o.baud = static_cast<int>(n); }));

        // The pointer is kept so that the next two switches can name it in needs(): either of them
        // without "--make-zeo" is a parse error.
        CLI::Option *makeZeo =
            value(kGroupZeo, "--make-zeo", "FILE", "write an update file and exit", fileName(&o.makeZeo));
        // The default is the sum in BeaconSimOptions: 32 + 3 * 1552 + 100 = 4788.
        value(kGroupZeo, "--payload-size", "N", "its payload length (default 4788)",
              number(32, kLargestPayload, "expected a payload length of at least 32 bytes",
                     [&o](qint64 n) { o.payloadSize = n; }))
            ->needs(makeZeo);
        // Reached only when a value follows, since BeaconSimOptions::parse has already removed a
        // bare "--version" at the end.
        value(kGroupZeo, "--version", "TEXT", "its SWver line (default 2.2.0)",
              [&o](const std::string &name, const QString &text) {
                  if (text.contains(QLatin1Char('\r')) || text.contains(QLatin1Char('\n')))
                      fail(name, text, QStringLiteral("a version is one line"));
                  o.zeoVersion = text;
              })
            ->needs(makeZeo);

        // Only sets a bool, so the other arguments are still checked and a bad one is an error
        // even beside "--help".
        flag(kGroupOther, "-h,--help", "this text", &o.help);
    }

    CLI::App m_app;
};

} // namespace

std::optional<BeaconSimOptions> BeaconSimOptions::parse(const QStringList &args, QString *error) {
    BeaconSimOptions options;
    // "--version" with nothing after it asks for the program's version; with a value it names the update file's.
    QStringList rest = args;
    // The switch has to go before the table sees it, because there "--version" requires a value
    // and would be refused.
    if (!rest.isEmpty() && rest.last() == QLatin1String("--version")) {
        options.showVersion = true;
        rest.removeLast();
    }
    // Declared after `options` and therefore destroyed before it, which keeps the references in
    // the callbacks valid.
    OptionTable table(options);
    const QString reason = table.parse(rest);
    if (!reason.isEmpty()) {
        // `error` is written only on failure and may be null; after a success it keeps its old
        // content.
        if (error)
            *error = reason;
        return std::nullopt;
    }
    return options;
}

// The table needs an options object to bind to, even though nothing is parsed and the object is
// thrown away.
QString BeaconSimOptions::usage() {
    BeaconSimOptions unused;
    return OptionTable(unused).help();
}
