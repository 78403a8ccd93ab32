#include "ui/window_controller.h"

#include "profiles/alert_presenter.h"
#include "profiles/profile.h"
#include "profiles/util.h"
#include "sync/sync_manager.h"
#include "ui/image_text_cell.h"
#include "ui/log_keeper.h"
#include "ui/log_page.h"
#include "ui/queue_page.h"
#include "ui/status_strip.h"
#include "ui/tab_bar.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QDir>
#include <QFileInfo>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QLabel>
#include <QLinearGradient>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QShortcut>
#include <QStackedWidget>
#include <QStyle>
#include <QTableView>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWindow>

namespace {

// The tab icons by name, rendered once: updateUI hands the same pixmap again every second, and
// the tab bar recognises it as unchanged.
QPixmap pageIcon(const QString& name)
{
    static QHash<QString, QPixmap> icons;
    auto found = icons.find(name);
    if (found == icons.end())
        found = icons.insert(
            name, QIcon(QStringLiteral(":/icons/%1.svg").arg(name)).pixmap(KRImageTextCell::maxImageSide));
    return *found;
}

// A profile's tab icon: its mode's icon, with the error state's icon over its lower right quarter
// while the profile needs attention (its last run failed or its backups are overdue).
QPixmap profileIcon(const KRProfile& profile, bool attention)
{
    const QString name = profile.getDisplayIconName();
    if (!attention)
        return pageIcon(name);
    static QHash<QString, QPixmap> icons;
    auto found = icons.find(name);
    if (found == icons.end()) {
        QPixmap icon = pageIcon(name);
        const int side = KRImageTextCell::maxImageSide;
        const qreal ratio = icon.devicePixelRatio();
        const QSize size = icon.size() / ratio;
        const int badge = side * 3 / 5;
        QPainter painter(&icon);
        painter.drawPixmap(QRect(size.width() - badge, size.height() - badge, badge, badge),
            QIcon(QStringLiteral(":/icons/state_error.svg")).pixmap(badge));
        painter.end();
        found = icons.insert(name, icon);
    }
    return *found;
}

// The header strip: a light gradient with a line along its bottom edge, where the selected tab
// opens into the page. Its layout holds the title, the tab bar and the menu button.
class Header : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        QLinearGradient gradient(0, 0, 0, height());
        gradient.setColorAt(0, QColor(236, 238, 241));
        gradient.setColorAt(1, QColor(212, 216, 222));
        painter.fillRect(rect(), gradient);
        painter.setPen(QColor::fromRgbF(0.5f, 0.5f, 0.5f));
        painter.drawLine(0, height() - 1, width(), height() - 1);
    }
};

// Three bars, the menu symbol of GNOME and KDE applications, drawn for both pixel ratios.
QIcon menuIcon()
{
    QIcon icon;
    for (const qreal ratio : { 1.0, 2.0 }) {
        QPixmap pixmap(QSize(16, 16) * ratio);
        pixmap.setDevicePixelRatio(ratio);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(QColor(60, 60, 60), 2, Qt::SolidLine, Qt::RoundCap));
        for (const qreal y : { 4.0, 8.0, 12.0 })
            painter.drawLine(QPointF(2, y), QPointF(14, y));
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

} // namespace

