#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// A file the batch reads whole (the plan, the update file), and how its messages name it.
struct BoundedFile {
    qint64 maxSize;
    // "no such <name>"
    QString name;
    // "<size> bytes is too large for <withArticle>"
    QString withArticle;
};

// The bytes of a regular file of at most the given size, or nothing with the reason in *error, the path first.
std::optional<QByteArray> readBoundedFile(const QString &path, const BoundedFile &what, QString *error);
