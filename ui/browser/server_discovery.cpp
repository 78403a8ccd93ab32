/*
 * Runs the server search as a state machine around a KRServiceBrowser, driven by the browser's
 * signals and two single-shot timers. Found services gather in m_found, findServerCompleted()
 * turns them into a list of buttons, and a click on one starts a resolve that ends in onResolved()
 * or onResolveFailed(). m_state and m_searching decide which late signals still count. The area
 * below the texts, m_accessory, holds the spinner or the list and is hidden for plain messages;
 * clearAccessory() empties it between views.
 */
#include "ui/browser/server_discovery.h"

#include "ui/browser/avahi_service_browser.h"
#include "ui/browser/remote_tree_model.h"
#include "ui/browser/spinner.h"

#include <QButtonGroup>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

namespace {

// Shared by the NotFound and TimedOut outcomes, which therefore look alike to the user; only the
// state differs.
QString notFoundText()
{
    return QStringLiteral("Please make sure that the server announces its SSH server or rsync daemon on the local "
                          "network (Avahi does this on many Linux systems), or type its name or address.");
}

} // namespace

KRServerDiscovery* KRServerDiscovery::run(QWidget* parent, Chosen chosen)
{
    auto* dialog = new KRServerDiscovery(std::make_unique<KRAvahiBrowser>(), std::move(chosen), parent);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->open();
    return dialog;
}

