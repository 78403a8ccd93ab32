// The log store and the bridge from the engine's log outport: the record limit and the model
// signals a view relies on, delivery from engine threads to the main thread, the exceptions the
// bridge throws, colours, verbose logging and the clipboard texts.
#include "rsync/log.h"
#include "ui/log_bridge.h"
#include "ui/log_keeper.h"

#include <QBrush>
#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QRegularExpression>
#include <QThread>
#include <QTime>
#include <atomic>
#include <gtest/gtest.h>
#include <iterator>
#include <optional>
#include <thread>

namespace {

// Runs the records that addLog queued for the main thread.
void deliverPosted()
{
    // Only events already in the calling thread's queue are handled here, with no waiting for new
    // ones. The tests therefore call it on the main thread, and join a worker first when they need
    // its last record.
    QCoreApplication::sendPostedEvents();
}

QString messageAt(const KRLogKeeper& keeper, int row)
{
    return keeper.data(keeper.index(row, KRLogKeeper::MessageColumn)).toString();
}

QString timeAt(const KRLogKeeper& keeper, int row)
{
    return keeper.data(keeper.index(row, KRLogKeeper::TimeColumn)).toString();
}

// What a view would learn from the model's signals.
struct ModelSignals {
    // The handlers capture this object and the keeper, so both must outlive the connections. Every
    // one of them is tied to context, whose destruction ends them.
    explicit ModelSignals(KRLogKeeper& keeper)
    {
        QObject::connect(&keeper, &QAbstractItemModel::rowsInserted, &context,
            [this, &keeper](const QModelIndex& parent, int first, int last) {
                ++inserts;
                lastInsertedRow = first;
                // rowsInserted comes after the row count has grown, so a single appended row has
                // first and last equal to rowCount() - 1. With 5 rows, a sixth gives 5, 5 and a
                // count of 6. Anything else is counted as an irregular insert.
                if (parent.isValid() || first != last || last != keeper.rowCount() - 1)
                    ++insertsNotOneRowAtTheEnd;
                insertThread = QThread::currentThread();
            });
        QObject::connect(&keeper, &QAbstractItemModel::modelReset, &context, [this] { ++resets; });
        QObject::connect(&keeper, &QAbstractItemModel::rowsRemoved, &context, [this] { ++removals; });
    }

    QObject context; // disconnects the handlers when the test ends
    int inserts = 0;
    int insertsNotOneRowAtTheEnd = 0;
    int lastInsertedRow = -1;
    int resets = 0;
    int removals = 0;
    QThread* insertThread = nullptr;
};

class LogKeeperTest : public testing::Test {
protected:
    // Records left in the queue by an earlier test are delivered before the store is cleared. The
    // other way round they would turn up as extra rows in the middle of this test.
    void SetUp() override
    {
        installLogBridge();
        deliverPosted();
        keeper.clear();
        rsync::setLogLevel(rsync::LOG_INFO);
    }
    // The level is shared by the whole process and the verbose logging test changes it, so it is
    // put back here. Delivering first keeps this test's records out of the next one.
    void TearDown() override
    {
        deliverPosted();
        rsync::setLogLevel(rsync::LOG_INFO);
    }

