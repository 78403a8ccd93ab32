// The "Queue" page: the sync manager's queue as a table (sync/queue_model.h) — the running task,
// the tasks waiting behind it, then the retries waiting for their time — or, while nothing is
// queued, a centred text that says so. A waiting retry's context menu offers Cancel, which asks
// for the same as Stop on the retry's profile page.
#pragma once

#include <QWidget>
#include <functional>

class KRProfile;
class QAbstractItemModel;
class QLabel;
class QMenu;
class QStackedLayout;
class QTableView;

class KRQueuePage : public QWidget {
    Q_OBJECT
public:
    // `queue` must outlive the page; `cancel` gets the profile whose waiting retry the user cancels.
    KRQueuePage(QAbstractItemModel* queue, std::function<void(KRProfile*)> cancel, QWidget* parent = nullptr);

    QTableView* table() const { return m_table; }
    QLabel* placeholder() const { return m_placeholder; }
    // The table is shown (rather than the text for an empty queue).
    bool showsTable() const;
    // The context menu of the row, or none for a row that offers nothing. The caller owns it.
    QMenu* createMenu(int row);

private:
    void showTableOrPlaceholder();

    QAbstractItemModel* m_queue;
    std::function<void(KRProfile*)> m_cancel;
    QStackedLayout* m_stack;
    QTableView* m_table;
    QLabel* m_placeholder;
};