KRServerDiscovery::KRServerDiscovery(
    std::unique_ptr<KRServiceBrowser> browser, Chosen chosen, QWidget* parent, int searchLimit, int resolveLimit)
    : QDialog(parent)
    , m_browser(std::move(browser))
    , m_chosen(std::move(chosen))
    , m_messageText(new QLabel(tr("Finding available servers"), this))
    , m_informativeText(new QLabel(tr("We are now attempting to search servers that support Kestrune.") + "\n", this))
    , m_accessory(new QWidget(this))
    , m_accessoryLayout(new QVBoxLayout(m_accessory))
    , m_cancelButton(new QPushButton(tr("Cancel"), this))
{
    krInitBrowserResources();
    setWindowTitle(tr("Find Server"));
    QFont bold = m_messageText->font();
    bold.setBold(true);
    m_messageText->setFont(bold);
    m_informativeText->setWordWrap(true);
    // About 44 average characters wide. fitTexts() works out the height of the wrapped text from
    // this same width.
    m_informativeText->setMinimumWidth(m_informativeText->fontMetrics().averageCharWidth() * 44);
    m_accessory->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    m_accessoryLayout->setContentsMargins(0, 0, 0, 0);
    m_cancelButton->setDefault(true);
    connect(m_cancelButton, &QPushButton::clicked, this, &QDialog::reject);

    auto* icon = new QLabel(this);
    icon->setPixmap(QIcon(QStringLiteral(":/browser/find_server.svg")).pixmap(64, 64));
    icon->setAlignment(Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->addWidget(m_messageText);
    texts->addWidget(m_informativeText);
    texts->addWidget(m_accessory);
    texts->addStretch();
    auto* buttons = new QDialogButtonBox(this);
    buttons->addButton(m_cancelButton, QDialogButtonBox::RejectRole);
    auto* layout = new QGridLayout(this);
    layout->addWidget(icon, 0, 0, Qt::AlignTop);
    layout->addLayout(texts, 0, 1);
    layout->addWidget(buttons, 1, 0, 1, 2);
    layout->setColumnStretch(1, 1);
    layout->setRowStretch(0, 1);
    showSpinner();
    fitTexts();
    adjustSize();

    // The signals are connected before start(), so one raised during that call would not be lost.
    // While the search runs, services only gather in m_found.
    connect(m_browser.get(), &KRServiceBrowser::serviceFound, this, [this](const KRFoundService& service) {
        m_found.push_back(service);
        // A service that turns up after the list was shown joins it.
        if (m_state == Listed)
            findServerCompleted();
    });
    // m_searching keeps a late report from replacing a list already shown, a resolve in progress
    // or an error.
    connect(m_browser.get(), &KRServiceBrowser::searchCompleted, this, [this] {
        if (m_searching)
            findServerCompleted();
    });
    // A failed search is shown like a finished one: services that arrived before the failure are
    // still listed, and with none the dialog says that nothing was found.
    connect(m_browser.get(), &KRServiceBrowser::searchFailed, this, [this] {
        if (m_searching)
            findServerCompleted();
    });
    connect(m_browser.get(), &KRServiceBrowser::resolved, this, &KRServerDiscovery::onResolved);
    connect(m_browser.get(), &KRServiceBrowser::resolveFailed, this, &KRServerDiscovery::onResolveFailed);

    m_searchTimer.setSingleShot(true);
    m_searchTimer.setInterval(searchLimit);
    connect(&m_searchTimer, &QTimer::timeout, this, &KRServerDiscovery::findServerTimeout);
    m_resolveTimer.setSingleShot(true);
    m_resolveTimer.setInterval(resolveLimit);
    // A resolve that takes too long is cancelled and then reported as not found rather than as
    // stopped.
    connect(&m_resolveTimer, &QTimer::timeout, this, [this] {
        m_browser->cancelResolve();
        onResolveFailed(m_resolving, false);
    });

    if (!m_browser->start()) {
        showUnavailable();
        return;
    }
    m_searchTimer.start();
}

KRServerDiscovery::~KRServerDiscovery() = default;

QString KRServerDiscovery::messageText() const
{
    return m_messageText->text();
}

QString KRServerDiscovery::informativeText() const
{
    return m_informativeText->text();
}

std::vector<QPushButton*> KRServerDiscovery::serverButtons() const
{
    std::vector<QPushButton*> buttons;
    // m_list is null while the spinner or a plain message is shown, as clearAccessory() resets it.
    if (m_list == nullptr || m_list->widget() == nullptr)
        return buttons;
    for (QPushButton* button : m_list->widget()->findChildren<QPushButton*>(Qt::FindDirectChildrenOnly))
        buttons.push_back(button);
    return buttons;
}

bool KRServerDiscovery::hasVerticalScroller() const
{
    return m_list != nullptr && m_list->verticalScrollBar()->isVisible();
}

void KRServerDiscovery::fitTexts()
{
    // The list's layout first: what it needs reaches this layout only once it has run.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    QLayout* layout = this->layout();
    layout->activate();
    const int narrowest = layout->totalMinimumSize().width();
    // The height that the wrapped text takes at its minimum width beyond what its size hint asks
    // for: if it needs 60 pixels and the hint says 40, 20 are added. A negative difference counts
    // as 0.
    const int wrapped = m_informativeText->heightForWidth(m_informativeText->minimumWidth())
        - m_informativeText->minimumSizeHint().height();
    setMinimumSize(narrowest, layout->totalMinimumSize().height() + std::max(wrapped, 0));
    resize(size().expandedTo(minimumSize()));
}

void KRServerDiscovery::clearAccessory()
{
    // takeAt() hands over the layout item, which must be deleted here; the widget it refers to is
    // a child of m_accessory and is deleted separately.
    while (QLayoutItem* item = m_accessoryLayout->takeAt(0)) {
        // Hidden at once; deleted later, as this may run inside one of its own signals.
        if (QWidget* widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
    m_list = nullptr;
}

void KRServerDiscovery::showSpinner()
{
    clearAccessory();
    auto* spinner = new KRSpinner(m_accessory);
    m_accessoryLayout->addWidget(spinner, 0, Qt::AlignCenter);
    spinner->startAnimation();
    m_accessory->show();
}

void KRServerDiscovery::showUnavailable()
{
    m_searching = false;
    m_state = Unavailable;
    m_accessory->hide();
    clearAccessory();
    m_messageText->setText(tr("Server discovery is not available"));
    m_informativeText->setText(m_browser->unavailableText());
    fitTexts();
}

void KRServerDiscovery::findServerCompleted()
{
    m_searching = false;
    if (m_found.empty()) {
        m_state = NotFound;
        m_accessory->hide();
        clearAccessory();
        m_messageText->setText(tr("Failed to find any servers"));
        m_informativeText->setText(notFoundText());
        fitTexts();
        fitTexts();
        return;
    }
    m_state = Listed;
    m_messageText->setText(m_found.size() == 1 ? tr("Found 1 server")
                                               : tr("Found %1 servers").arg(static_cast<qulonglong>(m_found.size())));
    m_informativeText->setText(tr("Select the one you wish to connect to."));

    // Read before clearAccessory(), which sets m_list to null. The whole list is rebuilt for each
    // late service, so the scroll position has to be carried over.
    const int previousScroll = m_list != nullptr ? m_list->verticalScrollBar()->value() : 0;
    clearAccessory();
    auto* rows = new QWidget;
    auto* rowLayout = new QVBoxLayout(rows);
    rowLayout->setContentsMargins(0, 0, 0, 0);
    rowLayout->setSpacing(0);
    auto* group = new QButtonGroup(rows);
    int rowHeight = 0;
    for (size_t i = 0; i < m_found.size(); ++i) {
        const KRFoundService& service = m_found[i];
        const QString kind = service.isRsyncDaemon() ? tr("rsync daemon") : tr("SSH");
        auto* button = new QPushButton(QStringLiteral("%1  (%2)").arg(service.name, kind), rows);
        button->setToolTip(
            service.isRsyncDaemon() ? tr("An rsync daemon: the profile switches SSH off") : tr("An SSH server"));
        // Push buttons in a dialog are auto-default, so a focused row would take over Enter; with
        // this off, Cancel stays the default button.
        button->setAutoDefault(false);
        rowLayout->addWidget(button);
        // The button's id is its index in m_found, which serverSelected() relies on. The ids stay
        // right because services are only appended while the list is shown.
        group->addButton(button, static_cast<int>(i));
        // The tallest button sets the height counted for each row: 3 services at 30 pixels ask for
        // 90, while 10 ask for 210, as the minimum height covers seven rows at most.
        rowHeight = std::max(rowHeight, button->sizeHint().height());
    }
    rowLayout->addStretch();
    connect(group, &QButtonGroup::idClicked, this, &KRServerDiscovery::serverSelected);

    m_list = new QScrollArea(m_accessory);
    m_list->setFrameShape(QFrame::NoFrame);
    m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_list->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_list->setWidgetResizable(true);
    m_list->setWidget(rows);
    // Room for the rows up to the scroller's limit; the list grows with the dialog.
    m_list->setMinimumSize(rows->minimumSizeHint().width() + m_list->verticalScrollBar()->sizeHint().width(),
        rowHeight * std::min<int>(static_cast<int>(m_found.size()), rowsWithoutScroller));
    m_list->viewport()->setAutoFillBackground(false);
    rows->setAutoFillBackground(false);
    m_list->verticalScrollBar()->setValue(previousScroll);
    m_accessoryLayout->addWidget(m_list);
    m_list->show();
    m_accessory->show();
    fitTexts();
}

void KRServerDiscovery::findServerTimeout()
{
    // Ends the late additions too: when the list is already shown, only the browser stops and the
    // view stays as it is.
    m_browser->stop();
    if (!m_searching)
        return;
    m_searching = false;
    m_state = TimedOut;
    m_accessory->hide();
    clearAccessory();
    m_messageText->setText(tr("Failed to find any servers"));
    m_informativeText->setText(notFoundText());
    fitTexts();
}

void KRServerDiscovery::serverSelected(int row)
{
    // A click counts only while the list is shown, so a second one cannot start another resolve. A
    // row out of range does nothing.
    if (m_state != Listed || row < 0 || row >= static_cast<int>(m_found.size()))
        return;
    m_state = Resolving;
    // A copy, since m_found can grow and move its elements while the resolve runs.
    m_resolving = m_found[row];
    showSpinner();
    m_cancelButton->setEnabled(false);
    m_browser->resolve(m_resolving);
    m_resolveTimer.start();
}

void KRServerDiscovery::onResolved(const KRFoundService& service, const QString& host, int port)
{
    // An answer that arrives after the timeout is dropped here, because the state is then
    // ResolveFailed.
    if (m_state != Resolving)
        return;
    m_resolveTimer.stop();
    m_state = Resolved;
    m_found.clear();
    // The callback may be empty. It runs before the dialog closes; the 1 passed to done() equals
    // QDialog::Accepted.
    if (m_chosen)
        m_chosen(host, port, service.isRsyncDaemon());
    done(1);
}

void KRServerDiscovery::onResolveFailed(const KRFoundService& service, bool stopped)
{
    if (m_state != Resolving)
        return;
    m_resolveTimer.stop();
    m_state = ResolveFailed;
    clearAccessory();
    m_accessory->hide();
    // Nothing leads back to the list after a failure, so the user needs Cancel again to close the
    // dialog.
    m_cancelButton->setEnabled(true);
    m_messageText->setText(tr("Server Error"));
    m_informativeText->setText(stopped
            ? tr("Service resolution for '%1' was stopped!").arg(service.name)
            : tr("Could not find the information about the server '%1'.  Please verify that its power is on.")
                  .arg(service.name));
    fitTexts();
}