KRWindowController::KRWindowController(Dependencies dependencies, QWidget* parent)
    : QWidget(parent)
    , m(std::move(dependencies))
{
    setObjectName(QStringLiteral("KestruneMainWindow"));
    setAttribute(Qt::WA_DeleteOnClose, false);
    setWindowTitle(QStringLiteral("Kestrune %1").arg(QStringLiteral(KESTRUNE_VERSION)));
    setWindowIcon(QIcon(QStringLiteral(":/icons/kestrune.svg")));
    // A screen smaller than the usual minimum (a laptop at 200%) gets a window that fits it; the
    // profile pages scroll there.
    const QScreen* screen = QGuiApplication::primaryScreen();
    setMinimumSize(screen ? minimumWindowSize.boundedTo(screen->availableGeometry().size()) : minimumWindowSize);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    m_header = createHeader();
    layout->addWidget(m_header);
    m_pages = new QStackedWidget(this);
    // The colour of the selected tab, which opens into the page. The header and the tabs are drawn
    // light whatever the desktop's colours, so the pages keep the style's light palette too: with a
    // dark theme they would otherwise put light text on the light page.
    QPalette pagePalette = style()->standardPalette();
    pagePalette.setColor(QPalette::Window, QColor::fromRgbF(0.98f, 0.98f, 0.98f));
    m_pages->setPalette(pagePalette);
    m_pages->setAutoFillBackground(true);
    layout->addWidget(m_pages, 1);
    m_queuePage = new KRQueuePage(
        m.syncManager.queueModel(),
        [this](KRProfile* profile) { m.syncManager.perform(KRTaskRequest::byUser(KROrder::Stop, profile)); }, m_pages);
    m_pages->addWidget(m_queuePage);
    m_logPage = new KRLogPage(KRLogKeeper::instance(), m_pages);
    m_pages->addWidget(m_logPage);

    for (int i = 0; i < static_cast<int>(m.profiles.size()); ++i)
        createProfilePage(*m.profiles[i], i);
    const int profileCount = static_cast<int>(m.profiles.size());
    m_tabBar->addTabAtIndex(profileCount);
    m_tabBar->setText(tr("Queue"), QPixmap(), profileCount);
    m_tabBar->addTabAtIndex(profileCount + 1);
    m_tabBar->setText(tr("Log"), QPixmap(), profileCount + 1);
    m_tabBar->setPinnedCount(2);
    m_tabBar->selectTab(0);
    m_pages->setCurrentIndex(0);

    m_statusStrip = new KRStatusStrip(m.status, this);
    layout->addWidget(m_statusStrip);
    m_currentProfile = m.profiles.empty() ? nullptr : m.profiles.front().get();
    updateActions();

    // The desktop's keys for the next and previous page, and Ctrl+PgDown/PgUp as in browsers.
    const auto addPageKeys = [this](QList<QKeySequence> keys, int step) {
        QList<QKeySequence> unique;
        for (const QKeySequence& key : keys) {
            if (!key.isEmpty() && !unique.contains(key))
                unique << key;
        }
        for (const QKeySequence& key : unique) {
            auto* shortcut = new QShortcut(key, this);
            connect(shortcut, &QShortcut::activated, this, [this, step] { selectAdjacentPage(step); });
        }
    };
    addPageKeys(QKeySequence::keyBindings(QKeySequence::NextChild)
            << QKeySequence(Qt::CTRL | Qt::Key_Tab) << QKeySequence(Qt::CTRL | Qt::Key_PageDown),
        1);
    addPageKeys(QKeySequence::keyBindings(QKeySequence::PreviousChild)
            << QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Backtab) << QKeySequence(Qt::CTRL | Qt::Key_PageUp),
        -1);

    m_frameSettledTimer.setSingleShot(true);
    m_frameSettledTimer.setInterval(400);
    connect(&m_frameSettledTimer, &QTimer::timeout, this, [this] { updateTitleShown(true); });
    connect(&m_updateUITimer, &QTimer::timeout, this, &KRWindowController::updateUI);
    m_updateUITimer.start(1000);
}

void KRWindowController::selectAdjacentPage(int step)
{
    const int count = m_tabBar->count();
    if (count == 0)
        return;
    const int index = ((m_tabBar->selectedIndex() + step) % count + count) % count;
    m_tabBar->selectTab(index);
    onSelectTab(index);
}

void KRWindowController::selectLogPage()
{
    const int index = m_pages->indexOf(m_logPage);
    m_tabBar->selectTab(index);
    onSelectTab(index);
}

// The profiles' pages go with the page stack.
KRWindowController::~KRWindowController() = default;

