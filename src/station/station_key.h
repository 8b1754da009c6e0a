#pragma once

#include <QByteArray>
#include <QString>

#include <memory>

// A station's Ed25519 signing key (libsodium's crypto_sign). The secret half lives in memory that libsodium guards
// (locked, fenced by guard pages) and is wiped when the key goes; it is never printed, logged or handed out. A key is
// shared read-only between the objects that sign with it.
class StationKey {
public:
    static constexpr int kPublicKeyBytes = 32;
    static constexpr int kSignatureBytes = 64;

    // A fresh key in memory only; nothing when libsodium cannot start.
    static std::shared_ptr<const StationKey> generate();
    // The key of `station` kept in `file`. When the file does not exist and `create` is set, a new key is made and
    // written there, readable by its owner only (*created tells). A key file that others may read or write, that
    // belongs to another user, or that names another station is refused. Nothing, with the reason in *error.
    static std::shared_ptr<const StationKey> load(const QString &file, const QString &station, bool create,
                                                  QString *error, bool *created = nullptr);

    ~StationKey();
    StationKey(const StationKey &) = delete;
    StationKey &operator=(const StationKey &) = delete;

    QByteArray publicKey() const { return m_public; }
    QString publicKeyHex() const { return QString::fromLatin1(m_public.toHex()); }
    QByteArray sign(const QByteArray &message) const;
    static bool verify(const QByteArray &message, const QByteArray &signature, const QByteArray &publicKey);

private:
    StationKey() = default;
    static std::shared_ptr<const StationKey> fromSeed(const unsigned char *seed);

    unsigned char *m_secret = nullptr; // crypto_sign_SECRETKEYBYTES in libsodium's guarded memory
    QByteArray m_public;
};
