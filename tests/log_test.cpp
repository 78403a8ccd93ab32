/*
 * Checks how a log statement travels: past the threshold, then through the process-wide outport to
 * a connected receiver, or without one to standard output. A receiver decides by itself whether a
 * record ends the operation, while the unconnected path throws from FATAL up. Tests connect a
 * local receiver first, log, and then read its records or the exception. The outport and the
 * threshold are shared by the whole process, so the fixture resets both after each test.
 */
#include "rsync/log.h"

#include <atomic>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Holds its own copies of category and text, so a record can be read after the call that delivered
// it.
struct Record {
    std::string category;
    int level;
    std::string text;
};

// Stands in for the application's bridge: records everything, throws from `throwFrom` up.
struct RecordingReceiver {
    void receive(const char* category, int level, const char* text)
    {
        // The record is stored before the throw, so a record that ends the operation is still
        // counted.
        records.push_back({ category, level, text });
        if (level >= throwFrom)
            throw rsync::Exception(category, level, text);
    }

    std::vector<Record> records;
    // Higher than the named levels, which end at 6, so a receiver throws nothing until a test
    // lowers this.
    int throwFrom = 100;
};

// The outport is process-wide: each test connects its own receiver and resets the outport to the
// unconnected state afterwards.
class LogTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        // The receiver is a local of the test body and already gone at this point, so the outport
        // has to be reset before anything logs again.
        disconnect();
        // Tests raise the threshold as far as ASSERT; left there, it would silence the tests that
        // run after them.
        rsync::setLogLevel(rsync::LOG_INFO);
    }

    void connect(RecordingReceiver* receiver) { rsync::logOutport.connect(receiver, &RecordingReceiver::receive); }

    static void disconnect() { rsync::logOutport.reset(); }
};

// Names exist for 0 to 6; the values just outside, -1 and 7, give UNDEFINED instead of reading
// past the names.
TEST_F(LogTest, LevelNames)
{
    const struct {
        int level;
        const char* name;
    } cases[] = { { 0, "DEBUG" }, { 1, "TRACE" }, { 2, "INFO" }, { 3, "WARNING" }, { 4, "ERROR" }, { 5, "FATAL" },
        { 6, "ASSERT" }, { 7, "UNDEFINED" }, { -1, "UNDEFINED" } };
    for (const auto& c : cases)
        EXPECT_STREQ(rsync::logLevelName(c.level), c.name) << c.level;
}

TEST_F(LogTest, ThresholdStartsAtInfo)
{
    EXPECT_EQ(rsync::getLogLevel(), rsync::LOG_INFO);
}

TEST_F(LogTest, StreamsValuesWithoutSeparators)
{
    RecordingReceiver receiver;
    connect(&receiver);
    // Booleans print as 1 and 0, so true, false and 3u run together as "103" behind the " s ".
    RSYNC_LOG(rsync::LOG_INFO, "TEST_CAT") << "n=" << 42 << ' ' << -7LL << std::string(" s ") << true << false << 3u;
    ASSERT_EQ(receiver.records.size(), 1u);
    EXPECT_EQ(receiver.records[0].category, "TEST_CAT");
    EXPECT_EQ(receiver.records[0].level, rsync::LOG_INFO);
    EXPECT_EQ(receiver.records[0].text, "n=42 -7 s 103");
}

TEST_F(LogTest, RecordBelowThresholdIsNeverBuilt)
{
    RecordingReceiver receiver;
    connect(&receiver);
    int evaluated = 0;
    // Counts how often a streamed operand is evaluated. Below the threshold the count stays 0, so
    // operands with a needed side effect must not be put into a log statement.
    auto sideEffect = [&] {
        ++evaluated;
        return "x";
    };
    RSYNC_LOG(rsync::LOG_DEBUG, "QUIET") << sideEffect();
    EXPECT_EQ(evaluated, 0);
    EXPECT_TRUE(receiver.records.empty());

    // FATAL is level 5 and ASSERT is 6, so FATAL now falls below the threshold. It is dropped with
    // a receiver and also without one, where it would otherwise throw.
    rsync::setLogLevel(rsync::LOG_ASSERT);
    EXPECT_NO_THROW(RSYNC_LOG(rsync::LOG_FATAL, "SILENCED") << "not built");
    disconnect();
    EXPECT_NO_THROW(RSYNC_LOG(rsync::LOG_FATAL, "SILENCED") << "not built, not thrown");
}

