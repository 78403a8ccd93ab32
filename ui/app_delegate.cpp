/*
 * Sets up and tears down the desktop program: it loads the profiles, connects the sync manager,
 * tray, menu and window to each other, and turns user requests into runs, questions or a quit.
 * Requests arrive from the menu, a shortcut key, a notification button or a later start's
 * arguments, and several first go through onMenuShow(), which creates the window if it is gone.
 * The profiles outlive the window: closing it destroys it, after which the program hides in the
 * tray, stays for pending work or quits. Removed profiles are kept until the sync queue no longer
 * refers to them. Slots that destroy the window or open dialogs are connected queued, so the
 * signal's sender has returned before they run.
 */
#include "ui/app_delegate.h"

#include "profiles/profile.h"
#include "profiles/run_health.h"
#include "profiles/settings_store.h"
#include "profiles/util.h"
#include "rsync/clock.h"
#include "rsync/log.h"
#include "sync/self_test.h"
#include "sync/task.h"
#include "ui/desktop_notifier.h"
#include "ui/log_in_dialog.h"
#include "ui/profile/preview_dialog.h"
#include "ui/profile/profile_controller.h"
#include "ui/profile/profile_view.h"
#include "ui/restore/restore_window.h"
#include "ui/tab_bar.h"
#include "ui/tool_tips.h"
#include "ui/update_checker.h"
#include "ui/window_controller.h"
#include "ui/window_position.h"

#include <QAbstractItemModel>
#include <QAction>
#include <QApplication>
#include <QDesktopServices>
#include <QDialog>
#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTextBrowser>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdio>

namespace {

// The box starts without buttons, so each caller adds its own and picks the default. With a
// parent, Qt also deletes the box along with it; a caller that holds it in a unique_ptr may delete
// it earlier, which detaches it from the parent.
QMessageBox* createAlert(QWidget* parent, QMessageBox::Icon icon, const QString& message, const QString& text)
{
    auto* box = new QMessageBox(icon, QStringLiteral("Kestrune"), message, QMessageBox::NoButton, parent);
    box->setInformativeText(text);
    return box;
}

// The desktop's own button for the labels that have one (its name and its place), else a button
// with the label in `role`.
QPushButton* addAlertButton(QMessageBox& box, const QString& label, QMessageBox::ButtonRole role)
{
    // The comparison is exact and sees the label as the caller passes it, after any translation.
    // "Yes" gets the desktop's button, while a translated "Ja" misses the table and becomes a
    // plain button that keeps its text and the caller's role.
    static const std::pair<const char*, QMessageBox::StandardButton> standard[] = {
        { "Yes", QMessageBox::Yes },
        { "No", QMessageBox::No },
        { "OK", QMessageBox::Ok },
        { "Ok", QMessageBox::Ok },
        { "Cancel", QMessageBox::Cancel },
    };
    for (const auto& [text, button] : standard) {
        if (label == QLatin1String(text))
            return box.addButton(button);
    }
    return box.addButton(label, role);
}

} // namespace

// The order matters: the presenter comes before the tray and the manager that use it, the manager
// before the profile controller that takes a reference to it, and the window last because its
// pages are made by that controller.
KRAppDelegate::KRAppDelegate(Options options)
    : m_options(std::move(options))
{
    KRUtil::setAlertPresenter(&alerts());
    // The cast gives null when the application object is not a QApplication, and the tool tips are
    // then left out.
    if (auto* application = qobject_cast<QApplication*>(QCoreApplication::instance()))
        KRToolTips::install(*application);

    for (auto& profile : KRProfile::loadProfiles())
        m_profiles.push_back(std::move(profile));
    m_statusPresenter = std::make_unique<KRStatusPresenter>(m_options.status);
    m_trayPresence = std::make_unique<KRTrayPresence>(*m_statusPresenter, m_options.tray);
    // The clock must be read here, since the next line moves m_options.sync away. Without one in
    // the options the system clock serves.
    m_clock = m_options.sync.clock ? m_options.sync.clock : &rsync::Clock::system();
    m_syncManager = std::make_unique<KRSyncManager>(m_statusPresenter.get(), std::move(m_options.sync));
    m_statusPresenter->setAttentionSource([this] { return KRRunHealth::attention(m_profiles, m_clock->nowSeconds()); });
    // The source is asked again whenever the status is worked out, so it tests for the manager,
    // which the destructor resets while the presenter still exists.
    m_statusPresenter->setRunSource(
        [this] { return m_syncManager ? KRStatusPresenter::runAtHead(m_syncManager->d_queue()) : std::nullopt; });
    // The window is handed over as a function and not as a pointer: it does not exist yet, and it
    // is destroyed and created again as the user closes and shows it.
    m_profileController = std::make_unique<KRProfileController>(KRProfileController::Dependencies { m_profiles,
        *m_syncManager, m_options.loginItem, [this]() -> QWidget* { return m_window.get(); },
        [this](KRProfile&) {
            if (m_window)
                m_window->updateUI();
        } });
    // Two signals can free a removed profile: the end of a task and a reset of the queue's model.
    // The second is queued, so the release runs from the event loop and not in the middle of the
    // change to the queue that sent the signal.
    connect(m_syncManager.get(), &KRSyncManager::taskFinished, this, &KRAppDelegate::releaseRetiredProfiles);
    connect(m_syncManager->queueModel(), &QAbstractItemModel::modelReset, this, &KRAppDelegate::releaseRetiredProfiles,
        Qt::QueuedConnection);
    connect(m_syncManager.get(), &KRSyncManager::taskFinished, this, &KRAppDelegate::checkHealth);
    connect(m_syncManager.get(), &KRSyncManager::previewRequested, this,
        [this](KRProfile* profile) { openPreview(*profile); });
    connect(m_trayPresence.get(), &KRTrayPresence::actionRequested, this, &KRAppDelegate::onResultAction);
    connect(&m_healthTimer, &QTimer::timeout, this, &KRAppDelegate::checkHealth);
    // Once a minute (60000 ms), because a backup becomes overdue by time passing alone, without a
    // task that ends.
    m_healthTimer.start(60000);
    createWindow();
    KRUtil::init();
}

