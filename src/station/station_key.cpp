/*
 * Makes, stores and uses a station's signing key, holding seed and secret in libsodium's guarded
 * memory. When the key file is missing and may be made, load() writes a fresh seed under a
 * temporary name, moves it to the key's name and builds the key from that seed. Otherwise it
 * checks the file's owner and access, then its exact shape, then its station, and only then
 * decodes the seed. The file holds the seed alone; fromSeed() derives the key pair from it for
 * load() and generate() alike, and both call sodiumReady() first.
 */
#include "station/station_key.h"

#include "platform/private_file.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QUrl>

#include <sodium.h>

#include <algorithm>
#include <cstring>

namespace {

// The first line of a key file, compared as a whole in load(): changing it makes the key files
// already written unreadable.
constexpr const char *kFileTag = "orvane-station-key v1";
// The file is three short lines; anything larger is not a key file.
constexpr std::size_t kMaxFileBytes = 1024;

// sodium_init() gives 0 the first time, 1 when it was done before and -1 on failure, so 0 and 1
// both count as ready. The static runs it once, even with several threads arriving together, and a
// failure stays for the life of the process.
bool sodiumReady() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// A buffer in libsodium's guarded memory, wiped and freed when it goes.
class SecretBuffer {
public:
    // sodium_malloc() gives null when it cannot get the memory and nothing is thrown here, so
    // data() must be checked before use.
    explicit SecretBuffer(std::size_t size) : m_size(size), m_data(static_cast<unsigned char *>(sodium_malloc(size))) {}
    ~SecretBuffer() {
        if (m_data)
            sodium_free(m_data);
    }
    // A copy would free the same memory a second time.
    SecretBuffer(const SecretBuffer &) = delete;
    SecretBuffer &operator=(const SecretBuffer &) = delete;
    unsigned char *data() const { return m_data; }
    std::size_t size() const { return m_size; }

private:
    std::size_t m_size;
    unsigned char *m_data;
};

// Keeps the name on one line of the key file: a line break in it becomes %0A and cannot shift the
// seed line.
QByteArray encodedStation(const QString &station) {
    return QUrl::toPercentEncoding(station);
}

} // namespace

StationKey::~StationKey() {
    // sodium_free() wipes the memory first, and may be called on memory that was made read-only.
    if (m_secret)
        sodium_free(m_secret);
}

// An Ed25519 key pair follows from its seed alone, so the same 32 bytes give the same key after
// every start. On an early return the shared pointer destroys the unfinished key, which frees its
// secret.
std::shared_ptr<const StationKey> StationKey::fromSeed(const unsigned char *seed) {
    std::shared_ptr<StationKey> key(new StationKey);
    key->m_secret = static_cast<unsigned char *>(sodium_malloc(crypto_sign_SECRETKEYBYTES));
    if (!key->m_secret)
        return nullptr;
    unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
    if (crypto_sign_seed_keypair(publicKey, key->m_secret, seed) != 0)
        return nullptr;
    // From here on a stray write to the secret ends the process instead of quietly changing the
    // key; sign() only reads it.
    sodium_mprotect_readonly(key->m_secret);
    key->m_public = QByteArray(reinterpret_cast<const char *>(publicKey), sizeof publicKey);
    return key;
}

std::shared_ptr<const StationKey> StationKey::generate() {
    if (!sodiumReady())
        return nullptr;
    SecretBuffer seed(crypto_sign_SEEDBYTES);
    if (!seed.data())
        return nullptr;
    randombytes_buf(seed.data(), seed.size());
    return fromSeed(seed.data());
}

QByteArray StationKey::sign(const QByteArray &message) const {
    QByteArray signature(crypto_sign_BYTES, Qt::Uninitialized);
    // The null asks for no length back, since a detached signature fills the 64 bytes set aside.
    crypto_sign_detached(reinterpret_cast<unsigned char *>(signature.data()), nullptr,
                         reinterpret_cast<const unsigned char *>(message.constData()),
                         static_cast<unsigned long long>(message.size()), m_secret);
    return signature;
}

