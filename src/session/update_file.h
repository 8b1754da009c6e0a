#pragma once

#include "platform/regular_file.h"
#include "session/update_image.h"

#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>

// An update file (".zeo") on disk, read whole into an UpdateImage.
//
// Only a regular file is opened: a FIFO, a device or a directory is refused before anything is read from it, so the
// window cannot hang on one. The file is opened exclusively (flock on Linux, whose locks belong to one open file
// description; LockFileEx on Windows, whose locks belong to one handle): while a transfer holds it, even this program
// cannot open it a second time, so the header scan then fails as it must.
class UpdateFile {
public:
    static constexpr int kEndMarkLength = UpdateImage::kEndMarkLength;
    static constexpr qsizetype kMaxHeaderBytes = UpdateImage::kMaxHeaderBytes;
    // Far above any beacon's firmware; keeps a wrong choice from filling the memory.
    static constexpr qint64 kMaxFileSize = 16 * 1024 * 1024;

    // Why a file cannot be used.
    struct OpenError {
        // The file exists but is no update file: not a regular file, or too large. Otherwise it could not be opened.
        bool badFile = false;
        QString reason;
    };

    struct HeaderScan {
        // Every header byte as the character of the same code (ISO 8859-1), end mark included.
        QString text;
        // The rest of the last line that begins with "SWver: ", without its line-break byte.
        std::optional<QString> version;
        // False when the file (or the first kMaxHeaderBytes of it) ended before four consecutive line-break bytes.
        bool endMarkFound = false;
    };

    // Reads the header of the file at `path`, at most kMaxHeaderBytes; nothing when the file cannot be opened
    // exclusively or is refused.
    static std::optional<HeaderScan> scanHeader(const QString &path, OpenError *error = nullptr);

    // Opens the file exclusively, reads it whole into memory and holds the lock until destroyed; nothing when that
    // fails.
    static std::unique_ptr<UpdateFile> openExclusive(const QString &path, OpenError *error = nullptr);

    ~UpdateFile();
    UpdateFile(const UpdateFile &) = delete;
    UpdateFile &operator=(const UpdateFile &) = delete;

    // The bytes read at opening, with the read position at the start.
    UpdateImage image() const { return UpdateImage(m_content); }
    qint64 size() const { return m_content.size(); }
    QString path() const { return m_path; }

private:
    explicit UpdateFile(const QString &path);
    bool openLocked(OpenError *error);
    bool readContent(OpenError *error);

    QString m_path;
    // The open file, holding the lock.
    RegularFile m_file;
    QByteArray m_content;
};