// Runs each minute and after each finished task. A notice needs two things: the profile is overdue
// now, and shouldNotifyOverdue() agrees given the time of the last notice. The window is refreshed
// in either case, as its health marks depend on the time too.
void KRAppDelegate::checkHealth()
{
    const int64_t now = m_clock->nowSeconds();
    for (const auto& profile : m_profiles) {
        const KRRunHistory& history = profile->d_runHistory();
        if (!KRRunHealth::assess(*profile, now).overdueSince
            || !KRRunHealth::shouldNotifyOverdue(history.overdueNotified, now))
            continue;
        m_trayPresence->notifier().notify(tr("Backup overdue"),
            KRResultNotice(QStringLiteral("%1: %2").arg(
                               profile->getDisplayName(), KRRunHealth::overdueText(history.lastSuccess, now)),
                profile->d_id()));
        // The same `now` serves the checks, the text and this record, so the three cannot disagree
        // about when the notice was given.
        profile->recordOverdueNotice(now);
    }
    if (m_window)
        m_window->updateUI();
}

// Users go before what they use: the window refers to the manager and gets its pages from the
// controller, and the controller refers to the manager. The manager in turn holds a pointer to the
// status presenter, which is a member and still alive here.
KRAppDelegate::~KRAppDelegate()
{
    m_window.reset();
    m_profileController.reset();
    m_syncManager.reset();
    KRUtil::setAlertPresenter(nullptr);
    KRUtil::cleanup();
}

// Builds a new window around the existing profiles. It is called at start and again whenever the
// window is needed after it was closed, so nothing here may rely on an earlier window.
void KRAppDelegate::createWindow()
{
    m_window = std::make_unique<KRWindowController>(KRWindowController::Dependencies { m_profiles, m_retiredProfiles,
        *m_syncManager, *m_statusPresenter, alerts(), [this](int key) { return handleCommandKey(key); },
        [this](KRProfile& profile) -> QWidget* {
            // The window calls this when it needs a page for a profile. The page's signals are
            // wired here, so a page made some other way would have a dead log link and restore
            // button.
            KRProfileView* page = m_profileController->createPage(profile);
            connect(page, &KRProfileView::showLogRequested, this, [this] {
                if (m_window)
                    m_window->selectLogPage();
            });
            // Capturing the address is possible because the profiles are held by unique_ptr:
            // adding or removing others moves the pointers in the vector but not the profile
            // itself.
            connect(page, &KRProfileView::restoreRequested, this, [this, profile = &profile] { openRestore(profile); });
            return page;
        },
        [this](const KRProfile& profile) { return KRRunHealth::assess(profile, m_clock->nowSeconds()).unhealthy(); } });
    const QSize size = KRWindowPosition::sizeFrom(KRSettingsStore().string(QString::fromLatin1(KRWindowPosition::key)));
    m_window->resize(size);
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        // Centred, but never larger than the screen (a stored size from a larger screen or scale)
        // and never with the header above the screen's top when the window is taller than it.
        const QRect available = screen->availableGeometry();
        // The minimum size is applied last and so wins over the screen. With 1280x690 available, a
        // stored 1600x900 becomes 1280x690, but a minimum height of 760 makes it 1280x760.
        m_window->resize(m_window->size().boundedTo(available.size()).expandedTo(m_window->minimumSize()));
        QRect frame(QPoint(), m_window->size());
        frame.moveCenter(available.center());
        // Continuing with that 1280x760 window on an area that starts at y = 30: centring puts its
        // top at -5, and the maximum lifts it to 30, so the surplus hangs over the bottom edge.
        frame.moveTopLeft(QPoint(std::max(frame.left(), available.left()), std::max(frame.top(), available.top())));
        m_window->move(frame.topLeft());
    }
    // Queued, because the slot destroys the window; called directly it would delete the object
    // that is still sending the signal.
    connect(m_window.get(), &KRWindowController::windowClosing, this, &KRAppDelegate::windowShouldClose,
        Qt::QueuedConnection);
    connect(m_window.get(), &KRWindowController::newProfileRequested, this, &KRAppDelegate::onMenuAdd);
    connect(m_window.get(), &KRWindowController::removeProfileRequested, this, &KRAppDelegate::onMenuRemove);
    connect(m_window.get(), &KRWindowController::aboutRequested, this, &KRAppDelegate::onMenuAbout);
    connect(m_window.get(), &KRWindowController::quitRequested, this, &KRAppDelegate::onMenuQuit);
}

