// The rules of the profile page that do not need a widget: what the numeric fields keep, when the
// page can connect and start, and which mode a cell of the mode matrix chooses.
#pragma once

#include "sync/task_requester.h"

#include <QString>
#include <optional>

class KRPageRules {
public:
    KRPageRules() = delete;

    // The text without every character that is not a decimal digit 0..9.
    static QString digitsOnly(const QString& text);

    struct Validity {
        bool canConnect;
        bool canStart;
    };
    // Connecting needs a server and a user name, starting also both folders; blanks do not count.
    static Validity validity(
        const QString& server, const QString& username, const QString& remoteDir, const QString& localDir);

    // Row 0 column 0 Download (3), row 0 column 1 Upload (2), everything else Backup (1).
    static int modeForCell(int row, int column);
    // The order a started profile gives the queue; none for a mode that queues nothing.
    static std::optional<KROrder> orderForMode(int mode);
};
