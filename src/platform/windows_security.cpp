/*
 * Finds out which accounts other than the user and the system have given rights on an open file or
 * registry key, and builds security attributes that admit only the user, SYSTEM and the
 * Administrators. Both halves start from the user's SID, read from the process token. For the
 * first, one examination serves both kinds of object and sorts the entries of the access list; the
 * second keeps its descriptor for as long as the object lives.
 */
#include "platform/windows_security.h"

#include "platform/system_user.h"
#include "platform/windows_error.h"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <string>
#include <vector>

namespace {

// The SID in TOKEN_USER points into the local buffer, so its bytes are copied out. An empty result
// means the user could not be determined.
std::vector<BYTE> currentUser() {
    HANDLE token = nullptr;
    std::vector<BYTE> user;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return user;
    DWORD size = 0;
    // This call is expected to fail; it only supplies the size needed.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> buffer(size);
    if (size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
        const PSID sid = reinterpret_cast<TOKEN_USER *>(buffer.data())->User.Sid;
        user.assign(static_cast<BYTE *>(sid), static_cast<BYTE *>(sid) + GetLengthSid(sid));
    }
    CloseHandle(token);
    return user;
}

bool isSid(PSID sid, const wchar_t *text) {
    PSID wanted = nullptr;
    if (!ConvertStringSidToSidW(text, &wanted))
        return false;
    const bool same = EqualSid(sid, wanted) != 0;
    LocalFree(wanted);
    return same;
}

// SYSTEM, the Administrators group, TrustedInstaller.
bool isSystem(PSID sid) {
    return IsWellKnownSid(sid, WinLocalSystemSid) || IsWellKnownSid(sid, WinBuiltinAdministratorsSid) ||
           isSid(sid, L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464");
}

// Gives "domain\account", or the account alone without a domain. If the lookup fails, for instance
// for a deleted account, the SID's text form is shown.
QString nameOf(PSID sid) {
    wchar_t name[256];
    wchar_t domain[256];
    DWORD nameSize = DWORD(std::size(name));
    DWORD domainSize = DWORD(std::size(domain));
    SID_NAME_USE use{};
    if (LookupAccountSidW(nullptr, sid, name, &nameSize, domain, &domainSize, &use)) {
        const QString account = QString::fromWCharArray(name, int(nameSize));
        return domainSize > 0 ? QString::fromWCharArray(domain, int(domainSize)) + QLatin1Char('\\') + account
                              : account;
    }
    wchar_t *text = nullptr;
    if (!ConvertSidToStringSidW(sid, &text))
        return QStringLiteral("an unknown account");
    const QString shown = QString::fromWCharArray(text);
    LocalFree(text);
    return shown;
}

// An entry counts when it grants at least one bit of rights. No value means the security
// information could not be read, which is different from an empty list of others.
std::optional<ObjectAccess> examine(HANDLE handle, SE_OBJECT_TYPE type, ACCESS_MASK rights, QString *error) {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD status = GetSecurityInfo(handle, type, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                         nullptr, &dacl, nullptr, &descriptor);
    if (status != ERROR_SUCCESS) {
        if (error)
            *error = windowsErrorText(status);
        return std::nullopt;
    }
    std::vector<BYTE> me = currentUser();
    const PSID mine = me.empty() ? nullptr : PSID(me.data());
    ObjectAccess access;
    access.ownedBySystem = owner && isSystem(owner);
    // With elevated rights, Windows may make the Administrators group the owner of what the user
    // creates, so that counts as the user's own. Both owner flags can then be true.
    access.ownedByMe = owner && ((mine && EqualSid(owner, mine)) ||
                                 (IsWellKnownSid(owner, WinBuiltinAdministratorsSid) && runsAsSuperUser()));
    // No list at all lets everyone in, whereas a list without entries lets nobody in and leaves
    // others empty.
    if (!dacl) {
        access.others.append(QStringLiteral("Everyone"));
    } else {
        for (DWORD index = 0; index < dacl->AceCount; ++index) {
            ACE_HEADER *header = nullptr;
            if (!GetAce(dacl, index, reinterpret_cast<void **>(&header)))
                continue;
            // Denials only take away, and an entry only for what is made inside does not apply to the object.
            if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE))
                continue;
            const auto *allowed = reinterpret_cast<ACCESS_ALLOWED_ACE *>(header);
            // With rights 0x6, a mask of 0x1 is passed over and one of 0x4 counts.
            if ((allowed->Mask & rights) == 0)
                continue;
            const PSID sid = PSID(const_cast<DWORD *>(&allowed->SidStart));
            // The owner-rights SID stands for whoever owns the object, and the owner is judged
            // above.
            if ((mine && EqualSid(sid, mine)) || isSystem(sid) || IsWellKnownSid(sid, WinCreatorOwnerRightsSid))
                continue;
            const QString name = nameOf(sid);
            if (!access.others.contains(name))
                access.others.append(name);
        }
    }
    // owner, dacl and the entries point into this block, so it is freed only after the last use.
    LocalFree(descriptor);
    return access;
}

} // namespace

std::optional<ObjectAccess> ObjectAccess::ofFile(void *handle, unsigned long rights, QString *error) {
    return examine(HANDLE(handle), SE_FILE_OBJECT, rights, error);
}

std::optional<ObjectAccess> ObjectAccess::ofRegistryKey(void *key, unsigned long rights, QString *error) {
    return examine(HANDLE(key), SE_REGISTRY_KEY, rights, error);
}

struct OwnerOnlySecurity::Attributes {
    SECURITY_ATTRIBUTES value{};
};

// Full access goes to the user, SYSTEM (SY) and the Administrators (BA). If a step fails, the
// constructor returns before setting either member.
OwnerOnlySecurity::OwnerOnlySecurity() {
    std::vector<BYTE> me = currentUser();
    wchar_t *mine = nullptr;
    if (me.empty() || !ConvertSidToStringSidW(PSID(me.data()), &mine))
        return;
    // P: protected, so that nothing of the folder's list is inherited.
    const std::wstring sddl = L"D:P(A;;FA;;;" + std::wstring(mine) + L")(A;;FA;;;SY)(A;;FA;;;BA)";
    LocalFree(mine);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr))
        return;
    // Not freed here, because the attributes only point to it; the destructor does that.
    m_descriptor = descriptor;
    m_attributes = new Attributes;
    m_attributes->value.nLength = sizeof(SECURITY_ATTRIBUTES);
    m_attributes->value.lpSecurityDescriptor = descriptor;
    m_attributes->value.bInheritHandle = FALSE;
}

OwnerOnlySecurity::~OwnerOnlySecurity() {
    delete m_attributes;
    if (m_descriptor)
        LocalFree(m_descriptor);
}

// The pointer is valid only while this object lives. Callers must check for null: Windows takes
// null attributes as a request for default security, not as an error.
void *OwnerOnlySecurity::attributes() {
    return m_attributes ? &m_attributes->value : nullptr;
}