void KRAppDelegate::buildMenu()
{
    // A row without a title stands for a separator, and its other values are not used. The titles
    // are only marked for translation here and translated when the action is made.
    const struct {
        const char* title;
        Qt::Key key;
        void (KRAppDelegate::*action)();
        MenuItem item;
    } items[] = {
        { QT_TR_NOOP("Show"), Qt::Key_S, &KRAppDelegate::onMenuShow, MenuItem::Show },
        { QT_TR_NOOP("Quit"), Qt::Key_Q, &KRAppDelegate::onMenuQuit, MenuItem::Quit },
        { nullptr, Qt::Key_unknown, nullptr, MenuItem::Show },
        { QT_TR_NOOP("Add Profile"), Qt::Key_N, &KRAppDelegate::onMenuAdd, MenuItem::AddProfile },
        { QT_TR_NOOP("Remove Profile"), Qt::Key_R, &KRAppDelegate::onMenuRemove, MenuItem::RemoveProfile },
        { nullptr, Qt::Key_unknown, nullptr, MenuItem::Show },
        { QT_TR_NOOP("About"), Qt::Key_unknown, &KRAppDelegate::onMenuAbout, MenuItem::About },
    };
    for (const auto& entry : items) {
        if (entry.title == nullptr) {
            m_menu.addSeparator();
            continue;
        }
        QAction* action = m_menu.addAction(tr(entry.title));
        // The item's number travels in the action's data, where menuAction() and validateMenu()
        // read it back. Profile lines carry -1 instead.
        action->setData(static_cast<int>(entry.item));
        if (entry.key != Qt::Key_unknown)
            action->setShortcut(QKeySequence(Qt::CTRL | entry.key));
        // Queued: the menu closes before an action opens a dialog or quits.
        connect(action, &QAction::triggered, this, entry.action, Qt::QueuedConnection);
    }
    // The profiles' lines go between the first separator and "Add Profile".
    m_profileLinesEnd = m_menu.insertSeparator(menuAction(MenuItem::AddProfile));
    m_restoreMenu.setTitle(tr("Restore"));
    // The separator is already in place, so inserting before "Add Profile" puts Restore below it,
    // giving profile lines, separator, Restore, Add Profile. The submenu's action gets its kind
    // here so that validateMenu() can find it.
    m_menu.insertMenu(menuAction(MenuItem::AddProfile), &m_restoreMenu)->setData(static_cast<int>(MenuItem::Restore));
    // Needs m_profileLinesEnd, the separator before which the lines are inserted.
    refreshProfileLines();
    m_menu.setWindowTitle(tr("Kestrune menu"));
    connect(&m_menu, &QMenu::aboutToShow, this, &KRAppDelegate::validateMenu);
}

QAction* KRAppDelegate::menuAction(MenuItem item) const
{
    for (QAction* action : m_menu.actions()) {
        // Separators are skipped explicitly: they carry no data, which reads as 0 and would match
        // the item whose value is 0.
        if (!action->isSeparator() && action->data().toInt() == static_cast<int>(item))
            return action;
    }
    return nullptr;
}

