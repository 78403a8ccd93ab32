/*
 * Shows a dialog in which the user picks a folder on the server. The constructor lays out a
 * waiting page and starts the connection, whose first result leads either to an error page or to a
 * tree built from the first listing. From then on the tree model asks for a folder's contents
 * through list(), and the answer goes back into the model. Selection changes update the location
 * line and the Choose button, and closing through done() releases the connection before the result
 * is reported.
 */
#include "ui/browser/remote_browser.h"

#include "profiles/profile.h"
#include "profiles/settings_store.h"
#include "ui/browser/remote_tree_model.h"
#include "ui/browser/spinner.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTreeView>
#include <QVBoxLayout>

namespace {

QFont smallFont(bool bold)
{
    QFont font;
    font.setPointSizeF(font.pointSizeF() * 0.85);
    font.setBold(bold);
    return font;
}

QLabel* makeTextLine(QWidget* parent, bool bold)
{
    auto* label = new QLabel(parent);
    label->setFont(smallFont(bold));
    label->setWordWrap(true);
    // Selectable, so that an error message can be copied; plain text, so that nothing in a
    // server's message is read as markup.
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setTextFormat(Qt::PlainText);
    return label;
}

// A one-line label that elides its text in the middle to the width it has, showing the whole text
// as its tool tip.
class ElidedLabel : public QLabel {
public:
    using QLabel::QLabel;

    // The size hint depends on the full text, so the layout is told of the change. Eliding at once
    // covers the case where the width stays the same and no resize event follows.
    void setFullText(const QString& text)
    {
        m_fullText = text;
        setToolTip(text);
        updateGeometry();
        elide();
    }
    const QString& fullText() const { return m_fullText; }
    // Replaces the label's own minimum width, which would follow the text and keep the dialog from
    // becoming narrower than a long path.
    QSize minimumSizeHint() const override
    {
        return { fontMetrics().horizontalAdvance(QStringLiteral("/…/")) * 4, QLabel::minimumSizeHint().height() };
    }
    // Measured on the full text, not the shortened one on display; otherwise a label once elided
    // would ask only for its shortened width and not grow back.
    QSize sizeHint() const override
    {
        return { fontMetrics().horizontalAdvance(m_fullText) + 2 * margin(), QLabel::sizeHint().height() };
    }

protected:
    void resizeEvent(QResizeEvent* event) override
    {
        QLabel::resizeEvent(event);
        elide();
    }

private:
    void elide() { setText(fontMetrics().elidedText(m_fullText, Qt::ElideMiddle, contentsRect().width())); }

    QString m_fullText;
};

} // namespace

// Returns at once, as open() does not wait for the user. The dialog deletes itself after closing,
// so the returned pointer must not be used beyond that. `chosen` runs only for a non-zero result,
// which dirSelected() gives; Cancel gives 0.
KRRemoteBrowser* KRRemoteBrowser::run(QWidget* parent, const KRProfile& profile, std::function<void(QString)> chosen)
{
    auto* browser = new KRRemoteBrowser(connectionInfo(profile), parent);
    browser->setAttribute(Qt::WA_DeleteOnClose);
    browser->setWindowModality(Qt::WindowModal);
    connect(browser, &QDialog::finished, browser, [browser, chosen = std::move(chosen)](int result) {
        if (result != 0 && chosen)
            chosen(browser->d_selectedDir());
    });
    browser->open();
    return browser;
}

KRBrowserConnectionInfo KRRemoteBrowser::connectionInfo(const KRProfile& profile)
{
    KRBrowserConnectionInfo info;
    info.server = profile.d_server();
    info.port = profile.d_port();
    info.username = profile.d_username();
    info.password = profile.d_password();
    info.usingSSH = profile.d_usingSSH();
    if (profile.d_usingSSH() && profile.d_privateKey())
        info.privateKey = profile.getPrivateKey();
    info.top = topFolder(profile.d_server(), profile.d_remoteDir());
    return info;
}

// Picks the tree's starting folder; the first matching rule wins, so the server settings go before
// the profile's own folder.
QString KRRemoteBrowser::topFolder(const QString& server, const QString& remoteDir)
{
    KRSettingsStore settings;
    const QString rootServer = settings.string(QLatin1String(rootServerKey)).value_or(QString());
    const QString hostedDomain = settings.string(QLatin1String(hostedDomainKey)).value_or(QString());
    if (!rootServer.isEmpty() && server == rootServer)
        return QStringLiteral("/");
    // The empty check matters: every string ends with an empty one, so an unset domain would match
    // all servers. With the domain "example.com", the server "joe.example.com" puts its first
    // label, "joe", into the path.
    if (!hostedDomain.isEmpty() && server.endsWith(hostedDomain))
        return QStringLiteral("/strongspace/%1/").arg(server.section(QLatin1Char('.'), 0, 0));
    // An absolute folder in the profile may lie outside the login folder, so browsing starts at
    // the root to keep it reachable.
    if (remoteDir.startsWith(QLatin1Char('/')))
        return QStringLiteral("/");
    return QString();
}

