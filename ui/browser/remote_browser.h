// The remote folder browser: a window-modal dialog on the main window that connects to a
// profile's server with its credentials and shows the remote folder tree, so that the user can
// choose the remote folder: "Choose" (the default button, so Enter chooses) or a double-click on a
// folder. Above the tree, the location of the selected folder (of the top folder while none is
// selected) is shown, elided in the middle, with the whole location as its tool tip.
//
// States: Connecting (spinner, "Connecting to <server>") until the connection's thread reports,
// then Browsing (the tree) or Failed ("Connection error" and the engine's message). Cancel works
// in every state and closes the dialog at once; the connection's thread ends on its own (see
// KRBrowserConnection). Folders are listed on that thread when they are first expanded, so a slow
// server never blocks the window; the row shows "Loading…" meanwhile.
//
// The top folder depends on the server: the settings "BrowserRootServer" (a host name whose
// accounts see the whole file system, so the tree starts at "/") and "BrowserHostedDomain" (a
// domain whose hosts keep each account in "/strongspace/<first label of the host>/"). Both are
// empty by default, which turns their rule off.
#pragma once

#include "ui/browser/browser_connection.h"

#include <QDialog>
#include <functional>
#include <memory>

class KRProfile;
class KRRemoteTreeModel;
class KRSpinner;
class QDialogButtonBox;
class QLabel;
class QPushButton;
class QTreeView;

class KRRemoteBrowser : public QDialog {
    Q_OBJECT
public:
    enum State { Connecting, Browsing, Failed };

    static constexpr const char* rootServerKey = "BrowserRootServer";
    static constexpr const char* hostedDomainKey = "BrowserHostedDomain";

    // Opens the browser for `profile` (its current values: read the page into it first) as a
    // window-modal dialog on `parent` and returns at once. When the user double-clicks a folder,
    // `chosen` runs with its path (without a trailing "/"); after Cancel nothing runs. The
    // dialog deletes itself when it closes.
    static KRRemoteBrowser* run(QWidget* parent, const KRProfile& profile, std::function<void(QString)> chosen);

    // The connection values of `profile`: over SSH with a private key, the stored key text;
    // against a daemon, no key. The top folder follows topFolder().
    static KRBrowserConnectionInfo connectionInfo(const KRProfile& profile);
    // "/" for the root server; "/strongspace/<label>/" on the hosted domain; "/" for an absolute
    // remote folder; otherwise "" (the login folder over SSH, the module list of a daemon).
    static QString topFolder(const QString& server, const QString& remoteDir);

    // Starts connecting at once.
    explicit KRRemoteBrowser(const KRBrowserConnectionInfo& info, QWidget* parent = nullptr);
    ~KRRemoteBrowser() override;

    State state() const { return m_state; }
    // The chosen folder; "" until one is chosen.
    const QString& d_selectedDir() const { return m_selectedDir; }
    QString messageText() const;
    QString informativeText() const;
    QTreeView* listView() const { return m_listView; }
    KRRemoteTreeModel* model() const { return m_model; }
    QPushButton* cancelButton() const;
    QPushButton* chooseButton() const;
    // The location shown above the tree (the whole text, as in its tool tip); empty until connected.
    QString shownLocation() const;
    // How a remote folder path is shown: "user@server:path" over SSH ("~" for the login folder),
    // "rsync://server[:port]/path" against a daemon (the port when it is not 873).
    static QString location(const KRBrowserConnectionInfo& info, const QString& path);

    // Chooses the selected folder (the action of "Choose", Enter and a double-click); nothing
    // without one.
    void dirSelected();
    void done(int result) override;

signals:
    // The first connection's outcome has been shown (Browsing or Failed).
    void connectFinished();
    // A listing asked for by expanding a folder has been shown.
    void listingFinished();

private:
    void connectCompleted(KRListing listing);
    void connectFailed(const QString& message);
    void list(KRListEntry* entry);
    void createListView();
    // Follows the selection: the location line and whether "Choose" can be pressed.
    void selectionChanged();

    KRBrowserConnectionInfo m_info;
    std::unique_ptr<KRBrowserConnection> m_connection;
    State m_state = Connecting;
    QString m_selectedDir;
    QLabel* m_messageText;
    QLabel* m_informativeText;
    KRSpinner* m_busyIndicator;
    QLabel* m_location;
    QDialogButtonBox* m_buttons;
    QTreeView* m_listView = nullptr;
    KRRemoteTreeModel* m_model = nullptr;
};