// To be called once, after construction, as it fills the menu. A start at log-in leaves the window
// the constructor made hidden and starts profiles instead; schedules are armed in both cases.
void KRAppDelegate::applicationDidFinishLaunching(bool launchedAtLogin)
{
    buildMenu();
    m_trayPresence->setTrayMenu(&m_menu);
    if (launchedAtLogin) {
        m_profileController->autoStart();
    } else {
        m_window->show();
        m_window->raise();
        m_window->activateWindow();
    }
    m_profileController->rearmSchedules();
    m_updater = std::make_unique<KRUpdateChecker>(
        m_options.updateFeed, QVersionNumber::fromString(QStringLiteral(KESTRUNE_VERSION)));
    connect(
        m_updater.get(), &KRUpdateChecker::newerVersionAvailable, this, [this](const KRUpdateChecker::Offer& offer) {
            const int answer = alerts().ask({ .message = tr("A new version of Kestrune is available"),
                .informativeText = tr("Kestrune %1 is available; you have %2. Open its download page?")
                                       .arg(offer.version.toString(), QStringLiteral(KESTRUNE_VERSION)),
                .firstLabel = tr("Open Download Page"),
                .secondLabel = tr("Later"),
                .defaultButton = firstButton });
            // Only the first button opens the page. Closing the question counts as the second, and
            // an offer without a valid link opens nothing.
            if (answer == firstButton && offer.link.isValid())
                QDesktopServices::openUrl(offer.link);
        });
    m_updater->start(m_options.firstUpdateCheckDelayMs);

    // The built-in self test ("runTests" in the settings): scenarios with the first profile, one
    // line each on standard output, then the program ends with 0 only when all passed.
    if (KRSelfTest::isRequested()) {
        // Delayed until the event loop runs, since QCoreApplication::exit() has no effect before
        // that and the result would be lost.
        QTimer::singleShot(0, this, [this] {
            if (m_profiles.empty()) {
                std::fprintf(stderr, "kestrune: the self test needs a profile to run against\n");
                QCoreApplication::exit(1);
                return;
            }
            KRSelfTest test(*m_profiles.front(), *m_syncManager);
            QCoreApplication::exit(test.run() ? 0 : 1);
        });
    }
}

// One request is carried out, the first that matches in this order and not in the order given:
// "--new-profile --quit" quits. Without a match the window is shown.
void KRAppDelegate::handleArguments(const QStringList& arguments)
{
    if (arguments.contains(QLatin1String("--quit"))) {
        onMenuQuit();
        return;
    }
    if (arguments.contains(QLatin1String("--new-profile"))) {
        onMenuAdd();
        return;
    }
    for (const QString& argument : arguments) {
        // Unlike the two words above, which must match whole, this one is found anywhere inside an
        // argument, so a prefix such as "--" does not matter.
        if (argument.contains(QLatin1String("launchedAtLogin"))) {
            if (!m_window)
                createWindow();
            m_profileController->autoStart();
            return;
        }
    }
    onMenuShow();
}

// The window passes its command keys here; true means the key was used up, false leaves it to the
// window.
bool KRAppDelegate::handleCommandKey(int key)
{
    switch (key) {
    case Qt::Key_Q:
        onMenuQuit();
        return true;
    case Qt::Key_R:
        onMenuRemove();
        return true;
    default:
        return false;
    }
}

bool KRAppDelegate::isMenuItemEnabled(MenuItem item, bool hasWindow, int profileCount, bool hasCurrentProfile)
{
    // Without a window both show one first; a new window selects the first profile.
    switch (item) {
    case MenuItem::RemoveProfile:
        // Without a window there is no current profile, yet the item must stay usable because
        // onMenuRemove() shows a window first. So hasWindow = false counts as having one, and only
        // the number of profiles decides.
        return KRWindowController::canRemoveProfile(profileCount, hasCurrentProfile || !hasWindow);
    default:
        return true;
    }
}

