#include "ui/log_page.h"

#include "ui/log_keeper.h"
#include "ui/page_table.h"

#include <QAction>
#include <QCheckBox>
#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QHelpEvent>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QMenu>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>
#include <QTableView>
#include <QToolTip>
#include <QVBoxLayout>
#include <algorithm>

namespace {

// The log table: Ctrl+C copies the selected records whole (the view on its own would copy one
// cell), Home and End go to the ends of the log, and a message the column cuts short shows its
// whole text as tool tip.
class LogTable : public QTableView {
public:
    LogTable(KRLogPage* page)
        : QTableView(page)
        , page(page)
    {
    }

protected:
    void keyPressEvent(QKeyEvent* event) override
    {
        if (event->matches(QKeySequence::Copy)) {
            page->copySelection();
            event->accept();
            return;
        }
        QTableView::keyPressEvent(event);
    }

    // Home and End go to the first and the last record, with Ctrl or without (a table would
    // otherwise move to the first or last column of the row).
    QModelIndex moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) override
    {
        const int rows = model() ? model()->rowCount() : 0;
        if ((action == MoveHome || action == MoveEnd) && rows > 0) {
            const int column = currentIndex().isValid() ? currentIndex().column() : KRLogKeeper::MessageColumn;
            return model()->index(action == MoveHome ? 0 : rows - 1, column);
        }
        return QTableView::moveCursor(action, modifiers);
    }

    bool viewportEvent(QEvent* event) override
    {
        if (event->type() != QEvent::ToolTip)
            return QTableView::viewportEvent(event);
        const auto* help = static_cast<QHelpEvent*>(event);
        const QModelIndex index = indexAt(help->pos());
        const QString text = index.isValid() ? index.data().toString() : QString();
        const QRect cell = visualRect(index);
        // The style's text margins on both sides, as the delegate draws it.
        const int room = cell.width() - 2 * (style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, this) + 1);
        if (text.isEmpty() || fontMetrics().horizontalAdvance(text) <= room) {
            QToolTip::hideText();
            event->ignore();
            return true;
        }
        // Rich text, so that a long message wraps at a readable width.
        QToolTip::showText(help->globalPos(), QStringLiteral("<p>%1</p>").arg(text.toHtmlEscaped()), viewport(), cell);
        return true;
    }

private:
    KRLogPage* page;
};

} // namespace

KRLogPage::KRLogPage(KRLogKeeper& store, QWidget* parent)
    : QWidget(parent)
    , m_store(store)
{
    setObjectName(QStringLiteral("Log"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_table = new LogTable(this);
    m_table->setObjectName(QStringLiteral("LogTable"));
    m_table->setAccessibleName(tr("Log"));
    KRPageTable::setUp(m_table, &store);
    m_table->setTextElideMode(Qt::ElideRight);
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_table->setFocusPolicy(Qt::StrongFocus);
    m_table->horizontalHeader()->setSectionResizeMode(KRLogKeeper::TimeColumn, QHeaderView::Fixed);
    m_table->setColumnWidth(KRLogKeeper::TimeColumn, 80);
    setFocusProxy(m_table);
    layout->addWidget(m_table, 1);

    // Following: new rows grow the range; while the view was at the end it moves to the new end.
    // The user's own scrolling decides whether it follows.
    QScrollBar* bar = m_table->verticalScrollBar();
    connect(bar, &QScrollBar::rangeChanged, this, [this, bar](int, int maximum) {
        if (m_following)
            bar->setValue(maximum);
    });
    connect(bar, &QScrollBar::valueChanged, this, [this, bar](int value) { m_following = value >= bar->maximum(); });

    auto* copyAction = new QAction(tr("Copy"), m_table);
    copyAction->setShortcut(QKeySequence::Copy);
    copyAction->setShortcutContext(Qt::WidgetShortcut);
    connect(copyAction, &QAction::triggered, this, &KRLogPage::copySelection);
    m_table->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(m_table, &QWidget::customContextMenuRequested, this, [this, copyAction](const QPoint& at) {
        copyAction->setEnabled(!selectedRows().empty());
        auto* menu = new QMenu(m_table);
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->addAction(copyAction);
        menu->popup(m_table->viewport()->mapToGlobal(at));
    });

    auto* controls = new QHBoxLayout;
    controls->setContentsMargins(12, 6, 12, 6);
    auto* copy = new QPushButton(tr("Copy to clipboard"), this);
    copy->setToolTip(tr("Copies every record of the log"));
    auto* clear = new QPushButton(tr("Clear"), this);
    m_verbose = new QCheckBox(tr("Verbose logging"), this);
    for (QPushButton* button : { copy, clear })
        button->setAutoDefault(false);
    controls->addWidget(copy);
    controls->addWidget(clear);
    controls->addStretch(1);
    controls->addWidget(m_verbose);
    layout->addLayout(controls);

    connect(copy, &QPushButton::clicked, this, [this] { m_store.copyToClipboard(); });
    connect(clear, &QPushButton::clicked, this, [this] { m_store.clear(); });
    connect(m_verbose, &QCheckBox::toggled, this, [this](bool on) { m_store.enableDebugLevel(on); });
}

KRLogPage::~KRLogPage()
{
    // QWidget's destructor hides the table before it deletes it, and the scroll bar then signals
    // a new range to a page that is no longer a KRLogPage.
    m_table->verticalScrollBar()->disconnect(this);
}

std::vector<int> KRLogPage::selectedRows() const
{
    std::vector<int> rows;
    for (const QModelIndex& index : m_table->selectionModel()->selectedRows())
        rows.push_back(index.row());
    std::sort(rows.begin(), rows.end());
    return rows;
}

void KRLogPage::copySelection() const
{
    const std::vector<int> rows = selectedRows();
    if (rows.empty())
        return;
    QGuiApplication::clipboard()->setText(m_store.rowsText(rows));
}

void KRLogPage::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // The keys (Home, End, PgUp, PgDn, Ctrl+C) work as soon as the page is shown.
    m_table->setFocus();
}
