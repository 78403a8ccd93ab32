// Path helpers and file-system operations of the engine. Paths are UTF-8 strings with "/".
#pragma once

#include <string>

namespace rsync {

// Everything before the last "/"; empty when there is none or it is the first byte.
std::string parentPath(const std::string& path);
// The last component; for a path ending in "/", the component before it; "" for "/".
std::string baseName(const std::string& path);

} // namespace rsync