// Rebuilds the lines from scratch, because names, modes and health may have changed since the menu
// was last open. Both the profile lines and the Restore submenu are replaced.
void KRAppDelegate::refreshProfileLines()
{
    for (QAction* line : m_profileLines) {
        m_menu.removeAction(line);
        // removeAction() only takes the line out of the menu. Deleting it later lets an event that
        // is still being delivered to it finish.
        line->deleteLater();
    }
    m_profileLines.clear();
    const int64_t now = m_clock->nowSeconds();
    for (const auto& profile : m_profiles) {
        QString text = KRRunHealth::menuLine(*profile, now);
        // A single "&" marks a shortcut letter in menu texts. "R&D" is passed as "R&&D" and shows
        // as "R&D".
        text.replace(QLatin1Char('&'), QLatin1String("&&"));
        auto* line = new QAction(text, &m_menu);
        // No menu item kind: validateMenu() leaves it enabled.
        line->setData(-1);
        connect(
            line, &QAction::triggered, this, [this, profile = profile.get()] { showProfile(profile); },
            Qt::QueuedConnection);
        // Each line goes directly before the separator and so after the previous one, which keeps
        // the order of the profiles.
        m_menu.insertAction(m_profileLinesEnd, line);
        m_profileLines.push_back(line);
    }
    // Getting files back: one entry per profile that sends to the server.
    m_restoreMenu.clear();
    for (const auto& profile : m_profiles) {
        if (profile->d_mode() == KRProfile::Download)
            continue;
        QString text = tr("%1…").arg(profile->getDisplayName());
        text.replace(QLatin1Char('&'), QLatin1String("&&"));
        QAction* line = m_restoreMenu.addAction(text);
        connect(
            line, &QAction::triggered, this, [this, profile = profile.get()] { openRestore(profile); },
            Qt::QueuedConnection);
    }
}

void KRAppDelegate::openRestore(KRProfile* profile)
{
    // The restore window calls this when the user starts a restore. It may still be open while the
    // program shuts down, hence the test for the manager.
    KRRestoreWindow* window = KRRestoreWindow::open(profile, [this](KRProfile* restored, KRRestoreRequest request) {
        if (m_syncManager)
            m_syncManager->perform(KRTaskRequest::restoring(restored, std::move(request)));
    });
    // A restore that has run can be undone from the window at once.
    connect(
        m_syncManager.get(), &KRSyncManager::taskFinished, window, &KRRestoreWindow::refreshUndo, Qt::UniqueConnection);
}

void KRAppDelegate::openPreview(KRProfile& profile)
{
    // Over the question that asked for it (a modal one), and answerable before the question is
    // again. One shown from the page would sit behind the question, out of reach: a fresh one goes
    // over it, without "Start", as the question decides about the run.
    delete KRPreviewDialog::of(profile);
    QWidget* parent = QApplication::activeModalWidget();
    KRPreviewDialog* dialog = KRPreviewDialog::open(profile, parent ? parent : m_window.get(), false);
    dialog->setWindowModality(Qt::ApplicationModal);
}

void KRAppDelegate::validateMenu()
{
    // Comes first: the test for an empty Restore menu at the end looks at what this has just
    // filled in.
    refreshProfileLines();
    const bool hasWindow = m_window != nullptr;
    const bool hasCurrent = hasWindow && m_window->d_currentProfile() != nullptr;
    for (QAction* action : m_menu.actions()) {
        if (action->isSeparator() || action->data().toInt() < 0)
            continue;
        action->setEnabled(isMenuItemEnabled(
            static_cast<MenuItem>(action->data().toInt()), hasWindow, static_cast<int>(m_profiles.size()), hasCurrent));
    }
    // Nothing to restore from while no profile sends to the server.
    menuAction(MenuItem::Restore)->setEnabled(!m_restoreMenu.isEmpty());
}

// Afterwards m_window is set, and showProfile(), onMenuAdd() and onMenuRemove() use it without a
// test because they call this first.
void KRAppDelegate::onMenuShow()
{
    if (!m_window)
        createWindow();
    m_window->show();
    m_window->raise();
    m_window->activateWindow();
}

void KRAppDelegate::showProfile(const KRProfile* profile)
{
    onMenuShow();
    for (size_t i = 0; i < m_profiles.size(); ++i) {
        // Only addresses are compared, so a profile that was removed after the menu line was
        // clicked matches nothing, and the window shows without changing tabs.
        if (m_profiles[i].get() == profile) {
            m_window->tabBar()->selectTab(static_cast<int>(i));
            m_window->onSelectTab(static_cast<int>(i));
        }
    }
}

void KRAppDelegate::onResultAction(KRDesktopNotifier::Action action, const QString& profileId)
{
    // A notification can outlive its profile. It carries the id, not a pointer, and a click for a
    // removed profile is ignored.
    const auto found = std::find_if(
        m_profiles.begin(), m_profiles.end(), [&](const auto& profile) { return profile->d_id() == profileId; });
    if (found == m_profiles.end())
        return;
    KRProfile& profile = **found;
    switch (action) {
    case KRDesktopNotifier::Action::Show:
        showProfile(&profile);
        break;
    case KRDesktopNotifier::Action::RetryNow:
        retryNow(profile);
        break;
    case KRDesktopNotifier::Action::OpenFolder: {
        const QUrl folder = QUrl::fromLocalFile(profile.d_localDir());
        if (m_options.openFolder)
            m_options.openFolder(folder);
        else
            QDesktopServices::openUrl(folder);
        break;
    }
    }
}

