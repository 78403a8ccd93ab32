// Server discovery: a window-modal alert-style dialog that looks for SSH servers and rsync daemons
// that announce themselves on the local network, lists them, and resolves the one the user clicks
// to a host name and port.
//
// Searching (spinner) lasts until the service browser has reported what it found, 30 seconds at
// most; then the list ("Found 1 server", "Found %lu servers"; a scroller past seven), "Failed to
// find any servers", or, without a discovery daemon, a sentence saying so at once. A click resolves
// the service within 10 seconds (Cancel disabled meanwhile); success reports the host name and
// closes the dialog, failure shows "Server Error". Services found after the list was shown are
// added to it until the 30 seconds are over.
#pragma once

#include "ui/browser/service_browser.h"

#include <QDialog>
#include <QTimer>
#include <functional>
#include <memory>
#include <vector>

class KRSpinner;
class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

class KRServerDiscovery : public QDialog {
    Q_OBJECT
public:
    using Chosen = std::function<void(QString host, int port, bool rsyncDaemon)>;

    static constexpr int searchLimitMillis = 30000;
    static constexpr int resolveLimitMillis = 10000;
    // The list shows this many rows; more scroll.
    static constexpr int rowsWithoutScroller = 7;

    enum State { Searching, Listed, NotFound, TimedOut, Unavailable, Resolving, ResolveFailed, Resolved };

    // Opens the dialog on `parent` (window-modal) with the Avahi browser and returns at once; it
    // deletes itself when it closes. `chosen` runs with the resolved host name, the service's port
    // and whether it is an rsync daemon (rather than an SSH server).
    static KRServerDiscovery* run(QWidget* parent, Chosen chosen);

    // Starts searching at once with `browser` (owned).
    KRServerDiscovery(std::unique_ptr<KRServiceBrowser> browser, Chosen chosen, QWidget* parent = nullptr,
        int searchLimit = searchLimitMillis, int resolveLimit = resolveLimitMillis);
    ~KRServerDiscovery() override;

    State state() const { return m_state; }
    QString messageText() const;
    QString informativeText() const;
    // The list's buttons in the order found; empty unless the list is shown.
    std::vector<QPushButton*> serverButtons() const;
    // Whether the list shows a scroll bar (once the dialog is shown).
    bool hasVerticalScroller() const;
    QPushButton* cancelButton() const { return m_cancelButton; }
    const std::vector<KRFoundService>& foundServices() const { return m_found; }

    // Resolves the service in the row (a click on its button).
    void serverSelected(int row);

private:
    void findServerCompleted();
    void findServerTimeout();
    void showUnavailable();
    void showSpinner();
    void clearAccessory();
    // Gives the dialog the minimum size that its current texts need (a window's layout leaves the
    // height of wrapped text out) and grows it to that size.
    void fitTexts();
    void onResolved(const KRFoundService& service, const QString& host, int port);
    void onResolveFailed(const KRFoundService& service, bool stopped);

    std::unique_ptr<KRServiceBrowser> m_browser;
    Chosen m_chosen;
    State m_state = Searching;
    // The search is running (until it reports completion, fails or times out).
    bool m_searching = true;
    std::vector<KRFoundService> m_found;
    KRFoundService m_resolving;
    QTimer m_searchTimer;
    QTimer m_resolveTimer;
    QLabel* m_messageText;
    QLabel* m_informativeText;
    QWidget* m_accessory;
    QVBoxLayout* m_accessoryLayout;
    QScrollArea* m_list = nullptr;
    QPushButton* m_cancelButton;
};
