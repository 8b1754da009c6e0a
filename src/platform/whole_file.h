#pragma once

#include <QByteArray>
#include <QString>

// Writes a file a user named (an identity file, the virtual beacon's state) as a whole: the bytes go to a new file
// beside the destination, reach the disk, and then take the destination's name in one step, so that a reader sees the
// old file or the new one and an interrupted write leaves the old file as it was.
//
// On Linux every folder of the path is opened in turn, one step at a time, and the file is written and renamed
// relative to the folder opened last, so that what was checked is what is written: nobody can swap a folder or a link
// in between. A symbolic link that another user made in a folder everyone may write to with the sticky bit (such as
// /tmp), and that belongs neither to this user nor to the folder's owner, is not followed (as the kernel's
// protected_symlinks does when opening); other links are followed, each read once. A link at the end of the path is
// replaced by nothing: the file it leads to gets the new contents, and the link stays.
enum class NewFileAccess {
    // A new file gets the modes the umask allows; a file replaced keeps its modes.
    AsUsual,
    // Readable and writable by its owner only.
    OwnerOnly,
};

// False, with the reason in `error` (a sentence ending in a full stop), when the file cannot be written; the
// destination is then as it was.
bool writeWholeFile(const QString &path, const QByteArray &bytes, QString *error,
                    NewFileAccess access = NewFileAccess::AsUsual);
