/*
 * Keeps log records in a vector and presents them as a table model. addLog builds a record on the
 * logging thread and queues it to the store's thread, where add appends it and informs the views;
 * reading, copying and clearing work on the vector there. The logging threads share only the
 * pointer that instance publishes, so instance has to run before the first record that should be
 * kept.
 */
#include "ui/log_keeper.h"

#include "rsync/log.h"

#include <QBrush>
#include <QClipboard>
#include <QGuiApplication>
#include <atomic>

namespace {

const QString timeFormat = QStringLiteral("HH:mm:ss");

// Set once, by instance(), after the store is fully built. addLog reads it from any thread: a
// null value means the store does not exist yet and the record is dropped. The store is never
// destroyed, so a non-null value stays valid.
std::atomic<KRLogKeeper*> publishedStore { nullptr };

QString formatTime(const KRLog& record)
{
    return record.d_time().toLocalTime().toString(timeFormat);
}

} // namespace

KRLog::KRLog(QString message, int level, QString category)
    : m_time(QDateTime::currentDateTime())
    , m_message(std::move(message))
    , m_level(level)
    , m_category(std::move(category))
{
}

KRLogKeeper& KRLogKeeper::instance()
{
    static KRLogKeeper* const store = [] {
        auto* created = new KRLogKeeper;
        // The release store pairs with the acquire load in addLog: a thread that sees the pointer
        // also sees the fully constructed store behind it.
        publishedStore.store(created, std::memory_order_release);
        return created;
    }();
    return *store;
}

void KRLogKeeper::addLog(const char* category, int level, const char* message) noexcept
{
    KRLogKeeper* store = publishedStore.load(std::memory_order_acquire);
    if (store == nullptr)
        return;
    try {
        KRLog record(QString::fromUtf8(message ? message : ""), level, QString::fromLatin1(category ? category : ""));
        // Always queued, also on the main thread: the caller may be inside the model's own work
        // (a view asking for data) or about to throw, and add() must not run in the middle.
        QMetaObject::invokeMethod(
            store, [store, record = std::move(record)]() mutable { store->add(std::move(record)); },
            Qt::QueuedConnection);
    } catch (...) {
        // Out of memory: losing one record is better than failing the caller's operation.
    }
}

void KRLogKeeper::add(KRLog record)
{
    const int count = static_cast<int>(m_logs.size());
    if (count < maxRecords) {
        // The new row's index is the old size, as both first and last row of the insertion. The
        // call has to come before the vector changes, and endInsertRows after it.
        beginInsertRows(QModelIndex(), count, count);
        m_logs.push_back(std::move(record));
        endInsertRows();
        return;
    }
    // With 10000 records held, the append makes 10001 and the erase leaves 9001. The next 999
    // appends are then plain insertions, so a full log resets its views once per 1000 records and
    // not on each one.
    beginResetModel();
    m_logs.push_back(std::move(record));
    m_logs.erase(m_logs.begin(), m_logs.begin() + dropCount);
    endResetModel();
}

QString KRLogKeeper::clipboardText() const
{
    QString text;
    for (const KRLog& record : m_logs)
        text += QStringLiteral("%1    %2\n").arg(formatTime(record), record.d_message());
    return text;
}

QString KRLogKeeper::rowsText(const std::vector<int>& rows) const
{
    QString text;
    for (int row : rows) {
        // A row number is only a position: after a trim or a clear it may lie past the end, or
        // name a different record than before.
        if (row < 0 || row >= static_cast<int>(m_logs.size()))
            continue;
        const KRLog& record = m_logs[static_cast<size_t>(row)];
        text += formatTime(record) + QLatin1Char(' ') + QLatin1String(rsync::logLevelName(record.d_level()));
        if (!record.d_category().isEmpty())
            text += QLatin1Char(' ') + record.d_category();
        text += QLatin1Char(' ') + record.d_message() + QLatin1Char('\n');
    }
    return text;
}

void KRLogKeeper::copyToClipboard() const
{
    // The cast gives null both when there is no application object and when it is a plain
    // QCoreApplication.
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr)
        return;
    QGuiApplication::clipboard()->setText(clipboardText());
}

void KRLogKeeper::clear()
{
    // Records that addLog has queued but add has not yet received are unaffected and appear after
    // the clear.
    beginResetModel();
    m_logs.clear();
    endResetModel();
}

void KRLogKeeper::enableDebugLevel(bool enabled)
{
    rsync::setLogLevel(enabled ? rsync::LOG_DEBUG : rsync::LOG_INFO);
}

int KRLogKeeper::rowCount(const QModelIndex& parent) const
{
    // A valid parent is a record, and records have no child rows; the view's top level is the
    // invalid index.
    return parent.isValid() ? 0 : static_cast<int>(m_logs.size());
}

int KRLogKeeper::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant KRLogKeeper::data(const QModelIndex& index, int role) const
{
    // Rejects an invalid index, one from another model and one whose row or column is out of
    // range, so the vector access below needs no bounds check of its own.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const KRLog& record = m_logs[static_cast<size_t>(index.row())];
    switch (role) {
    case Qt::DisplayRole:
        return index.column() == TimeColumn ? formatTime(record) : record.d_message();
    case Qt::ForegroundRole:
        if (record.d_level() == rsync::LOG_DEBUG)
            return QBrush(Qt::gray);
        if (record.d_level() >= rsync::LOG_ERROR)
            return QBrush(Qt::red);
        return {};
    case Qt::TextAlignmentRole:
        if (index.column() == TimeColumn)
            return QVariant::fromValue(Qt::Alignment(Qt::AlignCenter));
        return QVariant::fromValue(Qt::Alignment(Qt::AlignLeft | Qt::AlignVCenter));
    default:
        return {};
    }
}

QVariant KRLogKeeper::headerData(int section, Qt::Orientation orientation, int role) const
{
    // The base class labels the rows with their numbers, counted from 1.
    if (orientation != Qt::Horizontal)
        return QAbstractTableModel::headerData(section, orientation, role);
    if (role == Qt::TextAlignmentRole)
        return QVariant::fromValue(Qt::Alignment(Qt::AlignCenter));
    if (role != Qt::DisplayRole)
        return {};
    switch (section) {
    case TimeColumn:
        return QStringLiteral("Time");
    case MessageColumn:
        return QStringLiteral("Message");
    default:
        return {};
    }
}

Qt::ItemFlags KRLogKeeper::flags(const QModelIndex& index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren;
}
