// The rules of the profile page that do not need a widget: what the numeric fields keep, when the
// page can connect and start, what a pasted address names, and the order a mode queues.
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
    // Connecting needs a server, starting also both folders; blanks do not count. The user name may
    // be empty: a daemon module without log-in needs none, and over SSH ~/.ssh/config or the login
    // name supplies it.
    static Validity validity(const QString& server, const QString& remoteDir, const QString& localDir);

    // What an address pasted into the server field names. Only the parts the text names are set.
    struct ServerText {
        QString server; // the host alone, an IPv6 address without its brackets
        std::optional<int> port;
        std::optional<QString> username;
        std::optional<QString> remoteDir; // daemon: "module/path"; SSH: the path
        std::optional<bool> usingSSH;
    };
    // Reads "host:port", "[IPv6]" or "[IPv6]:port", "rsync://[user@]host[:port][/module[/path]]" (a
    // daemon) and "[user@]host:path" (SSH). None for a plain host name, an IPv6 address without
    // brackets and anything else: the field keeps such a text as it is.
    static std::optional<ServerText> parseServerText(const QString& text);

    // The order a started profile gives the queue; none for a mode that queues nothing.
    static std::optional<KROrder> orderForMode(int mode);

    // What the user's ~/.ssh/config makes of an SSH server name, as a run connects:
    // "alice@host:2222 via bob@jump:22" when the file changes the host name, port or user or adds
    // jump hosts; empty otherwise (and for a list of several servers). A port of 22 and an empty
    // user leave those to the file, as a run does.
    static QString sshRouteNote(const QString& server, int port, const QString& username);
};
