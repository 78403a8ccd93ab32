/*
 * Shows the queue model in a table, or a text in its place when the model has no rows, and offers
 * to cancel a waiting retry. Row changes in the model drive showTableOrPlaceholder, which flips
 * the stacked layout between the two. A context menu request goes from the table to the page's
 * createMenu, which decides by the row's roles whether there is a menu. Choosing Cancel looks the
 * retry up again in the model and then calls the function given to the constructor; the page does
 * not change the queue itself.
 */
#include "ui/queue_page.h"

#include "sync/queue_model.h"
#include "ui/page_table.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QStackedLayout>
#include <QTableView>

namespace {

// The queue's table: the context menu of the row under the mouse, or of the current row for the
// menu key.
class QueueTable : public QTableView {
public:
    explicit QueueTable(KRQueuePage* page)
        : QTableView(page)
        , page(page)
    {
    }

protected:
    void contextMenuEvent(QContextMenuEvent* event) override
    {
        // The menu key has no useful mouse position, so it takes the current row. A click below
        // the last row gives an invalid index and no menu.
        const QModelIndex index
            = event->reason() == QContextMenuEvent::Keyboard ? currentIndex() : indexAt(event->pos());
        QMenu* menu = index.isValid() ? page->createMenu(index.row()) : nullptr;
        if (menu == nullptr)
            return;
        // popup returns at once, so the menu has to live on the heap and delete itself; otherwise
        // each one would stay with its parent table until that is destroyed.
        menu->setAttribute(Qt::WA_DeleteOnClose);
        const QPoint at = event->reason() == QContextMenuEvent::Keyboard
            ? viewport()->mapToGlobal(visualRect(index).center())
            : event->globalPos();
        menu->popup(at);
    }

private:
    // Also the table's parent, so it is there for as long as events can arrive.
    KRQueuePage* page;
};

} // namespace

KRQueuePage::KRQueuePage(QAbstractItemModel* queue, std::function<void(KRProfile*)> cancel, QWidget* parent)
    : QWidget(parent)
    , m_queue(queue)
    , m_cancel(std::move(cancel))
{
    setObjectName(QStringLiteral("Queue"));
    m_stack = new QStackedLayout(this);
    m_stack->setContentsMargins(0, 0, 0, 0);

    m_table = new QueueTable(this);
    m_table->setObjectName(QStringLiteral("QueueTable"));
    m_table->setAccessibleName(tr("Queue"));
    // Comes first, so the selection and focus settings below are the ones that hold. The Operation
    // section must also exist before its resize mode can be set.
    KRPageTable::setUp(m_table, queue);
    // A row can be chosen with the keyboard too, so that the menu key opens its menu.
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setSelectionMode(QAbstractItemView::SingleSelection);
    m_table->setFocusPolicy(Qt::StrongFocus);
    m_table->horizontalHeader()->setSectionResizeMode(KRQueueModel::Operation, QHeaderView::Fixed);
    m_table->setColumnWidth(KRQueueModel::Operation, 140);
    m_stack->addWidget(m_table);

    m_placeholder = new QLabel(this);
    m_placeholder->setObjectName(QStringLiteral("QueuePlaceholder"));
    m_placeholder->setAlignment(Qt::AlignCenter);
    m_placeholder->setWordWrap(true);
    m_placeholder->setMargin(24);
    m_placeholder->setTextFormat(Qt::RichText);
    m_placeholder->setText(tr("<p style=\"font-size:large\">Nothing is queued</p>"
                              "<p>Uploads and downloads wait here while another one runs, and a connection "
                              "that failed waits here for its retry.</p>"));
    m_placeholder->setForegroundRole(QPalette::PlaceholderText);
    m_stack->addWidget(m_placeholder);

    connect(queue, &QAbstractItemModel::modelReset, this, &KRQueuePage::showTableOrPlaceholder);
    connect(queue, &QAbstractItemModel::rowsInserted, this, &KRQueuePage::showTableOrPlaceholder);
    connect(queue, &QAbstractItemModel::rowsRemoved, this, &KRQueuePage::showTableOrPlaceholder);
    // The queue may already hold rows, for which no signal will come.
    showTableOrPlaceholder();
}

bool KRQueuePage::showsTable() const
{
    return m_stack->currentWidget() == m_table;
}

void KRQueuePage::showTableOrPlaceholder()
{
    // The cast gives both branches one type, as QTableView* and QLabel* do not convert to each
    // other.
    m_stack->setCurrentWidget(m_queue->rowCount() > 0 ? static_cast<QWidget*>(m_table) : m_placeholder);
}

QMenu* KRQueuePage::createMenu(int row)
{
    const QModelIndex index = m_queue->index(row, KRQueueModel::Operation);
    if (!index.isValid() || !index.data(KRQueueModel::IsRetryRole).toBool())
        return nullptr;
    auto* menu = new QMenu(m_table);
    QAction* cancel = menu->addAction(tr("Cancel"));
    cancel->setToolTip(tr("Do not try again; the profile stops as with Stop on its page"));
    // The queue may change while the menu is open: only a retry of the profile that still waits
    // is cancelled (the profile is compared, not used, until then).
    const quintptr profile = index.data(KRQueueModel::ProfileRole).value<quintptr>();
    // Keeps the profile's address rather than the row, because rows shift: a retry opened at row 3
    // may be at row 1 when Cancel is chosen. If it has left the queue, nothing happens.
    connect(cancel, &QAction::triggered, this, [this, profile] {
        for (int i = 0; i < m_queue->rowCount(); ++i) {
            const QModelIndex candidate = m_queue->index(i, KRQueueModel::Operation);
            if (candidate.data(KRQueueModel::IsRetryRole).toBool()
                && candidate.data(KRQueueModel::ProfileRole).value<quintptr>() == profile) {
                // Calling an empty std::function would throw.
                if (m_cancel)
                    m_cancel(reinterpret_cast<KRProfile*>(profile));
                // Stops at the first match, since the callback may change the rows this loop walks
                // over.
                return;
            }
        }
    });
    return menu;
}