QWidget* KRWindowController::createHeader()
{
    auto* header = new Header(this);
    header->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    // The header is drawn light whatever the desktop's colours: its buttons keep the style's light
    // palette, or a dark theme would put light symbols on it.
    header->setPalette(style()->standardPalette());
    auto* layout = new QGridLayout(header);
    layout->setContentsMargins(10, 4, 4, 0);
    layout->setSpacing(0);

    m_title = new QLabel(windowTitle(), header);
    m_title->setObjectName(QStringLiteral("HeaderTitle"));
    m_title->setAlignment(Qt::AlignCenter);
    QFont bold = m_title->font();
    bold.setBold(true);
    m_title->setFont(bold);
    QPalette titlePalette = m_title->palette();
    titlePalette.setColor(QPalette::WindowText, QColor(60, 60, 60));
    m_title->setPalette(titlePalette);
    // With the title the header keeps its 50 pixels: 4, the title's 24, the tabs' 22.
    m_title->setMinimumHeight(24);
    // Until the window is shown it is not known whether a window manager shows the title.
    m_title->hide();
    layout->addWidget(m_title, 0, 0, 1, 2);

    m_tabBar = new KRTabBar(header);
    m_tabBar->setObjectName(QStringLiteral("KestruneTabBar"));
    m_tabBar->setAccessibleName(tr("Pages"));
    m_tabBar->setFixedHeight(tabBarHeight);
    m_tabBar->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    m_tabBar->setAddButtonVisible(true);
    m_tabBar->addButton()->setToolTip(tr("New Profile"));
    m_tabBar->addButton()->setAccessibleName(tr("New Profile"));
    connect(m_tabBar, &KRTabBar::tabSelected, this, &KRWindowController::onSelectTab);
    connect(m_tabBar, &KRTabBar::addRequested, this, &KRWindowController::newProfileRequested);
    layout->addWidget(m_tabBar, 1, 0, Qt::AlignBottom);

    m_menuButton = new QToolButton(header);
    m_menuButton->setObjectName(QStringLiteral("MenuButton"));
    m_menuButton->setIcon(menuIcon());
    m_menuButton->setAutoRaise(true);
    m_menuButton->setFixedSize(28, tabBarHeight);
    m_menuButton->setToolTip(tr("Main menu"));
    m_menuButton->setAccessibleName(tr("Main menu"));
    layout->addWidget(m_menuButton, 1, 1, Qt::AlignVCenter);
    layout->setColumnStretch(0, 1);
    createMenu();
    // F10 opens the main menu, as in GNOME applications.
    auto* menuKey = new QShortcut(QKeySequence(Qt::Key_F10), this);
    connect(menuKey, &QShortcut::activated, m_menuButton, &QToolButton::click);
    return header;
}

void KRWindowController::createMenu()
{
    m_menu = new QMenu(this);
    m_menu->setObjectName(QStringLiteral("MainMenu"));
    const auto add = [this](const QString& text, const QKeySequence& key, void (KRWindowController::*signal)()) {
        QAction* action = m_menu->addAction(text);
        action->setShortcut(key);
        // In the window as well, so that the keys work with the menu closed, a text field
        // focused or not.
        addAction(action);
        connect(action, &QAction::triggered, this, signal);
        return action;
    };
    add(tr("New Profile"), QKeySequence(Qt::CTRL | Qt::Key_N), &KRWindowController::newProfileRequested);
    m_removeAction
        = add(tr("Remove Profile"), QKeySequence(Qt::CTRL | Qt::Key_R), &KRWindowController::removeProfileRequested);
    m_menu->addSeparator();
    add(tr("About"), QKeySequence(), &KRWindowController::aboutRequested);
    add(tr("Quit"), QKeySequence(Qt::CTRL | Qt::Key_Q), &KRWindowController::quitRequested);
    // The button opens the menu below itself, without the arrow that setMenu() would draw.
    connect(m_menuButton, &QToolButton::clicked, this, [this] {
        updateActions();
        const QPoint below = m_menuButton->mapToGlobal(QPoint(m_menuButton->width(), m_menuButton->height()));
        m_menu->popup(below - QPoint(m_menu->sizeHint().width(), 0));
    });
}

bool KRWindowController::canRemoveProfile(int profileCount, bool hasCurrentProfile)
{
    return profileCount >= 2 && hasCurrentProfile;
}

void KRWindowController::updateActions()
{
    if (m_removeAction)
        m_removeAction->setEnabled(canRemoveProfile(static_cast<int>(m.profiles.size()), m_currentProfile != nullptr));
}

void KRWindowController::updateTitleShown(bool settled)
{
    const QWindow* handle = windowHandle();
    if (handle == nullptr || m_title == nullptr || m_header == nullptr)
        return;
    const bool decorated = !handle->frameMargins().isNull();
    if (m_title->isHidden() == decorated || (!decorated && !settled))
        return;
    m_title->setVisible(!decorated);
    // Without the title, a little more air between the frame's title bar and the tabs.
    QMargins margins = m_header->layout()->contentsMargins();
    margins.setTop(decorated ? 8 : 4);
    m_header->layout()->setContentsMargins(margins);
}

QTableView* KRWindowController::queueTable() const
{
    return m_queuePage->table();
}

