#pragma once

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QString>

// Where the update-file dialogs open: in the folder of the last update file chosen, else in the user's documents
// (the home folder where the system names no documents folder), never in the program's own folder.
inline QString updateFileFolder(const QString &lastUpdateFile) {
    if (!lastUpdateFile.isEmpty()) {
        const QFileInfo last(lastUpdateFile);
        if (last.absoluteDir().exists())
            return last.absolutePath();
    }
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (!documents.isEmpty() && QDir(documents).exists())
        return documents;
    return QDir::homePath();
}
