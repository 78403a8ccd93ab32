// A folder bookmark: what lets the application find a local folder again after a restart. There
// is no sandbox to pass, so the data is the folder's path with the device and inode it had when
// the bookmark was made, as the text "<device> <inode> <path>".
#pragma once

#include <QByteArray>
#include <QString>

class KRBookmark {
public:
    // The bookmark data of the folder at `path`; empty with a description in `*error` when it is
    // not a folder that can be examined.
    static QByteArray create(const QString& path, QString* error);

    struct Resolution {
        // The folder the data names; empty when there is none.
        QString path;
        // Why the data could not be resolved; with a path: the folder at that path is no longer
        // the one that was bookmarked.
        QString error;
    };
    static Resolution resolve(const QByteArray& data);

    // Whether the folder can be listed and entered, as the process needs to sync it; the
    // counterpart of starting to access a sandboxed folder.
    static bool isAccessible(const QString& path);
};
