// What a Start would do: the paths a download or an upload would transfer and delete, decided by
// the same rules as the run itself, with nothing requested and nothing changed on either side.
#pragma once

#include <cstdint>
#include <string>

namespace rsync {

// What a Start would do to one path.
enum class PreviewAction { Upload, Download, Delete };

struct PreviewItem {
    std::string path; // relative to the synced folder; a folder ends in "/"
    PreviewAction action = PreviewAction::Download;
    bool isDir = false;
    bool replaces = false; // Upload/Download: an existing copy on the receiving side is replaced
    int64_t size = 0; // the sender's size (Delete: the receiving side's)
    int64_t mtime = 0;
};

using PreviewItemSignature = void(const PreviewItem& item);

// Counts and bytes per action.
struct PreviewSummary {
    int64_t count[3] {};
    int64_t bytes[3] {};
    void add(const PreviewItem&);
};

} // namespace rsync
