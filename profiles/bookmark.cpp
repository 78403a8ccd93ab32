#include "profiles/bookmark.h"

#include <QFile>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString systemError(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

struct FolderIdentity {
    dev_t device = 0;
    ino_t inode = 0;
};

// The identity of the folder at `path`, or errno's code.
int examine(const QString& path, FolderIdentity& identity)
{
    struct stat info { };
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return errno;
    if (!S_ISDIR(info.st_mode))
        return ENOTDIR;
    identity = { info.st_dev, info.st_ino };
    return 0;
}

} // namespace

QByteArray KRBookmark::create(const QString& path, QString* error)
{
    FolderIdentity identity;
    if (const int code = examine(path, identity); code != 0) {
        if (error)
            *error = systemError(code);
        return {};
    }
    return QByteArray::number(static_cast<qulonglong>(identity.device)) + ' '
        + QByteArray::number(static_cast<qulonglong>(identity.inode)) + ' ' + path.toUtf8();
}

KRBookmark::Resolution KRBookmark::resolve(const QByteArray& data)
{
    const qsizetype first = data.indexOf(' ');
    const qsizetype second = first < 0 ? -1 : data.indexOf(' ', first + 1);
    bool deviceOk = false;
    bool inodeOk = false;
    const qulonglong device = data.left(first).toULongLong(&deviceOk);
    const qulonglong inode = data.mid(first + 1, second - first - 1).toULongLong(&inodeOk);
    const QString path = second < 0 ? QString() : QString::fromUtf8(data.mid(second + 1));
    if (!deviceOk || !inodeOk || path.isEmpty())
        return { {}, QStringLiteral("The bookmark data is damaged") };

    FolderIdentity identity;
    if (const int code = examine(path, identity); code != 0)
        return { {}, systemError(code) };
    if (identity.device != device || identity.inode != inode)
        return { path, QStringLiteral("The folder was replaced by another one since the bookmark was saved") };
    return { path, {} };
}

bool KRBookmark::isAccessible(const QString& path)
{
    return ::access(QFile::encodeName(path).constData(), R_OK | X_OK) == 0;
}
