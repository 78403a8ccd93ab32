// The process-wide log store behind the log page: the records of the engine and the application,
// oldest first, at most 10000 of them, served to a QTableView as a two-column table model.
//
// Threads: everything but KRLogKeeper::addLog runs on the main thread. addLog may be called from
// any thread (it is what the log bridge calls on the logging thread); it builds the record there
// and posts it to the store on the main thread without waiting, so the list itself needs no lock.
#pragma once

#include <QAbstractTableModel>
#include <QDateTime>
#include <QString>
#include <vector>

// One log record, immutable once made.
class KRLog {
public:
    // Stamps the record with the current local time. `category` is the engine's ("RSYNC_UPLOAD"),
    // empty for a record without one.
    KRLog(QString message, int level, QString category = QString());

    const QDateTime& d_time() const { return m_time; }
    const QString& d_message() const { return m_message; }
    int d_level() const { return m_level; }
    const QString& d_category() const { return m_category; }

private:
    QDateTime m_time;
    QString m_message;
    int m_level;
    QString m_category;
};

class KRLogKeeper : public QAbstractTableModel {
    Q_OBJECT

public:
    enum Column { TimeColumn = 0, MessageColumn = 1, ColumnCount = 2 };

    static constexpr int maxRecords = 10000;
    // Dropped at once when an append goes past maxRecords.
    static constexpr int dropCount = 1000;

    // The shared store, created on first call; never destroyed, so queued records and views can
    // rely on it for the rest of the process. Main thread only.
    static KRLogKeeper& instance();

    // Any thread; never throws. Decodes `message` as UTF-8 (null counts as empty), stamps the
    // record now and queues add() on the main thread. Records made
    // before instance() was first called are dropped: addLog only posts to a store that has been
    // published, and never creates one itself (that would put the model on the wrong thread).
    static void addLog(const char* category, int level, const char* message) noexcept;

    // Appends one record. Below the limit the view is told of one inserted row; the append that
    // would make 10001 records drops the oldest 1000 and resets the model instead.
    void add(KRLog record);

    const std::vector<KRLog>& d_logs() const { return m_logs; }

    // One line "HH:mm:ss    message\n" per record, oldest first; empty for an empty store.
    QString clipboardText() const;
    // The records of `rows` (in the order given; rows out of range are skipped), one line each:
    // "HH:mm:ss LEVEL CATEGORY message\n" (no category: "HH:mm:ss LEVEL message\n"). What Ctrl+C
    // on the log page copies.
    QString rowsText(const std::vector<int>& rows) const;
    // Replaces the clipboard's contents with clipboardText(). Does nothing without a
    // QGuiApplication (there is no clipboard then).
    void copyToClipboard() const;
    void clear();
    // Sets the engine's log threshold: DEBUG when on, INFO when off. Records already kept stay.
    void enableDebugLevel(bool enabled);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    // Display: "HH:mm:ss" local time in the Time column, the message in the other. Foreground:
    // grey for DEBUG, red for ERROR and above, nothing for the levels between.
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

private:
    KRLogKeeper() = default;

    std::vector<KRLog> m_logs;
};
