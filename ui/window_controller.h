// The main window: a 50-pixel header carrying the title and the tab bar, a page stack with one
// page per profile followed by "Queue" and "Log", and the status strip along the bottom.
//
// The page stack and the tab bar hold the same pages index for index: the profiles' pages in the
// order of the profile list, then "Queue", then "Log". The current profile is the profile whose
// page is selected, none while "Queue" or "Log" is. The profile list belongs to the application
// and outlives the window; the window adds to it and removes from it. The status strip is the
// window's own and shows what the application's status presenter says.
//
// Ctrl+Tab and Ctrl+PgDown select the next page, Ctrl+Shift+Tab and Ctrl+PgUp the previous one.
// Ctrl key presses that no child widget took (a text field keeps its own Ctrl+A, C and V) go to
// the command-key handler, which says whether it used them.
#pragma once

#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <memory>
#include <vector>

class KRAlertPresenter;
class KRLogPage;
class KRQueuePage;
class KRProfile;
class KRStatusPresenter;
class KRStatusStrip;
class KRSyncManager;
class KRTabBar;
class QCheckBox;
class QStackedWidget;
class QTableView;

class KRWindowController : public QWidget {
    Q_OBJECT
public:
    static constexpr int headerHeight = 50;
    static constexpr int tabBarLeft = 60;
    static constexpr int tabBarHeight = 22;
    static constexpr QSize minimumWindowSize { 600, 580 };

    struct Dependencies {
        std::vector<std::unique_ptr<KRProfile>>& profiles;
        // Removed profiles that a task still refers to wait here until the queue lets them go.
        std::vector<std::unique_ptr<KRProfile>>& retiredProfiles;
        KRSyncManager& syncManager;
        KRStatusPresenter& status;
        KRAlertPresenter& alerts;
        // Gets the key (Qt::Key_A ...) of every unused Ctrl key press; true when it used it.
        std::function<bool(int key)> commandKeyHandler;
        // Makes the page of a profile, which the page stack then owns; empty or null: an empty page.
        std::function<QWidget*(KRProfile&)> createPage = {};
    };

    explicit KRWindowController(Dependencies dependencies, QWidget* parent = nullptr);
    ~KRWindowController() override;

    KRProfile* d_currentProfile() const { return m_currentProfile; }
    KRTabBar* tabBar() const { return m_tabBar; }
    QStackedWidget* pages() const { return m_pages; }
    KRQueuePage* queuePage() const { return m_queuePage; }
    KRLogPage* logPage() const { return m_logPage; }
    QTableView* queueTable() const;
    QTableView* logTable() const;
    KRStatusStrip* statusStrip() const { return m_statusStrip; }

    void addProfile();
    void removeProfile();
    void onSelectTab(int index);
    // Selects the page `step` tabs further on, wrapping around (Ctrl+Tab, Ctrl+PgDown: +1).
    void selectAdjacentPage(int step);
    // The tab texts and icons from the profiles; changes nothing that did not change.
    void updateUI();

signals:
    // The user closed the window; the application saves and drops it.
    void windowClosing();

protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    QWidget* createHeader();
    void createProfilePage(KRProfile& profile, int index);
    void selectPage(int index);

    Dependencies m;
    KRProfile* m_currentProfile = nullptr;
    QWidget* m_header = nullptr;
    KRTabBar* m_tabBar = nullptr;
    QStackedWidget* m_pages = nullptr;
    KRQueuePage* m_queuePage = nullptr;
    KRLogPage* m_logPage = nullptr;
    KRStatusStrip* m_statusStrip = nullptr;
    QTimer m_updateUITimer;
};