KRRemoteBrowser::KRRemoteBrowser(const KRBrowserConnectionInfo& info, QWidget* parent)
    : QDialog(parent)
    , m_info(info)
    , m_messageText(makeTextLine(this, true))
    , m_informativeText(makeTextLine(this, false))
    , m_busyIndicator(new KRSpinner(this))
    , m_location(new ElidedLabel(this))
    , m_buttons(new QDialogButtonBox(QDialogButtonBox::Cancel, this))
{
    setWindowTitle(tr("Remote Folder"));

    m_messageText->setText(tr("Connecting to %1").arg(info.server));
    m_informativeText->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    m_informativeText->hide();
    m_location->setTextFormat(Qt::PlainText);
    m_location->setAccessibleName(tr("Remote folder"));
    m_location->hide();
    QPushButton* choose = m_buttons->addButton(tr("Choose"), QDialogButtonBox::AcceptRole);
    choose->setDefault(true);
    choose->setEnabled(false);
    // An auto-default button becomes the default while it has the focus, and Enter would then
    // cancel.
    cancelButton()->setAutoDefault(false);
    connect(choose, &QPushButton::clicked, this, &KRRemoteBrowser::dirSelected);
    connect(m_buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_messageText);
    layout->addWidget(m_location);
    layout->addWidget(m_informativeText, 1);
    layout->addWidget(m_busyIndicator, 1, Qt::AlignCenter);
    layout->addWidget(m_buttons);
    m_busyIndicator->startAnimation();
    resize(sizeHint().expandedTo(QSize(500, 400)));

    // Started last, when the widgets its callback changes are in place. The callback holds a
    // guarded pointer, which turns null when the dialog is destroyed.
    QPointer<KRRemoteBrowser> self(this);
    m_connection = std::make_unique<KRBrowserConnection>(info, [self](KRListing listing) {
        if (self == nullptr)
            return;
        if (listing.error)
            self->connectFailed(*listing.error);
        else
            self->connectCompleted(std::move(listing));
    });
}

KRRemoteBrowser::~KRRemoteBrowser() = default;

QPushButton* KRRemoteBrowser::cancelButton() const
{
    return m_buttons->button(QDialogButtonBox::Cancel);
}

// Finds the button by its role. Callers use the result unchecked, relying on the constructor
// having added one button with AcceptRole.
QPushButton* KRRemoteBrowser::chooseButton() const
{
    const QList<QAbstractButton*> accepting = m_buttons->buttons();
    for (QAbstractButton* button : accepting) {
        if (m_buttons->buttonRole(button) == QDialogButtonBox::AcceptRole)
            return static_cast<QPushButton*>(button);
    }
    return nullptr;
}

// isHidden() reports an explicit hide(), so this also works while the dialog itself is not on
// screen. The full text is returned, since text() may hold the elided form.
QString KRRemoteBrowser::shownLocation() const
{
    return m_location->isHidden() ? QString() : static_cast<ElidedLabel*>(m_location)->fullText();
}

// Formats a path for display only. Over SSH, user "joe" on "host" with "/home/joe/" gives
// "joe@host:/home/joe", and an empty path gives "joe@host:~". The size check keeps a lone "/"
// intact.
QString KRRemoteBrowser::location(const KRBrowserConnectionInfo& info, const QString& path)
{
    QString shown = path;
    if (shown.size() > 1 && shown.endsWith(QLatin1Char('/')))
        shown.chop(1);
    // Brackets keep the colons of an IPv6 address such as "::1" apart from the one before the path
    // or port.
    const QString host = info.server.contains(QLatin1Char(':')) ? '[' + info.server + ']' : info.server;
    if (info.usingSSH) {
        const QString account = info.username.isEmpty() ? host : info.username + '@' + host;
        return account + ':' + (shown.isEmpty() ? QStringLiteral("~") : shown);
    }
    const QString port = info.port == 873 || info.port == 0 ? QString() : ':' + QString::number(info.port);
    return QStringLiteral("rsync://%1%2/%3").arg(host, port, shown);
}

QString KRRemoteBrowser::messageText() const
{
    return m_messageText->text();
}

QString KRRemoteBrowser::informativeText() const
{
    return m_informativeText->isHidden() ? QString() : m_informativeText->text();
}

void KRRemoteBrowser::connectCompleted(KRListing listing)
{
    m_state = Browsing;
    // An anonymous daemon log-in has no user name to show before the "@".
    const QString account = m_info.username.isEmpty() ? m_info.server : m_info.username + '@' + m_info.server;
    m_messageText->setText(tr("Connected to %1.  Select a directory to sync with:").arg(account));
    m_busyIndicator->stopAnimation();
    m_busyIndicator->hide();
    m_informativeText->hide();

    // The root has no name, so its path is exactly the top folder. Against a daemon it has no
    // module either, which makes append() give each top row its own name as module.
    auto root = std::make_unique<KRListEntry>(QString(), m_info.top, true, 0, 0,
        m_info.usingSSH ? std::optional<QString>(QStringLiteral("SSH")) : std::nullopt);
    // Marks the root as listed even if the listing is empty or every name is filtered out.
    root->beginListing();
    for (const KRListedItem& item : listing.items)
        root->append(item);
    m_model = new KRRemoteTreeModel(std::move(root), this);
    connect(m_model, &KRRemoteTreeModel::listingWanted, this, &KRRemoteBrowser::list);
    createListView();
    emit connectFinished();
}