void KRAppDelegate::retryNow(KRProfile& profile)
{
    // A final failure stopped the profile: it starts as its Start button starts it (the folder
    // checked again, a Backup back on its schedule), and a Backup that does not watch its folder
    // runs now rather than at its next time.
    if (!profile.d_isRunning()) {
        // startProfile() can refuse, and then nothing is ordered. A Backup that watches its
        // folder, or another mode, is left to what startProfile() set going.
        if (m_profileController->startProfile(profile) && profile.d_mode() == KRProfile::Backup
            && !profile.d_monitoring())
            m_syncManager->perform(KRTaskRequest::byUser(KROrder::Upload, &profile));
        return;
    }
    // Still started: the retry that waits runs now rather than a second run beside it.
    if (m_syncManager->hurryRetry(&profile))
        return;
    // Reached when the profile is started but no retry was waiting. Upload and Backup both send,
    // so only Download needs the other order.
    m_syncManager->perform(
        KRTaskRequest::byUser(profile.d_mode() == KRProfile::Download ? KROrder::Download : KROrder::Upload, &profile));
}

// Asks only while a task is running. "No" is the default and closing the question means the same,
// so a stray Enter does not end a sync; after "Yes" the tasks are stopped before the program
// quits.
void KRAppDelegate::onMenuQuit()
{
    if (m_syncManager->isRunning()) {
        const int answer = alerts().ask({ .message = tr("Kestrune is currently running one or more sync tasks."),
            .informativeText = tr("Do you really to want to quit?"),
            .firstLabel = tr("Yes"),
            .secondLabel = tr("No"),
            .defaultButton = secondButton });
        if (answer != firstButton)
            return;
        m_syncManager->stopAllTasks();
    }
    if (m_options.terminate)
        m_options.terminate();
    else
        QCoreApplication::quit();
}

void KRAppDelegate::onMenuAdd()
{
    onMenuShow();
    m_window->addProfile();
}

void KRAppDelegate::onMenuRemove()
{
    onMenuShow();
    // Tested again although the menu disables the item, because the shortcut key and the window's
    // own request get here without passing validateMenu().
    if (KRWindowController::canRemoveProfile(
            static_cast<int>(m_profiles.size()), m_window->d_currentProfile() != nullptr))
        m_window->removeProfile();
}

void KRAppDelegate::onMenuAbout()
{
    QDialog dialog(m_window && m_window->isVisible() ? m_window.get() : nullptr);
    dialog.setWindowTitle(tr("About Kestrune"));
    auto* layout = new QVBoxLayout(&dialog);
    auto* heading = new QHBoxLayout;
    auto* icon = new QLabel(&dialog);
    icon->setPixmap(QIcon(QStringLiteral(":/icons/kestrune.svg")).pixmap(48));
    auto* name = new QLabel(KRUtil::getProgramName(), &dialog);
    QFont bold = name->font();
    bold.setBold(true);
    name->setFont(bold);
    heading->addWidget(icon);
    heading->addWidget(name, 1);
    layout->addLayout(heading);

    auto* page = new QTextBrowser(&dialog);
    page->setObjectName(QStringLiteral("AboutPage"));
    page->setFixedSize(400, 300);
    page->setFrameShape(QFrame::NoFrame);
    page->viewport()->setAutoFillBackground(false);
    // The view must not follow links by itself, so that each click reaches the handler below and
    // it can choose where the link opens.
    page->setOpenLinks(false);
    page->setSource(QUrl(QStringLiteral("qrc:/about.html")));
    // Our own pages load in the view; anything else goes to the default browser.
    connect(page, &QTextBrowser::anchorClicked, page, [page](const QUrl& link) {
        // A relative link counts from the page on show: "licence.html" on qrc:/about.html becomes
        // qrc:/licence.html and stays in the view, while a web address keeps its scheme and leaves
        // it.
        const QUrl target = page->source().resolved(link);
        if (target.isLocalFile() || target.scheme() == QLatin1String("qrc"))
            page->setSource(target);
        else
            QDesktopServices::openUrl(target);
    });
    layout->addWidget(page);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, &dialog);
    connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    layout->addWidget(buttons);
    dialog.exec();
}

void KRAppDelegate::windowShouldClose()
{
    // The signal is queued, so a second one may arrive after the first has already destroyed the
    // window.
    if (!m_window)
        return;
    // The pages go with the window; what they show stays in their profiles.
    for (KRProfileView* page : m_window->findChildren<KRProfileView*>())
        page->retrieveValues();
    // Has to happen while the window still exists. createWindow() reads the size back from the
    // same key.
    KRSettingsStore().setString(
        QString::fromLatin1(KRWindowPosition::key), KRWindowPosition::format(m_window->geometry()));
    m_window->hide();
    m_window.reset();
    afterWindowClosed();
}

