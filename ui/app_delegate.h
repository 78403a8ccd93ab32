// The application: it owns the profile list, the status presenter and the tray presence, the
// sync manager and, while the window is open, the main window; it owns the tray menu, confirms
// quitting while tasks run, shows the about box, answers a second start of the program, and offers
// updates.
//
// Start-up order (the log bridge is installed before): profiles, status display, sync manager,
// window, utility init (SSH library, the program's name in the log); then
// applicationDidFinishLaunching builds the menu, shows the window and starts the update checks.
//
// Closing the window hides it where there is a tray. Without a tray the program quits, unless a
// profile needs it in the background (an armed backup schedule, Auto Upload, work running or
// queued): then it stays and says so once in a desktop notification. A later start with `--quit`
// quits (asking as the menu does while tasks run), with `--new-profile` it adds a profile.
//
// A result's balloon or notification leads to its profile: "Show" shows the window at the profile,
// "Retry now" runs the profile again as its Start button would (once more now, when it is still
// started), "Open folder" opens a download's local folder.
//
// It is also the alert presenter of the profile layer: modal alerts, sheets on the main window,
// and the two-button questions, among them the changed-host-key question that a worker thread
// waits on.
#pragma once

#include "profiles/alert_presenter.h"
#include "sync/sync_manager.h"
#include "ui/status_presenter.h"
#include "ui/tray_presence.h"

#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <functional>
#include <memory>
#include <vector>

class KRLoginItem;
class KRProfile;
class KRProfileController;
class KRUpdateChecker;
class KRWindowController;
class QAction;
class QMessageBox;

class KRAppDelegate : public QObject, public KRAlertPresenter {
    Q_OBJECT
public:
    enum class MenuItem { Show, Quit, AddProfile, RemoveProfile, About, Restore };

    struct Options {
        // Answers alerts instead of the window (tests); the delegate itself when null.
        KRAlertPresenter* alerts = nullptr;
        // Ends the event loop; QCoreApplication::quit when empty.
        std::function<void()> terminate;
        KRStatusPresenter::Options status;
        KRTrayPresence::Options tray;
        KRSyncServices sync;
        // The update feed; empty checks nothing.
        QUrl updateFeed;
        int firstUpdateCheckDelayMs = 60000;
        // The autostart entry that the backup options switch; null leaves the login item alone
        // (tests, the demo).
        KRLoginItem* loginItem = nullptr;
        // Opens a local folder in the file manager; QDesktopServices::openUrl when empty.
        std::function<void(const QUrl&)> openFolder;
    };

    // What keeps a profile's work going without the window.
    struct BackgroundNeed {
        QString name;
        bool armedSchedule = false;
        bool autoUpload = false;
        bool running = false;
        bool queued = false;
    };
    enum class CloseAction { Hide, Quit, StayAndNotify };
    enum class StayReason { None, Running, Queued, Schedule, AutoUpload };
    struct CloseDecision {
        CloseAction action = CloseAction::Hide;
        // With StayAndNotify: the profile that keeps the program, and why.
        QString profileName;
        StayReason reason = StayReason::None;
    };
    // What closing the window does: with a tray it hides; without one it quits unless a profile
    // needs the program. The profile named is the first with work running, else with work queued,
    // else with an armed schedule, else with Auto Upload.
    static CloseDecision decideOnClose(bool hasTray, const std::vector<BackgroundNeed>& profiles);
    // The notification's text for a decision to stay.
    static QString stayNotice(const CloseDecision& decision);

    explicit KRAppDelegate(Options options);
    ~KRAppDelegate() override;

    // `launchedAtLogin`: started by the autostart entry; the window stays hidden and the Backup
    // profiles that start at login are started.
    void applicationDidFinishLaunching(bool launchedAtLogin);
    // The arguments of a later start of the program (or of this one).
    void handleArguments(const QStringList& arguments);
    // Ctrl+Q and Ctrl+R of the main window; false for other keys (Ctrl+A is the text fields').
    bool handleCommandKey(int key);

