// The client's work folder inside a mirrored local folder (never transferred, never watched) and
// the file a download writes into before each result moves into place. The application and
// kestrune-sync use the same names, so either can pick up after the other.
#pragma once

#include <string>

namespace rsync {

constexpr const char* kWorkFolderName = ".kestrune";

// `path` with exactly one "/" added when it does not end in one ("" becomes "/").
inline std::string withSlash(std::string path)
{
    if (path.empty() || path.back() != '/')
        path += '/';
    return path;
}

// The folder's work folder, for a folder path that ends in "/".
inline std::string workFolderPath(const std::string& folderWithSlash)
{
    return folderWithSlash + kWorkFolderName;
}

// The pending file of a download into the folder (a path that ends in "/").
inline std::string pendingFilePath(const std::string& folderWithSlash)
{
    return workFolderPath(folderWithSlash) + "/part";
}

} // namespace rsync