// Works only on its arguments. With a tray the needs do not matter. Otherwise the reason ranks
// above the order of the profiles: if A has an armed schedule and B is running, the answer names
// B, because the running state is looked for in every profile first.
KRAppDelegate::CloseDecision KRAppDelegate::decideOnClose(bool hasTray, const std::vector<BackgroundNeed>& profiles)
{
    if (hasTray)
        return { CloseAction::Hide, QString(), StayReason::None };
    const struct {
        bool BackgroundNeed::*need;
        StayReason reason;
    } order[] = { { &BackgroundNeed::running, StayReason::Running }, { &BackgroundNeed::queued, StayReason::Queued },
        { &BackgroundNeed::armedSchedule, StayReason::Schedule },
        { &BackgroundNeed::autoUpload, StayReason::AutoUpload } };
    for (const auto& [need, reason] : order) {
        for (const BackgroundNeed& profile : profiles) {
            if (profile.*need)
                return { CloseAction::StayAndNotify, profile.name, reason };
        }
    }
    return { CloseAction::Quit, QString(), StayReason::None };
}

QString KRAppDelegate::stayNotice(const CloseDecision& decision)
{
    QString why;
    switch (decision.reason) {
    case StayReason::Running:
        why = tr("“%1” is syncing.");
        break;
    case StayReason::Queued:
        why = tr("“%1” has work waiting in the queue.");
        break;
    case StayReason::Schedule:
        why = tr("The backup schedule of “%1” is armed.");
        break;
    case StayReason::AutoUpload:
        why = tr("“%1” uploads the changes in its folder (Auto Upload).");
        break;
    case StayReason::None:
        return QString();
    }
    // The texts above keep their "%1" until here, so the name is filled in after translation.
    return why.arg(decision.profileName) + QLatin1Char(' ')
        + tr("Kestrune keeps running without a window; start Kestrune again to show it.");
}

std::vector<KRAppDelegate::BackgroundNeed> KRAppDelegate::backgroundNeeds() const
{
    std::vector<BackgroundNeed> needs;
    const auto& queue = m_syncManager->d_queue();
    // The head of the queue is the task at work, the rest wait; `front` chooses which part is
    // searched. With the queue A, B, A, profile A is both running and queued, and B is only
    // queued.
    const auto queued = [&](const KRProfile* profile, bool front) {
        for (size_t i = 0; i < queue.size(); ++i) {
            if (queue[i]->d_profile() == profile && (i == 0) == front)
                return true;
        }
        return false;
    };
    for (const auto& profile : m_profiles) {
        BackgroundNeed need;
        need.name = profile->getDisplayName();
        const bool started = profile->d_isRunning();
        need.armedSchedule = started && profile->d_mode() == KRProfile::Backup;
        need.autoUpload = started && profile->d_mode() == KRProfile::Upload && profile->d_monitoring();
        need.running = queued(profile.get(), true);
        // A started one-time run out of the queue waits for its retry.
        need.queued = queued(profile.get(), false) || (started && !need.armedSchedule && !need.autoUpload);
        needs.push_back(need);
    }
    // Work of removed profiles finishes before the program may go.
    for (const auto& profile : m_retiredProfiles) {
        // A removed profile is reported as queued even when its task is at the head; its other
        // needs stay false, since it has no schedule or watching left to wait for.
        if (queued(profile.get(), true) || queued(profile.get(), false))
            needs.push_back({ .name = profile->getDisplayName(), .queued = true });
    }
    return needs;
}

void KRAppDelegate::afterWindowClosed()
{
    const CloseDecision decision = decideOnClose(m_trayPresence->hasTray(), backgroundNeeds());
    switch (decision.action) {
    case CloseAction::Hide:
        return;
    case CloseAction::Quit:
        RSYNC_LOG(rsync::LOG_INFO, "KESTRUNE")
            << "The window was closed without a tray and nothing needs Kestrune: it quits";
        if (m_options.terminate)
            m_options.terminate();
        else
            QCoreApplication::quit();
        return;
    case CloseAction::StayAndNotify:
        // The notice is given the first time only. Later closes keep the program running silently.
        if (m_toldStaying)
            return;
        m_toldStaying = true;
        m_trayPresence->notifier().notify(tr("Kestrune keeps running"), stayNotice(decision));
        return;
    }
}