    static bool isMenuItemEnabled(MenuItem item, bool hasWindow, int profileCount, bool hasCurrentProfile);
    // Enables the menu's items after the rules; runs whenever the menu is about to show.
    void validateMenu();

    void onMenuShow();
    void onMenuQuit();
    void onMenuAdd();
    void onMenuRemove();
    void onMenuAbout();
    // Saves the profiles' pages and the window's frame, then drops the window.
    void windowShouldClose();

    QMenu* statusMenu() { return &m_menu; }
    QAction* menuAction(MenuItem item) const;
    KRWindowController* windowController() const { return m_window.get(); }
    KRStatusPresenter& statusPresenter() { return *m_statusPresenter; }
    KRTrayPresence& trayPresence() { return *m_trayPresence; }
    KRSyncManager& syncManager() { return *m_syncManager; }
    std::vector<std::unique_ptr<KRProfile>>& profiles() { return m_profiles; }
    // The reactions of the profile pages: start, stop, the sheet, the start at login.
    KRProfileController& profileController() { return *m_profileController; }
    // Removed profiles that a queued task still refers to.
    size_t retiredProfileCount() const { return m_retiredProfiles.size(); }

    // Once a minute and after each run: the tab icons follow the profiles' health, and each overdue
    // Backup profile is told in a desktop notification, at most once a day (its record keeps when).
    void checkHealth();

    // KRAlertPresenter
    void showAlert(const QString& message, const QString& informativeText) override;
    void beginSheet(const QString& message, const QString& informativeText, std::function<void(int)> onEnd) override;
    std::optional<QStringList> askForAnswers(
        const QString& title, const QString& instruction, const QList<Prompt>& prompts) override;
    int ask(const KRQuestion& question) override;
    int askWithAction(const KRQuestion& question, const KRQuestionAction& extra) override;
    // The message box askWithAction shows, not yet shown, and the answer its clicked button gives.
    static std::unique_ptr<QMessageBox> questionBox(
        QWidget* parent, const KRQuestion& question, const KRQuestionAction& extra);
    static int answerOf(const QMessageBox& box);

private:
    void createWindow();
    void buildMenu();
    // Rewrites the profiles' lines of the tray menu from their health now.
    void refreshProfileLines();
    // Opens the restore window of `profile` (or raises it); its restores run in the queue.
    void openRestore(KRProfile* profile);
    // The preview of `profile` asked for from the question about its run, over that question.
    void openPreview(KRProfile& profile);
    void releaseRetiredProfiles();
    // Shows the window with the profile's page.
    void showProfile(const KRProfile* profile);
    // What the user chose from a result about the profile `profileId` (gone meanwhile: nothing).
    void onResultAction(KRDesktopNotifier::Action action, const QString& profileId);
    void retryNow(KRProfile& profile);
    std::vector<BackgroundNeed> backgroundNeeds() const;
    // After the window closed: without a tray quit, or stay and say so once.
    void afterWindowClosed();
    KRAlertPresenter& alerts() { return m_options.alerts ? *m_options.alerts : *this; }

    Options m_options;
    std::vector<std::unique_ptr<KRProfile>> m_profiles;
    std::vector<std::unique_ptr<KRProfile>> m_retiredProfiles;
    std::unique_ptr<KRStatusPresenter> m_statusPresenter;
    std::unique_ptr<KRTrayPresence> m_trayPresence;
    std::unique_ptr<KRSyncManager> m_syncManager;
    std::unique_ptr<KRProfileController> m_profileController;
    QMenu m_menu;
    // The tray menu's "Restore" submenu: the profiles that send to the server.
    QMenu m_restoreMenu;
    std::unique_ptr<KRWindowController> m_window;
    std::unique_ptr<KRUpdateChecker> m_updater;
    bool m_toldStaying = false;
    // One line per profile in the tray menu, after "Show" and "Quit", with a separator below them.
    std::vector<QAction*> m_profileLines;
    QAction* m_profileLinesEnd = nullptr;
    // The sync manager's clock.
    rsync::Clock* m_clock = nullptr;
    QTimer m_healthTimer;
};