    // Binding the reference calls instance() while the fixture is constructed, so the store exists
    // before SetUp installs the bridge. Records sent before that moment are dropped, as the
    // start-up test at the end shows.
    KRLogKeeper& keeper = KRLogKeeper::instance();
};

// The limit is 10000 records. The next one makes the store drop its 1000 oldest and announce that
// as a reset, not as a thousand removals, which leaves 10000 - 1000 + 1 = 9001 rows.
TEST_F(LogKeeperTest, FullStoreDropsOldestThousandInOneReset)
{
    ModelSignals seen(keeper);
    // Each message is its own number, so the text of a row tells which records survived the trim.
    for (int i = 0; i < KRLogKeeper::maxRecords; ++i)
        keeper.add(KRLog(QString::number(i), rsync::LOG_INFO));
    EXPECT_EQ(keeper.rowCount(), 10000);
    EXPECT_EQ(seen.inserts, 10000);
    EXPECT_EQ(seen.insertsNotOneRowAtTheEnd, 0);
    EXPECT_EQ(seen.resets, 0);

    keeper.add(KRLog(QStringLiteral("10000"), rsync::LOG_INFO));
    EXPECT_EQ(keeper.rowCount(), 9001);
    // Records 0 to 999 are gone, so row 0 holds "1000" and the newest, "10000", is at row 9000.
    EXPECT_EQ(messageAt(keeper, 0), "1000");
    EXPECT_EQ(messageAt(keeper, 9000), "10000");
    EXPECT_EQ(seen.resets, 1);
    EXPECT_EQ(seen.removals, 0);
    // The record that caused the trim is announced by the reset alone. An insert signal on top of
    // it would make a view count the row twice.
    EXPECT_EQ(seen.inserts, 10000);

    // With 9001 rows the store is below its limit again, so this is an ordinary append at row 9001
    // without a second reset.
    keeper.add(KRLog(QStringLiteral("10001"), rsync::LOG_INFO));
    EXPECT_EQ(keeper.rowCount(), 9002);
    EXPECT_EQ(seen.lastInsertedRow, 9001);
    EXPECT_EQ(seen.resets, 1);
    EXPECT_EQ(messageAt(keeper, 9001), "10001");
}

// The bridge only records: it posts the record to the main thread and never throws, whatever the
// level (an operation that must end ends itself with rsync::raise, below); only raise throws.
TEST_F(LogKeeperTest, EngineThreadRecordsReachMainThreadAndOnlyRaiseThrows)
{
    struct Case {
        const char* name;
        int level;
        bool raised;
    };
    const Case cases[] = {
        { "warning", rsync::LOG_WARNING, false },
        { "error", rsync::LOG_ERROR, false },
        { "fatal", rsync::LOG_FATAL, false },
        { "raised error", rsync::LOG_ERROR, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        keeper.clear();
        ModelSignals seen(keeper);
        // An exception that leaves a std::thread function ends the process, so the worker stores a
        // copy here and the main thread examines it after the join.
        std::optional<rsync::Exception> caught;
        bool otherException = false;
        std::thread worker([&] {
            try {
                // The literal is cut in two before the "e" because a hexadecimal escape takes
                // every hex digit that follows. In one piece, the last escape would swallow the
                // letter. The non-ASCII text also checks that UTF-8 survives the way into a
                // QString.
                const std::string text = "Gr\xc3\xbc\xc3\x9f"
                                         "e from level "
                    + std::to_string(c.level);
                if (c.raised)
                    rsync::raise("SYNC_TEST", c.level, text);
                RSYNC_LOG(c.level, "SYNC_TEST") << text;
            } catch (const rsync::Exception& e) {
                caught = e;
            } catch (...) {
                otherException = true;
            }
        });
        worker.join();

        EXPECT_FALSE(otherException);
        // This must stop the case on a mismatch, because the checks below dereference caught
        // whenever the case is a raised one.
        ASSERT_EQ(caught.has_value(), c.raised);
        const QString expected = QStringLiteral(u"Grüße from level %1").arg(c.level);
        if (c.raised) {
            EXPECT_STREQ(caught->category, "SYNC_TEST");
            EXPECT_EQ(caught->level, c.level);
            EXPECT_EQ(QString::fromStdString(caught->message), expected);
        }

        // The join guarantees that the worker has posted its record, so an empty store here proves
        // that the record waits for the main thread instead of being added from the worker.
        EXPECT_EQ(keeper.rowCount(), 0);
        deliverPosted();
        ASSERT_EQ(keeper.rowCount(), 1);
        EXPECT_EQ(messageAt(keeper, 0), expected);
        EXPECT_EQ(keeper.d_logs()[0].d_level(), c.level);
        EXPECT_EQ(keeper.d_logs()[0].d_category(), QStringLiteral("SYNC_TEST")) << "kept for copying";
        // rowsText puts time, level name, category and message on one line with single spaces.
        // clipboardText, tested further down, leaves out level and category and uses four spaces.
        EXPECT_EQ(keeper.rowsText({ 0 }),
            timeAt(keeper, 0) + " " + rsync::logLevelName(c.level) + " SYNC_TEST " + expected + "\n");
        EXPECT_EQ(seen.insertThread, QCoreApplication::instance()->thread());
    }
}

// rsync::raise emits and then throws if nothing else did: with the bridge the record must be
// kept once and exactly one exception, carrying the bare text, must leave. On the main thread the
// record is still posted, not added while the caller is unwinding.
TEST_F(LogKeeperTest, RaiseOnMainThreadThrowsOnceAndPostsOneRecord)
{
    int thrown = 0;
    try {
        rsync::raise("RSYNC_TEST", rsync::LOG_FATAL, "Broken invariant");
    } catch (const rsync::Exception& e) {
        ++thrown;
        EXPECT_EQ(e.message, "Broken invariant");
        EXPECT_EQ(e.level, rsync::LOG_FATAL);
    }
    EXPECT_EQ(thrown, 1);
    EXPECT_EQ(keeper.rowCount(), 0);
    deliverPosted();
    ASSERT_EQ(keeper.rowCount(), 1);
    EXPECT_EQ(messageAt(keeper, 0), "Broken invariant");
}

// Two threads log 300 records each while the main thread keeps delivering, so posting and delivery
// overlap. The threads may interleave in any way, but neither may lose, repeat or reorder its own
// records.
TEST_F(LogKeeperTest, RecordsFromConcurrentThreadsKeepEachThreadsOrder)
{
    constexpr int perThread = 300;
    // Counts the threads still logging. Each lowers it after its last record, which ends the
    // delivery loop below.
    std::atomic<int> running { 2 };
    auto logSeries = [&](const char* prefix) {
        for (int i = 0; i < perThread; ++i)
            RSYNC_LOG(rsync::LOG_INFO, "SYNC_TEST") << prefix << i;
        --running;
    };
    std::thread first(logSeries, "a");
    std::thread second(logSeries, "b");
    while (running > 0)
        deliverPosted();
    first.join();
    second.join();
    // Records posted after the loop's last delivery are still queued. After both joins nothing
    // more can be added, so this pass collects the rest.
    deliverPosted();

    ASSERT_EQ(keeper.rowCount(), 2 * perThread);
    // Holds the next number expected from "a" and from "b". For rows a0, b0, a1 the pair goes from
    // 0, 0 to 1, 0, then 1, 1, then 2, 1. A gap or a repeat fails at the first wrong row.
    int next[2] = { 0, 0 };
    for (int row = 0; row < keeper.rowCount(); ++row) {
        const QString message = messageAt(keeper, row);
        int& expected = next[message.startsWith('a') ? 0 : 1];
        ASSERT_EQ(message.mid(1).toInt(), expected) << message.toStdString();
        ++expected;
    }
}

// An empty colour stands for an invalid QVariant, which leaves the text in the view's own colour.
// Both columns must agree, so that a row is coloured as a whole.
TEST_F(LogKeeperTest, ForegroundColourFollowsLevel)
{
    struct Case {
        int level;
        std::optional<QColor> colour;
    };
    const Case cases[] = {
        { rsync::LOG_DEBUG, QColor(Qt::gray) },
        { rsync::LOG_TRACE, std::nullopt },
        { rsync::LOG_INFO, std::nullopt },
        { rsync::LOG_WARNING, std::nullopt },
        { rsync::LOG_ERROR, QColor(Qt::red) },
        { rsync::LOG_FATAL, QColor(Qt::red) },
        { rsync::LOG_ASSERT, QColor(Qt::red) },
    };
    for (const Case& c : cases)
        keeper.add(KRLog(QStringLiteral("level %1").arg(c.level), c.level));

    // The records were added in table order to an empty store, so row and case share one index.
    for (int row = 0; row < static_cast<int>(std::size(cases)); ++row) {
        SCOPED_TRACE(rsync::logLevelName(cases[row].level));
        for (int column : { KRLogKeeper::TimeColumn, KRLogKeeper::MessageColumn }) {
            const QVariant foreground = keeper.data(keeper.index(row, column), Qt::ForegroundRole);
            ASSERT_EQ(foreground.isValid(), cases[row].colour.has_value()) << "column " << column;
            if (cases[row].colour) {
                EXPECT_EQ(qvariant_cast<QBrush>(foreground).color(), *cases[row].colour) << "column " << column;
            }
        }
    }
}

TEST_F(LogKeeperTest, VerboseLoggingBuildsDebugRecordsOnlyWhileOn)
{
    int built = 0;
    // Counts how often the streamed argument is evaluated. RSYNC_LOG must skip its operands when
    // the level is off, so that disabled debug messages cost nothing to build.
    auto text = [&built](const char* words) {
        ++built;
        return words;
    };

    keeper.enableDebugLevel(false);
    EXPECT_EQ(rsync::getLogLevel(), rsync::LOG_INFO);
    RSYNC_LOG(rsync::LOG_DEBUG, "RSYNC_TEST") << text("before");
    EXPECT_EQ(built, 0);

    keeper.enableDebugLevel(true);
    EXPECT_EQ(rsync::getLogLevel(), rsync::LOG_DEBUG);
    RSYNC_LOG(rsync::LOG_DEBUG, "RSYNC_TEST") << text("while on");
    EXPECT_EQ(built, 1);

    keeper.enableDebugLevel(false);
    RSYNC_LOG(rsync::LOG_DEBUG, "RSYNC_TEST") << text("after");
    RSYNC_LOG(rsync::LOG_INFO, "RSYNC_TEST") << text("info");
    // "while on" and "info" were built; "before" and "after" were not.
    EXPECT_EQ(built, 2);

    // Delivery happens after debug logging was switched off again, and "while on" must still
    // arrive. The level counts when a record is logged, not when it is delivered.
    deliverPosted();
    ASSERT_EQ(keeper.rowCount(), 2);
    EXPECT_EQ(messageAt(keeper, 0), "while on");
    EXPECT_EQ(qvariant_cast<QBrush>(keeper.data(keeper.index(0, 1), Qt::ForegroundRole)).color(), QColor(Qt::gray));
    EXPECT_EQ(messageAt(keeper, 1), "info");
}

TEST_F(LogKeeperTest, TimeColumnShowsLocalClockTimeOfCreation)
{
    const QDateTime before = QDateTime::currentDateTime();
    KRLogKeeper::addLog("SYNC_TEST", rsync::LOG_INFO, "stamped");
    const QDateTime after = QDateTime::currentDateTime();
    // The column shows only a time of day, so a range running from 23:59:59 to 00:00:00 could not
    // be compared.
    if (before.date() != after.date())
        GTEST_SKIP() << "crossed midnight";
    QThread::msleep(1100); // delivery a second later must not move the stamp
    deliverPosted();

    ASSERT_EQ(keeper.rowCount(), 1);
    const QString shown = timeAt(keeper, 0);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d$")).match(shown).hasMatch())
        << shown.toStdString();
    const QTime time = QTime::fromString(shown, QStringLiteral("HH:mm:ss"));
    ASSERT_TRUE(time.isValid()) << shown.toStdString();
    // The shown time has no milliseconds, so the lower bound loses them too. A record made at
    // 10:15:30.800 shows 10:15:30, which would otherwise seem older than the test. A stamp taken
    // at delivery would lie past the upper bound, as the sleep is longer than a second.
    const QTime earliest = before.time().addMSecs(-before.time().msec());
    EXPECT_TRUE(earliest <= time && time <= after.time())
        << shown.toStdString() << " is not between " << earliest.toString().toStdString() << " and "
        << after.time().toString().toStdString();
}

TEST_F(LogKeeperTest, ClipboardHoldsOneLinePerRecordOldestFirst)
{
    QClipboard* clipboard = QGuiApplication::clipboard();

    // Old text is put on the clipboard first, to show that copying an empty store replaces it
    // rather than leaving it there.
    clipboard->setText(QStringLiteral("stale"));
    EXPECT_EQ(keeper.clipboardText(), QString());
    keeper.copyToClipboard();
    EXPECT_EQ(clipboard->text(), QString());

    // The percent signs would be altered if a message were used as a format pattern, for instance
    // by a later QString::arg call.
    const QString messages[] = { QStringLiteral("first"), QStringLiteral("100% of %1 done"), QStringLiteral(u"Grüße") };
    for (const QString& message : messages)
        keeper.add(KRLog(message, rsync::LOG_INFO));
    QString expected;
    for (int row = 0; row < 3; ++row)
        expected += timeAt(keeper, row) + "    " + messages[row] + "\n";

    EXPECT_EQ(keeper.clipboardText(), expected);
    keeper.copyToClipboard();
    EXPECT_EQ(clipboard->text(), expected);
}

TEST_F(LogKeeperTest, ClearThenNewRecordsShowsOnlyTheNewOnes)
{
    for (const char* message : { "one", "two", "three" })
        keeper.add(KRLog(QString::fromUtf8(message), rsync::LOG_WARNING));
    // Created after the three records, so it counts nothing but the signals of the clear.
    ModelSignals seen(keeper);
    keeper.clear();
    EXPECT_EQ(keeper.rowCount(), 0);
    EXPECT_EQ(seen.resets, 1);

    KRLogKeeper::addLog("SYNC_TEST", rsync::LOG_INFO, "fresh");
    deliverPosted();
    ASSERT_EQ(keeper.rowCount(), 1);
    EXPECT_EQ(messageAt(keeper, 0), "fresh");
    EXPECT_TRUE(keeper.clipboardText().endsWith(QStringLiteral("    fresh\n")));
    EXPECT_EQ(keeper.clipboardText().count('\n'), 1);
}

TEST_F(LogKeeperTest, TableHasTimeAndMessageColumns)
{
    EXPECT_EQ(keeper.columnCount(), 2);
    EXPECT_EQ(keeper.headerData(KRLogKeeper::TimeColumn, Qt::Horizontal).toString(), "Time");
    EXPECT_EQ(keeper.headerData(KRLogKeeper::MessageColumn, Qt::Horizontal).toString(), "Message");
    // A table row has no children. A count other than 0 under a valid parent would make a tree
    // view show nested rows.
    EXPECT_EQ(keeper.rowCount(keeper.index(0, 0)), 0);
}

// Needs a process in which the store was never created, so the case runs in a freshly started
// copy of this program (the "threadsafe" death-test style re-executes it).
TEST(LogKeeperStartupTest, RecordsBeforeTheStoreExistsAreDropped)
{
    // This is a plain TEST because the LogKeeperTest fixture would create the store before the
    // body runs.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The store lives in the child process, so the result comes back as its exit code: 0 only if
    // the single row is the record logged after instance() was called.
    EXPECT_EXIT(
        {
            installLogBridge();
            RSYNC_LOG(rsync::LOG_INFO, "SYNC_TEST") << "too early";
            KRLogKeeper::addLog("SYNC_TEST", rsync::LOG_INFO, "also too early");
            KRLogKeeper& keeper = KRLogKeeper::instance();
            RSYNC_LOG(rsync::LOG_INFO, "SYNC_TEST") << "in time";
            QCoreApplication::sendPostedEvents();
            const bool onlyLate = keeper.rowCount() == 1 && messageAt(keeper, 0) == "in time";
            std::exit(onlyLate ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

} // namespace