bool StationKey::verify(const QByteArray &message, const QByteArray &signature, const QByteArray &publicKey) {
    // libsodium gets bare pointers and reads fixed lengths, so wrong sizes must be turned away
    // first: a 63-byte signature would be read past its end.
    if (!sodiumReady() || signature.size() != crypto_sign_BYTES || publicKey.size() != crypto_sign_PUBLICKEYBYTES)
        return false;
    return crypto_sign_verify_detached(reinterpret_cast<const unsigned char *>(signature.constData()),
                                       reinterpret_cast<const unsigned char *>(message.constData()),
                                       static_cast<unsigned long long>(message.size()),
                                       reinterpret_cast<const unsigned char *>(publicKey.constData())) == 0;
}

std::shared_ptr<const StationKey> StationKey::load(const QString &file, const QString &station, bool create,
                                                   QString *error, bool *created) {
    // Cleared before anything can fail; it becomes true only where this call has moved its own new
    // file into place.
    if (created)
        *created = false;
    if (!sodiumReady()) {
        *error = QStringLiteral("libsodium cannot start");
        return nullptr;
    }
    const QByteArray expectedStation = "station " + encodedStation(station);
    PrivateFile keyFile;
    keyFile.open(file, PrivateFile::Access::Read, PrivateFile::OwnedByMe | PrivateFile::NotOpenToOthers);
    // Only a missing file leads to a new key. One that is there but refused goes on to the switch
    // below, so it is reported and never overwritten here.
    if (keyFile.problem() == PrivateFile::Problem::Missing && create) {
        // Written under a name of its own and given the key's name only when whole, so that a second program making
        // the key at the same moment finds either no key or a whole one, never half of one.
        SecretBuffer seed(crypto_sign_SEEDBYTES);
        // Two hex digits per byte and the closing zero that sodium_bin2hex() writes: 2 * 32 + 1 =
        // 65 bytes. The zero is left out of the file.
        SecretBuffer text(2 * crypto_sign_SEEDBYTES + 1);
        if (!seed.data() || !text.data()) {
            *error = QStringLiteral("no memory for the station key");
            return nullptr;
        }
        randombytes_buf(seed.data(), seed.size());
        sodium_bin2hex(reinterpret_cast<char *>(text.data()), text.size(), seed.data(), seed.size());
        const QString temporary = file + QStringLiteral(".new-%1").arg(QCoreApplication::applicationPid());
        // A killed process with the same id may have left a file of this name, and create() does
        // not take over an existing one.
        PrivateFile::remove(temporary);
        bool written = false;
        QString reason;
        {
            PrivateFile out;
            if (out.create(temporary)) {
                const QByteArray head = QByteArray(kFileTag) + "\n" + expectedStation + "\nseed ";
                // The seed goes out of its guarded buffer without a copy.
                const QByteArray seedText =
                    QByteArray::fromRawData(reinterpret_cast<const char *>(text.data()), qsizetype(text.size() - 1));
                // The sync comes before the move, so that the key's name is not given to contents
                // that a power cut could still lose.
                written = out.append(head) && out.append(seedText) && out.append("\n") && out.sync();
            }
            // Fetched while `out` still exists; the message is put together after it is gone.
            reason = out.reason();
        }
        if (!written) {
            PrivateFile::remove(temporary);
            *error = QStringLiteral("cannot write the station key %1: %2").arg(QDir::toNativeSeparators(file), reason);
            return nullptr;
        }
        const PrivateFile::Problem moved = PrivateFile::moveToNewName(temporary, file, &reason);
        if (moved == PrivateFile::Problem::None) {
            PrivateFile::syncFolder(QFileInfo(file).absolutePath(), nullptr);
            if (created)
                *created = true;
            return fromSeed(seed.data());
        }
        // Exists is the one failure that still leads to a key. The second load() runs with
        // `create` unset, so it cannot come back here: if the file has vanished again, it reports
        // a missing key.
        if (moved != PrivateFile::Problem::Exists) {
            *error = QStringLiteral("cannot write the station key %1: %2").arg(QDir::toNativeSeparators(file), reason);
            return nullptr;
        }
        // Another program made the key first: use that one.
        return load(file, station, false, error, nullptr);
    }
    switch (keyFile.problem()) {
    case PrivateFile::Problem::None:
        break;
    // Reached only with `create` unset, since the branch above returns on each of its paths.
    case PrivateFile::Problem::Missing:
        *error = QStringLiteral("there is no station key at %1").arg(QDir::toNativeSeparators(file));
        return nullptr;
    case PrivateFile::Problem::NotRegular:
        *error = QStringLiteral("the station key %1 is not a regular file").arg(QDir::toNativeSeparators(file));
        return nullptr;
    case PrivateFile::Problem::OtherOwner:
        *error = QStringLiteral("the station key %1 belongs to another user").arg(QDir::toNativeSeparators(file));
        return nullptr;
    case PrivateFile::Problem::OpenToOthers:
        *error = QStringLiteral("the station key %1 may be read or changed by others (%2): it must be "
                                "readable by its owner only (%3)")
                     .arg(QDir::toNativeSeparators(file), keyFile.accessText(), PrivateFile::makePrivateCommand());
        return nullptr;
    default:
        *error =
            QStringLiteral("cannot read the station key %1: %2").arg(QDir::toNativeSeparators(file), keyFile.reason());
        return nullptr;
    }
    // One byte more than allowed, so that a file that is too large shows: 1025 bytes read is more
    // than 1024 and is refused below.
    SecretBuffer bytes(kMaxFileBytes + 1);
    if (!bytes.data()) {
        *error = QStringLiteral("no memory for the station key");
        return nullptr;
    }
    const qint64 read = keyFile.readInto(reinterpret_cast<char *>(bytes.data()), qint64(bytes.size()));
    if (read < 0) {
        *error =
            QStringLiteral("cannot read the station key %1: %2").arg(QDir::toNativeSeparators(file), keyFile.reason());
        return nullptr;
    }
    const std::size_t length = std::size_t(read);
    // Three lines: the tag, the station, the seed. Only the first two are copied out of the guarded buffer.
    const char *text = reinterpret_cast<const char *>(bytes.data());
    const char *end = text + length;
    // Each search gives `end` when it finds no line break, and the next one starts only behind a
    // break that was found, so no pointer goes past `end`.
    const char *firstEnd = std::find(text, end, '\n');
    const char *secondEnd = firstEnd == end ? end : std::find(firstEnd + 1, end, '\n');
    const char *thirdEnd = secondEnd == end ? end : std::find(secondEnd + 1, end, '\n');
    const QByteArray tag(text, firstEnd - text);
    const QByteArray stationLine = firstEnd == end ? QByteArray() : QByteArray(firstEnd + 1, secondEnd - firstEnd - 1);
    const char *seedLine = secondEnd == end ? end : secondEnd + 1;
    constexpr std::size_t kSeedPrefix = 5; // "seed "
    // The third line break must be the last byte, which refuses a file cut short and one with more
    // behind the seed. The seed line must have 5 + 64 = 69 characters, and this is checked before
    // memcmp() reads its start.
    const bool seedShaped = thirdEnd != end && thirdEnd + 1 == end &&
                            std::size_t(thirdEnd - seedLine) == kSeedPrefix + 2 * crypto_sign_SEEDBYTES &&
                            std::memcmp(seedLine, "seed ", kSeedPrefix) == 0;
    if (length > kMaxFileBytes || tag != kFileTag || !seedShaped) {
        *error = QStringLiteral("%1 is not a station key file").arg(QDir::toNativeSeparators(file));
        return nullptr;
    }
    // Tag and shape are right by now, so a difference is told as another station's key and not as
    // a damaged file. The message drops the eight characters of "station " and decodes the rest.
    if (stationLine != expectedStation) {
        *error = QStringLiteral("the station key %1 is the key of another station (%2)")
                     .arg(QDir::toNativeSeparators(file), QUrl::fromPercentEncoding(stationLine.mid(8)));
        return nullptr;
    }
    SecretBuffer seed(crypto_sign_SEEDBYTES);
    std::size_t seedLength = 0;
    // The shape check counted characters without looking at them: a letter such as "g" among the
    // digits is caught only here, by a failed call or by fewer than 32 bytes.
    if (!seed.data() ||
        sodium_hex2bin(seed.data(), seed.size(), seedLine + kSeedPrefix, 2 * crypto_sign_SEEDBYTES, nullptr,
                       &seedLength, nullptr) != 0 ||
        seedLength != crypto_sign_SEEDBYTES) {
        *error = QStringLiteral("%1 is not a station key file").arg(QDir::toNativeSeparators(file));
        return nullptr;
    }
    auto key = fromSeed(seed.data());
    if (!key)
        *error = QStringLiteral("no memory for the station key");
    return key;
}
