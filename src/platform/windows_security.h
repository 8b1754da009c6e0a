#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// Who owns an object of the system (a file, a folder, a registry key) and who else may use it, read from its security
// descriptor, so that the programs refuse what others could have put there or may read, as modes and owners are
// checked on Linux.
struct ObjectAccess {
    // The owner is the user running the program (or the Administrators group, for an elevated administrator).
    bool ownedByMe = false;
    // The owner is the system or the administrators (SYSTEM, Administrators, TrustedInstaller).
    bool ownedBySystem = false;
    // The accounts other than this user, the system and the administrators that the access list lets use the object
    // in the ways asked about (DOMAIN\name, or the SID where no name is known); "Everyone" for an object without an
    // access list.
    QStringList others;

    // The security of the open handle (a HANDLE, or an HKEY for a registry key): `rights` are the access rights
    // that count as using it. Nothing, with the system's words in *error, when it cannot be read.
    static std::optional<ObjectAccess> ofFile(void *handle, unsigned long rights, QString *error);
    static std::optional<ObjectAccess> ofRegistryKey(void *key, unsigned long rights, QString *error);
};

// Security attributes for a file that is this user's alone (as mode 0600 on Linux): full access for this user,
// SYSTEM and the administrators, nothing inherited from the folder.
class OwnerOnlySecurity {
public:
    OwnerOnlySecurity();
    ~OwnerOnlySecurity();
    OwnerOnlySecurity(const OwnerOnlySecurity &) = delete;
    OwnerOnlySecurity &operator=(const OwnerOnlySecurity &) = delete;

    // A SECURITY_ATTRIBUTES for CreateFileW; null when it could not be made.
    void *attributes();

private:
    void *m_descriptor = nullptr;
    struct Attributes;
    Attributes *m_attributes = nullptr;
};
