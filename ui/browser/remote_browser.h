// The remote folder browser: a window-modal dialog on the main window that connects to a
// profile's server with its credentials and shows the remote folder tree, so that the user can
// choose the remote folder by double-clicking it.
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
    QPushButton* cancelButton() const { return m_cancelButton; }

    // Chooses the selected folder (the double-click action); nothing without one.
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

    KRBrowserConnectionInfo m_info;
    std::unique_ptr<KRBrowserConnection> m_connection;
    State m_state = Connecting;
    QString m_selectedDir;
    QLabel* m_messageText;
    QLabel* m_informativeText;
    KRSpinner* m_busyIndicator;
    QPushButton* m_cancelButton;
    QTreeView* m_listView = nullptr;
    KRRemoteTreeModel* m_model = nullptr;
};
