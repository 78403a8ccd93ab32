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
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QIdentityProxyModel>
#include <QLinearGradient>
#include <QPainter>
#include <QPushButton>
#include <QShortcut>
#include <QStackedWidget>
#include <QStyle>
#include <QTableView>
#include <QVBoxLayout>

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

// The header strip: a light gradient, the window title at the top and the tab bar on its lower
// edge. Its bottom line is where the selected tab opens into the page.
class Header : public QWidget {
public:
    explicit Header(QWidget* window)
        : QWidget(window)
        , window(window)
    {
        setFixedHeight(KRWindowController::headerHeight);
    }
    void setTabBar(QWidget* tabBar) { bar = tabBar; }

protected:
    void resizeEvent(QResizeEvent*) override
    {
        if (bar)
            bar->setGeometry(KRWindowController::tabBarLeft, height() - KRWindowController::tabBarHeight,
                width() - KRWindowController::tabBarLeft, KRWindowController::tabBarHeight);
    }

    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        QLinearGradient gradient(0, 0, 0, height());
        gradient.setColorAt(0, QColor(236, 238, 241));
        gradient.setColorAt(1, QColor(212, 216, 222));
        painter.fillRect(rect(), gradient);
        painter.setPen(QColor(60, 60, 60));
        QFont font = painter.font();
        font.setBold(true);
        painter.setFont(font);
        painter.drawText(QRect(0, 4, width(), 20), Qt::AlignCenter, window->windowTitle());
        painter.setPen(QColor::fromRgbF(0.5f, 0.5f, 0.5f));
        painter.drawLine(0, height() - 1, width(), height() - 1);
    }

private:
    QWidget* window;
    QWidget* bar = nullptr;
};

} // namespace

KRWindowController::KRWindowController(Dependencies dependencies, QWidget* parent)
    : QWidget(parent)
    , m(std::move(dependencies))
{
    setObjectName(QStringLiteral("KestruneMainWindow"));
    setAttribute(Qt::WA_DeleteOnClose, false);
    setWindowTitle(QStringLiteral("Kestrune %1").arg(QStringLiteral(KESTRUNE_VERSION)));
    setWindowIcon(QIcon(QStringLiteral(":/icons/kestrune.svg")));
    setMinimumSize(minimumWindowSize);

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
    m_tabBar->selectTab(0);
    m_pages->setCurrentIndex(0);

    m_statusStrip = new KRStatusStrip(m.status, this);
    layout->addWidget(m_statusStrip);
    m_currentProfile = m.profiles.empty() ? nullptr : m.profiles.front().get();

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

// The profiles' pages go with the page stack.
KRWindowController::~KRWindowController() = default;

QWidget* KRWindowController::createHeader()
{
    auto* header = new Header(this);
    m_tabBar = new KRTabBar(header);
    m_tabBar->setObjectName(QStringLiteral("KestruneTabBar"));
    m_tabBar->setAccessibleName(tr("Pages"));
    m_tabBar->setGeometry(tabBarLeft, headerHeight - tabBarHeight, width() - tabBarLeft, tabBarHeight);
    connect(m_tabBar, &KRTabBar::tabSelected, this, &KRWindowController::onSelectTab);
    header->setTabBar(m_tabBar);
    return header;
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
    auto* container = new QWidget(m_pages);
    container->setObjectName(QStringLiteral("Profile"));
    auto* layout = new QVBoxLayout(container);
    if (QWidget* page = m.createPage ? m.createPage(profile) : nullptr)
        layout->addWidget(page);
    m_pages->insertWidget(index, container);
    m_tabBar->addTabAtIndex(index);
    m_tabBar->setText(profile.getDisplayName(), pageIcon(profile.getDisplayIconName()), index);
}

void KRWindowController::updateUI()
{
    for (int i = 0; i < static_cast<int>(m.profiles.size()); ++i) {
        const KRProfile& profile = *m.profiles[i];
        m_tabBar->setText(profile.getDisplayName(), pageIcon(profile.getDisplayIconName()), i);
    }
}

void KRWindowController::selectPage(int index)
{
    m_pages->setCurrentIndex(index);
    m_currentProfile = index >= 0 && index < static_cast<int>(m.profiles.size()) ? m.profiles[index].get() : nullptr;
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
    if (event->type() == QEvent::WindowTitleChange && m_header)
        m_header->update();
    QWidget::changeEvent(event);
}