// Needs m_model. The selection model exists only once setModel() has run, so its signal is
// connected after that.
void KRRemoteBrowser::createListView()
{
    m_listView = new QTreeView(this);
    m_listView->setModel(m_model);
    m_listView->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_listView->setSelectionMode(QAbstractItemView::SingleSelection);
    m_listView->setUniformRowHeights(true);
    m_listView->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_listView->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    QHeaderView* header = m_listView->header();
    header->setStretchLastSection(false);
    header->setSectionResizeMode(KRRemoteTreeModel::PathColumn, QHeaderView::Stretch);
    // Size and time as wide as their texts in the font in use; the name takes the rest.
    header->setSectionResizeMode(KRRemoteTreeModel::SizeColumn, QHeaderView::ResizeToContents);
    header->setSectionResizeMode(KRRemoteTreeModel::TimeColumn, QHeaderView::ResizeToContents);
    header->setMinimumSectionSize(60);
    header->setDefaultAlignment(Qt::AlignCenter);
    connect(m_listView, &QTreeView::doubleClicked, this, [this](const QModelIndex&) { dirSelected(); });
    connect(
        m_listView->selectionModel(), &QItemSelectionModel::selectionChanged, this, &KRRemoteBrowser::selectionChanged);
    auto* layout = static_cast<QVBoxLayout*>(this->layout());
    // Index 2 puts the tree right below the message and location lines.
    layout->insertWidget(2, m_listView, 1);
    m_listView->show();
    m_listView->setFocus();
    m_location->show();
    // No signal has fired yet, so this call fills in the location line and sets the Choose
    // button's first state.
    selectionChanged();
}

// With a file or nothing selected, the location falls back to the top folder and Choose is
// disabled.
void KRRemoteBrowser::selectionChanged()
{
    const QModelIndexList selected = m_listView->selectionModel()->selectedRows();
    const KRListEntry* entry = selected.isEmpty() ? nullptr : m_model->entry(selected.first());
    const bool folder = entry != nullptr && entry->d_isDir();
    static_cast<ElidedLabel*>(m_location)->setFullText(location(m_info, folder ? entry->d_path() : m_info.top));
    chooseButton()->setEnabled(folder);
}

void KRRemoteBrowser::connectFailed(const QString& message)
{
    m_state = Failed;
    m_messageText->setText(tr("Connection error"));
    m_informativeText->setText(message);
    m_informativeText->show();
    m_busyIndicator->stopAnimation();
    m_busyIndicator->hide();
    // From here on list() returns early, as it checks for a null connection.
    m_connection.reset();
    // Nothing to choose from: Cancel is all that is left, and Enter presses it.
    chooseButton()->hide();
    chooseButton()->setDefault(false);
    cancelButton()->setDefault(true);
    emit connectFinished();
}

// The callback keeps `entry` as a plain pointer, so its row must stay in the model's tree until
// the listing has come back.
void KRRemoteBrowser::list(KRListEntry* entry)
{
    if (!m_connection)
        return;
    QPointer<KRRemoteBrowser> self(this);
    m_connection->list(entry->d_path(), entry->d_module(), [self, entry](KRListing listing) {
        if (self == nullptr || self->m_model == nullptr)
            return;
        // Added even when the listing failed, because the items received before the failure are
        // delivered along with the error.
        self->m_model->addListing(entry, listing.items);
        if (listing.error)
            self->m_messageText->setText(*listing.error);
        emit self->listingFinished();
    });
}

// Serves both the Choose button and a double click. It goes by the selection, and a selected file
// leaves the dialog open.
void KRRemoteBrowser::dirSelected()
{
    if (m_listView == nullptr)
        return;
    const QModelIndexList selected = m_listView->selectionModel()->selectedRows();
    if (selected.isEmpty())
        return;
    const KRListEntry* entry = m_model->entry(selected.first());
    if (!entry->d_isDir())
        return;
    // Stored before done(), since the handler in run() reads it when `finished` is emitted. The
    // path loses its closing slash: "photos/2014/" becomes "photos/2014".
    m_selectedDir = entry->d_path();
    if (m_selectedDir.endsWith(QLatin1Char('/')))
        m_selectedDir.chop(1);
    done(1);
}

// Cancel, Escape and a choice all end here, so each of them releases the connection.
void KRRemoteBrowser::done(int result)
{
    // Let the connection go: its thread stops listing, drops the transport and ends by itself.
    m_connection.reset();
    QDialog::done(result);
}