void KRAppDelegate::releaseRetiredProfiles()
{
    // Requests that are not in the queue yet may also point to a removed profile, and the search
    // below would miss them. While one is pending nothing is released; a later signal tries again.
    if (m_retiredProfiles.empty() || m_syncManager->pendingRequests() != 0)
        return;
    std::erase_if(m_retiredProfiles, [this](const std::unique_ptr<KRProfile>& profile) {
        const auto& queue = m_syncManager->d_queue();
        return std::none_of(
            queue.begin(), queue.end(), [&](const auto& task) { return task->d_profile() == profile.get(); });
    });
}

// Blocks until the user answers. A hidden window is not used as parent, so the message stands on
// its own when the program runs in the tray.
void KRAppDelegate::showAlert(const QString& message, const QString& informativeText)
{
    std::unique_ptr<QMessageBox> box(createAlert(
        m_window && m_window->isVisible() ? m_window.get() : nullptr, QMessageBox::Critical, message, informativeText));
    box->setDefaultButton(addAlertButton(*box, QStringLiteral("Ok"), QMessageBox::AcceptRole));
    box->exec();
}

// Returns at once when a window is visible, and onEnd runs later. Without one it blocks, and onEnd
// has already run when it returns, so callers must cope with both orders.
void KRAppDelegate::beginSheet(const QString& message, const QString& informativeText, std::function<void(int)> onEnd)
{
    if (!m_window || !m_window->isVisible()) {
        showAlert(message, informativeText);
        onEnd(firstButton);
        return;
    }
    QMessageBox* box = createAlert(m_window.get(), QMessageBox::Critical, message, informativeText);
    box->setDefaultButton(addAlertButton(*box, QStringLiteral("OK"), QMessageBox::AcceptRole));
    box->setWindowModality(Qt::WindowModal);
    // Nobody keeps a pointer to this box once open() returns, so it deletes itself when closed.
    box->setAttribute(Qt::WA_DeleteOnClose);
    // There is a single button, so every way of closing the box reports the first button.
    connect(box, &QMessageBox::finished, box, [onEnd = std::move(onEnd)](int) { onEnd(firstButton); });
    box->open();
}

std::optional<QStringList> KRAppDelegate::askForAnswers(
    const QString& title, const QString& instruction, const QList<Prompt>& prompts)
{
    return KRLogInDialog::ask(
        m_window && m_window->isVisible() ? m_window.get() : nullptr, title, instruction, prompts);
}

int KRAppDelegate::ask(const KRQuestion& question)
{
    // An empty action has an empty label, which makes questionBox() leave out the third button.
    return askWithAction(question, KRQuestionAction());
}

int KRAppDelegate::askWithAction(const KRQuestion& question, const KRQuestionAction& extra)
{
    std::unique_ptr<QMessageBox> box
        = questionBox(m_window && m_window->isVisible() ? m_window.get() : nullptr, question, extra);
    box->exec();
    return answerOf(*box);
}

// Builds the box without showing it; answerOf() reads the result once it has closed. The two
// belong together through the first button's object name.
std::unique_ptr<QMessageBox> KRAppDelegate::questionBox(
    QWidget* parent, const KRQuestion& question, const KRQuestionAction& extra)
{
    std::unique_ptr<QMessageBox> box(
        createAlert(parent, question.warning ? QMessageBox::Warning : QMessageBox::Information, question.message,
            question.informativeText));
    QPushButton* first = addAlertButton(*box, question.firstLabel, QMessageBox::AcceptRole);
    QPushButton* second = addAlertButton(*box, question.secondLabel, QMessageBox::RejectRole);
    first->setObjectName(QStringLiteral("FirstButton"));
    box->setDefaultButton(question.defaultButton == secondButton ? second : first);
    // Escape and the window's close button count as the second, declining answer.
    box->setEscapeButton(second);
    if (!extra.label.isEmpty()) {
        QPushButton* button = box->addButton(extra.label, QMessageBox::ActionRole);
        // Otherwise the button would become the default while it has the focus, and Enter would
        // run the extra action.
        button->setAutoDefault(false);
        // The message box would close on any of its buttons: this one only runs its action.
        if (auto* buttons = box->findChild<QDialogButtonBox*>())
            QObject::disconnect(button, &QAbstractButton::clicked, buttons, nullptr);
        connect(button, &QPushButton::clicked, box.get(), [action = extra.action] {
            if (action)
                action();
        });
    }
    return box;
}

// Anything but a click on the first button, including no click at all, is the second answer. The
// button is known by its name because its label may be translated or the desktop's own.
int KRAppDelegate::answerOf(const QMessageBox& box)
{
    const QAbstractButton* clicked = box.clickedButton();
    return clicked != nullptr && clicked->objectName() == QLatin1String("FirstButton") ? firstButton : secondButton;
}