QTableView* KRWindowController::logTable() const
{
    return m_logPage->table();
}

void KRWindowController::createProfilePage(KRProfile& profile, int index)
{
    // The page scrolls where the window is smaller than what the page needs (a large font, 200%
    // scale on a small screen); otherwise it grows with the window.
    auto* container = new QScrollArea(m_pages);
    container->setObjectName(QStringLiteral("Profile"));
    container->setFrameShape(QFrame::NoFrame);
    container->setWidgetResizable(true);
    auto* content = new QWidget;
    auto* layout = new QVBoxLayout(content);
    if (QWidget* page = m.createPage ? m.createPage(profile) : nullptr)
        layout->addWidget(page);
    container->setWidget(content);
    m_pages->insertWidget(index, container);
    m_tabBar->addTabAtIndex(index);
    m_tabBar->setText(
        profile.getDisplayName(), profileIcon(profile, m.needsAttention && m.needsAttention(profile)), index);
}

void KRWindowController::updateUI()
{
    for (int i = 0; i < static_cast<int>(m.profiles.size()); ++i) {
        const KRProfile& profile = *m.profiles[i];
        m_tabBar->setText(
            profile.getDisplayName(), profileIcon(profile, m.needsAttention && m.needsAttention(profile)), i);
    }
}

void KRWindowController::selectPage(int index)
{
    m_pages->setCurrentIndex(index);
    m_currentProfile = index >= 0 && index < static_cast<int>(m.profiles.size()) ? m.profiles[index].get() : nullptr;
    updateActions();
}

void KRWindowController::onSelectTab(int index)
{
    selectPage(index);
}

void KRWindowController::addProfile()
{
    m.profiles.push_back(KRProfile::initWithID(QString()));
    const int index = static_cast<int>(m.profiles.size()) - 1;
    createProfilePage(*m.profiles.back(), index);
    m_tabBar->layoutTabs();
    selectPage(index);
}

void KRWindowController::removeProfile()
{
    KRProfile* profile = m_currentProfile;
    if (profile == nullptr)
        return;
    const int answer = m.alerts.ask({ .message = tr("Are you sure that you want to remove this profile (the local "
                                                    "and remote directories will *not* be deleted)?"),
        .informativeText = QString(),
        .firstLabel = tr("OK"),
        .secondLabel = tr("Cancel"),
        .defaultButton = KRAlertPresenter::firstButton });
    if (answer != KRAlertPresenter::firstButton)
        return;
    // Drop what waits for the profile first, or the STOP below would be dropped with it.
    m.syncManager.removeProfile(profile);
    if (profile->d_isRunning())
        m.syncManager.perform(KRTaskRequest::byUser(KROrder::Stop, profile));

    const auto found = std::find_if(
        m.profiles.begin(), m.profiles.end(), [&](const auto& candidate) { return candidate.get() == profile; });
    const int index = static_cast<int>(found - m.profiles.begin());
    profile->remove();
    // A task in the queue may still point at the profile (the STOP above, or a run being
    // cancelled): it stays alive, out of the list, until the queue has let go of it.
    m.retiredProfiles.push_back(std::move(*found));
    m.profiles.erase(found);
    m_currentProfile = nullptr;

    // The page goes with its container; the profile it showed lives on among the retired.
    QWidget* container = m_pages->widget(index);
    m_pages->removeWidget(container);
    delete container;
    m_tabBar->deleteTabAtIndex(index);
    updateActions();
}

bool KRWindowController::event(QEvent* event)
{
    const bool handled = QWidget::event(event);
    switch (event->type()) {
    case QEvent::Show:
        updateTitleShown(false);
        m_frameSettledTimer.start();
        break;
    case QEvent::Move:
    case QEvent::Resize:
    case QEvent::WindowActivate:
        // A window manager's frame comes after the window is mapped; the moves and the
        // activation that follow tell.
        updateTitleShown(false);
        break;
    default:
        break;
    }
    return handled;
}

void KRWindowController::closeEvent(QCloseEvent* event)
{
    event->accept();
    emit windowClosing();
}

void KRWindowController::keyPressEvent(QKeyEvent* event)
{
    if (event->modifiers() == Qt::ControlModifier && m.commandKeyHandler && m.commandKeyHandler(event->key())) {
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

void KRWindowController::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::WindowTitleChange && m_title)
        m_title->setText(windowTitle());
    QWidget::changeEvent(event);
}