TEST_F(LogTest, ReceiverDecidesAndNothingIsPrinted)
{
    RecordingReceiver receiver;
    connect(&receiver);
    testing::internal::CaptureStdout();
    // With a receiver connected even FATAL returns normally, because the receiver did not throw.
    EXPECT_NO_THROW(RSYNC_LOG(rsync::LOG_FATAL, "QUIET_FATAL") << "kept");
    receiver.throwFrom = rsync::LOG_ERROR;
    try {
        RSYNC_LOG(rsync::LOG_ERROR, "LOUD") << "bare text";
        FAIL() << "the receiver's exception did not propagate";
    } catch (const rsync::Exception& e) {
        EXPECT_STREQ(e.category, "LOUD");
        EXPECT_EQ(e.level, rsync::LOG_ERROR);
        // The message is the bare text, without the level, time and category that the unconnected
        // path puts in front.
        EXPECT_EQ(e.message, "bare text");
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(receiver.records.size(), 2u);
}

// No receiver is connected here. ERROR is printed and the program goes on; FATAL and ASSERT are
// printed and then thrown.
TEST_F(LogTest, DefaultPathPrintsAndThrowsFromFatal)
{
    const std::regex line(R"(ERROR \d\d/\d\d/\d\d \d\d:\d\d:\d\d SOME_ERROR it broke\n)");
    testing::internal::CaptureStdout();
    EXPECT_NO_THROW(RSYNC_LOG(rsync::LOG_ERROR, "SOME_ERROR") << "it broke");
    EXPECT_TRUE(std::regex_match(testing::internal::GetCapturedStdout(), line));

    const struct {
        int level;
        const char* name;
    } throwing[] = { { rsync::LOG_FATAL, "FATAL" }, { rsync::LOG_ASSERT, "ASSERT" } };
    for (const auto& c : throwing) {
        testing::internal::CaptureStdout();
        try {
            RSYNC_LOG(c.level, "SOME_FATAL") << "gone";
            FAIL() << "no exception at " << c.name;
        } catch (const rsync::Exception& e) {
            std::string printed = testing::internal::GetCapturedStdout();
            // The exception carries the printed line without its newline, so both have the same
            // time stamp and can be compared directly.
            EXPECT_EQ(e.message + "\n", printed);
            EXPECT_EQ(e.message.rfind(std::string(c.name) + " ", 0), 0u) << e.message;
            EXPECT_NE(e.message.find(" SOME_FATAL gone"), std::string::npos) << e.message;
            EXPECT_STREQ(e.category, "SOME_FATAL");
            EXPECT_EQ(e.level, c.level);
        }
    }
}

} // namespace

namespace {

// Unlike a log statement, raise never returns: it reports to the receiver first and throws even if
// the receiver comes back normally.
TEST_F(LogTest, RaiseEndsTheOperationWhateverTheReceiverDoes)
{
    RecordingReceiver receiver; // records, throws nothing at ERROR
    connect(&receiver);
    try {
        rsync::raise("HOSTILE_INPUT", rsync::LOG_ERROR, "bad length");
        FAIL() << "raise returned";
    } catch (const rsync::Exception& e) {
        EXPECT_STREQ(e.category, "HOSTILE_INPUT");
        EXPECT_EQ(e.message, "bad length");
    }
    ASSERT_EQ(receiver.records.size(), 1u);
    EXPECT_EQ(receiver.records[0].text, "bad length");

    rsync::setLogLevel(rsync::LOG_ASSERT);
    // Above FATAL the threshold keeps the record from the receiver, so the count stays 1, but the
    // exception is thrown all the same.
    EXPECT_THROW(rsync::raise("HOSTILE_INPUT", rsync::LOG_FATAL, "silenced but still fatal"), rsync::Exception);
    EXPECT_EQ(receiver.records.size(), 1u);
}

// The main thread turns debug logging on and off while an engine thread logs: every record at
// or above the lowest threshold arrives, none below it. (A thread sanitizer build reports a
// threshold that is not atomic here.)
TEST_F(LogTest, ThresholdChangesWhileAnotherThreadLogs)
{
    RecordingReceiver receiver;
    connect(&receiver);
    constexpr int kRecords = 20000;
    std::atomic<bool> done { false };
    std::thread engine([&] {
        for (int i = 0; i < kRecords; ++i) {
            RSYNC_LOG(rsync::LOG_DEBUG, "TEST_DEBUG") << i;
            RSYNC_LOG(rsync::LOG_INFO, "TEST_INFO") << i;
            // TRACE is 1 in the table of names, so this level is -1, below DEBUG at 0 and
            // therefore below both thresholds.
            RSYNC_LOG(rsync::LOG_TRACE - 2, "TEST_NEVER") << i;
        }
        done = true;
    });
    while (!done) {
        // INFO passes under either threshold, so its count must be exact. How many DEBUG records
        // arrive depends on timing and is not checked.
        rsync::setLogLevel(rsync::LOG_DEBUG);
        rsync::setLogLevel(rsync::LOG_INFO);
    }
    // The records have no lock: the engine thread alone adds to them, and they may be read here
    // only once it has ended.
    engine.join();
    size_t info = 0;
    for (const Record& record : receiver.records) {
        EXPECT_NE(record.category, "TEST_NEVER");
        info += record.category == "TEST_INFO";
    }
    EXPECT_EQ(info, static_cast<size_t>(kRecords));
}

} // namespace
