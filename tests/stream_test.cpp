/*
 * These tests drive rsync::Stream, the wire layer that encodes integers, frames output and splits
 * multiplexed input, over a scripted transport and a fake clock. A typical test scripts what the
 * transport will deliver or accept, switches the stream into the mode it needs, performs one
 * operation, then compares bytes, counters, log records or the exception. Input scripted as frames
 * passes through the demultiplexer, which hands data frames to the reader and turns message frames
 * into log records. Stalls, cancels and rate limiting run on the fake clock. Tables of cases build
 * a fresh Rig per row, while the fixture's log is shared by all rows of a test.
 */
#include "rsync/stream.h"
#include "support/log_capture.h"
#include "support/scripted_io.h"

#include <climits>
#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using kestrune::test::FakeClock;
using kestrune::test::frame;
using kestrune::test::fromHex;
using kestrune::test::LogCapture;
using kestrune::test::LogRecord;
using kestrune::test::ScriptedIO;
using kestrune::test::toHex;

// A stream over a scripted transport, with the fake clock and a cancel flag wired in.
struct Rig {
    // The clock has to be set before the first operation, since the stall and rate-limit tests
    // measure the stream's waiting on this fake clock.
    Rig() { stream.setClock(&clock); }

    // The order of these members matters: io takes the address of clock, and stream takes the
    // addresses of io and cancelFlag. Members are built top to bottom and destroyed in reverse, so
    // the stream goes first and its pointers stay valid for its whole life.
    FakeClock clock;
    ScriptedIO io { &clock };
    std::atomic<int> cancelFlag { 0 };
    rsync::Stream stream { &io, &cancelFlag };
};

// Every test sees the engine's records; ERROR and above throw, as in the application.
class StreamTest : public ::testing::Test, protected Rig {
protected:
    // The message of the rsync::Exception that `operation` ends with, checked against `category`.
    static std::string failureText(const char* category, const std::function<void()>& operation)
    {
        // Only rsync::Exception is caught. Another type, such as the std::runtime_error used as a
        // guard further down, passes through to GoogleTest and fails the test there.
        try {
            operation();
        } catch (const rsync::Exception& e) {
            EXPECT_STREQ(e.category, category);
            return e.message;
        }
        // ADD_FAILURE is used because the ASSERT macros return without a value and so need a void
        // function. The empty string returned afterwards normally makes the caller's text
        // comparison fail as well.
        ADD_FAILURE() << "expected a " << category << " failure";
        return {};
    }

    // Makes test data in which a lost, repeated or shifted block shows up. The bytes go up by 7
    // modulo 251, so seed 1 gives 1, 8, 15 and so on. As 251 is prime, the sequence repeats after
    // 251 bytes, which does not line up with round buffer sizes, and different seeds tell
    // neighbouring blocks apart.
    static std::string pattern(int length, int seed = 0)
    {
        std::string bytes(length, '\0');
        for (int i = 0; i < length; ++i)
            bytes[i] = static_cast<char>((i * 7 + seed) % 251);
        return bytes;
    }

    // Its throwFrom level decides which records throw. Tests that raise it to INT_MAX make the log
    // return normally, to prove that the stream then throws by itself.
    LogCapture log;
};

// ---- Integer codecs ----

TEST_F(StreamTest, EncodesIntegersToExactBytes)
{
    using Write = std::function<void(rsync::Stream&)>;
    struct Case {
        const char* name;
        Write write;
        const char* bytes;
    };
    // The expected bytes pin the wire format, so a change here breaks compatibility with peers. A
    // varint's leading one bits count the bytes that follow: 0x4000 gives C0, then 00 40 in
    // little-endian order. A long that does not fit a non-negative 32-bit value is sent as FF FF
    // FF FF and eight bytes. A varlong puts its highest byte first, so 0x123456 with a minimum of
    // 3 gives 12 56 34, but 0x800000 needs one more byte because its top byte 80 would read as a
    // length mark.
    const Case cases[] = {
        { "short", [](auto& s) { s.writeShort(0xABCD); }, "CD AB" },
        { "int -2", [](auto& s) { s.writeInt(-2); }, "FE FF FF FF" },
        { "varint 0", [](auto& s) { s.writeVarint(0); }, "00" },
        { "varint 127", [](auto& s) { s.writeVarint(127); }, "7F" },
        { "varint 128", [](auto& s) { s.writeVarint(128); }, "80 80" },
        { "varint 0x3FFF", [](auto& s) { s.writeVarint(0x3FFF); }, "BF FF" },
        { "varint 0x4000", [](auto& s) { s.writeVarint(0x4000); }, "C0 00 40" },
        { "varint 0x1FFFFF", [](auto& s) { s.writeVarint(0x1FFFFF); }, "DF FF FF" },
        { "varint 0x200000", [](auto& s) { s.writeVarint(0x200000); }, "E0 00 00 20" },
        { "varint -1", [](auto& s) { s.writeVarint(-1); }, "F0 FF FF FF FF" },
        { "long 0x7FFFFFFF", [](auto& s) { s.writeLong(0x7FFFFFFF); }, "FF FF FF 7F" },
        { "long 0x80000000", [](auto& s) { s.writeLong(0x80000000LL); }, "FF FF FF FF 00 00 00 80 00 00 00 00" },
        { "long -1", [](auto& s) { s.writeLong(-1); }, "FF FF FF FF FF FF FF FF FF FF FF FF" },
        { "varlong 0 min 3", [](auto& s) { s.writeVarlong(0, 3); }, "00 00 00" },
        { "varlong 0x123456 min 3", [](auto& s) { s.writeVarlong(0x123456, 3); }, "12 56 34" },
        { "varlong 0x800000 min 3", [](auto& s) { s.writeVarlong(0x800000, 3); }, "80 00 00 80" },
        { "varlong 0x6553F100 min 4", [](auto& s) { s.writeVarlong(0x6553F100, 4); }, "65 00 F1 53" },
        { "varlong -1 min 3", [](auto& s) { s.writeVarlong(-1, 3); }, "FC FF FF FF FF FF FF FF FF" },
        { "index 0 1 2 300 -1 -2",
            [](auto& s) {
                // An index is sent as the difference from the previous one of the same sign, and
                // the positive side starts at -1. So 0, 1 and 2 each give 01, and 300 - 2 = 298 =
                // 0x012A gives FE 01 2A. The value -1 has a code of its own, 00, while -2 is
                // marked by FF and differs from magnitude 1 by 1.
                for (int i : { 0, 1, 2, 300, -1, -2 })
                    s.writeIndex(i);
            },
            "01 01 01 FE 01 2A 00 FF 01" },
        { "index repeat and step back",
            [](auto& s) {
                // A difference of 0 cannot be sent as a plain 00, which already means -1, so the
                // second 5 becomes FE 00 00. Going back to 3 gives a negative difference, so the
                // full value is sent: 80 is set in its top byte, followed by 03 00 00.
                for (int i : { 5, 5, 3 })
                    s.writeIndex(i);
            },
            "06 FE 00 00 FE 80 03 00 00" },
        { "index diff 253 then 254",
            [](auto& s) {
                // The first step is 252 - (-1) = 253, the largest that fits one byte, as FE and FF
                // are marks. The next, 506 - 252 = 254, takes the FE form with two bytes, high
                // byte first.
                for (int i : { 252, 506 })
                    s.writeIndex(i);
            },
            "FD FE 00 FE" },
        { "index diff 0x8000", [](auto& s) { s.writeIndex(0x7FFF); }, "FE 80 FF 7F 00" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The stream is left in plain mode, where writes reach the transport without a flush. A
        // new one for each row also restarts the index state, on which the expected index bytes
        // depend.
        Rig rig;
        c.write(rig.stream);
        EXPECT_EQ(toHex(rig.io.written), c.bytes);
    }
}

// Writes the values, then reads them back: once plain, once through output framing and input
// demultiplexing with the bytes trickling in three at a time.
template <class T>
void expectRoundTrip(const std::vector<T>& values, const std::function<void(rsync::Stream&, T)>& write,
    const std::function<T(rsync::Stream&)>& read)
{
    // The writing and the reading side are separate rigs, so state such as the previous index must
    // be rebuilt from the bytes alone.
    for (bool multiplexed : { false, true }) {
        SCOPED_TRACE(multiplexed ? "multiplexed" : "plain");
        Rig out;
        if (multiplexed) {
            // Both calls are needed on the sending side: multiplexing makes the stream buffer its
            // output, and output framing puts the four-byte header in front of what a flush sends.
            out.stream.startMultiplexing();
            out.stream.startOutputFraming();
        }
        for (T value : values)
            write(out.stream, value);
        // In multiplexed mode small writes stay in the buffer, so without this flush the reading
        // side would wait for bytes that were never sent.
        out.stream.flush();

        Rig in;
        if (multiplexed) {
            in.stream.startMultiplexing();
            // Chunks of three bytes cut through the four-byte frame headers as well as the values,
            // so a read has to resume in the middle of both.
            in.io.feedInChunks(out.io.written, 3, 1);
        } else {
            in.io.feed(out.io.written);
        }
        // A failed ASSERT leaves just this helper, not the test that called it. Stopping here is
        // right, because after one wrong value the remaining reads would be out of step.
        for (T value : values)
            ASSERT_EQ(read(in.stream), value);
        // Equal values are not enough: a reader that took too few bytes for the last value would
        // leave some behind.
        EXPECT_TRUE(in.io.inputExhausted());
    }
}

// Length-prefixed codecs change their size at powers of two, so the values on both sides of each
// one are tried, along with its negative. For k = 8 that adds 255, 256 and -256.
std::vector<int64_t> boundaries64()
{
    std::vector<int64_t> values { 0, -1, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max() };
    // The loop stops at 62 because 2^63 does not fit int64_t. The minimum and maximum in the
    // starting list cover that last edge.
    for (int k = 1; k < 63; ++k) {
        int64_t power = int64_t(1) << k;
        values.insert(values.end(), { power - 1, power, -power });
    }
    return values;
}

// The 32-bit counterpart of boundaries64(), used for the fixed int and the varint. The shift stops
// at 30, as 2^31 does not fit int32_t.
std::vector<int32_t> boundaries32()
{
    std::vector<int32_t> values { 0, -1, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max() };
    for (int k = 1; k < 31; ++k) {
        int32_t power = int32_t(1) << k;
        values.insert(values.end(), { power - 1, power, -power });
    }
    return values;
}

// Checks that each reader undoes its writer, where the byte table above pins the format itself. A
// matching error in both directions would pass here and be caught there.
TEST_F(StreamTest, IntegersRoundTripAtBoundaries)
{
    {
        SCOPED_TRACE("byte and short");
        expectRoundTrip<int>(
            { 0, 1, 0x7F, 0x80, 0xFF }, [](auto& s, int v) { s.writeByte(uint8_t(v)); },
            [](auto& s) { return int(s.readByte()); });
        expectRoundTrip<int>(
            { 0, 0xFF, 0x100, 0x7FFF, 0x8000, 0xFFFF }, [](auto& s, int v) { s.writeShort(uint16_t(v)); },
            [](auto& s) { return int(s.readShort()); });
    }
    {
        SCOPED_TRACE("int");
        expectRoundTrip<int32_t>(
            boundaries32(), [](auto& s, int32_t v) { s.writeInt(v); }, [](auto& s) { return s.readInt(); });
    }
    {
        SCOPED_TRACE("varint");
        expectRoundTrip<int32_t>(
            boundaries32(), [](auto& s, int32_t v) { s.writeVarint(v); }, [](auto& s) { return s.readVarint(); });
    }
    {
        SCOPED_TRACE("long");
        expectRoundTrip<int64_t>(
            boundaries64(), [](auto& s, int64_t v) { s.writeLong(v); }, [](auto& s) { return s.readLong(); });
    }
    // The minimum length is not part of the encoded bytes, so writer and reader must be given the
    // same number. Both lambdas capture the one from this loop.
    for (int minBytes : { 3, 4 }) {
        SCOPED_TRACE("varlong, minBytes " + std::to_string(minBytes));
        expectRoundTrip<int64_t>(
            boundaries64(), [minBytes](auto& s, int64_t v) { s.writeVarlong(v, minBytes); },
            [minBytes](auto& s) { return s.readVarlong(minBytes); });
    }
    {
        SCOPED_TRACE("index");
        // Small, 253/254 and 0x7FFF/0x8000 steps, repeats, steps back, both signs, the extremes.
        std::vector<int32_t> sequence { 0, 1, 2, 255, 256, 509, 510, 0x7FFF + 510, 0x8000 + 0x7FFF + 510, 7, 7, 0, -1,
            -2, -2, -300, -3, -0x12345678, -1, 0x7FFFFFFF, 6, -std::numeric_limits<int32_t>::max() };
        // The whole sequence goes through one stream in order, since each index is coded against
        // the ones before it. The lowest value is -(2^31 - 1), because the magnitude of the 32-bit
        // minimum does not fit int32_t.
        expectRoundTrip<int32_t>(
            sequence, [](auto& s, int32_t v) { s.writeIndex(v); }, [](auto& s) { return s.readIndex(); });
    }
}

TEST_F(StreamTest, OutOfRangeVariableIntegersAreFatal)
{
    struct Case {
        const char* name;
        const char* input;
        std::function<void(rsync::Stream&)> read;
        const char* category;
        const char* text;
    };
    // The first byte alone can announce more bytes than the type holds. F8 has five leading one
    // bits, so a varint would need five more bytes. FC announces six extra bytes: with a minimum
    // of 3 that makes 2 + 6 = 8 and is valid, but with a minimum of 4 it makes 3 + 6 = 9. The
    // varlong message shows the minimum-length block that had been read by then.
    const Case cases[] = {
        { "varint F8", "F8 00 00 00 00 00", [](auto& s) { s.readVarint(); }, "STREAM_INT32",
            "32 bit interger overflow: F8" },
        { "varint FF", "FF", [](auto& s) { s.readVarint(); }, "STREAM_INT32", "32 bit interger overflow: FF" },
        { "varlong FC min 4", "FC 01 02 03", [](auto& s) { s.readVarlong(4); }, "STREAM_INT64",
            "64 bit interger overflow: FC010203" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.io.feed(fromHex(c.input));
        EXPECT_EQ(failureText(c.category, [&] { c.read(rig.stream); }), c.text);
    }
}

// Covers both directions of the index state. An index left over from an earlier exchange would
// make each later difference decode to a wrong value without any error.
TEST_F(StreamTest, ResetRestartsIndexStatesAndDropsPendingOutput)
{
    stream.startMultiplexing();
    stream.writeIndex(5);
    EXPECT_EQ(stream.pendingOutput(), 1);
    // This byte is still in the transport when the reset runs, so it survives and is read further
    // down. Bytes already read into the stream are treated differently, as the next test shows.
    io.feed(fromHex("06"));
    stream.reset();
    EXPECT_EQ(stream.pendingOutput(), 0);

    stream.writeIndex(5); // unbuffered now, and diffed against -1 again
    EXPECT_EQ(toHex(io.written), "06");
    EXPECT_EQ(stream.readIndex(), 5);
    stream.reset();
    // The same byte must again mean -1 + 6 = 5. If the reader had kept its previous index 5, the
    // result would be 11.
    io.feed(fromHex("06"));
    EXPECT_EQ(stream.readIndex(), 5);
}

TEST_F(StreamTest, ResetDropsInputOfThePreviousExchange)
{
    // The transport is read ahead; what the previous connection sent beyond the last field read
    // must not become the first bytes of the next one.
    io.feed(fromHex("01 00 00 00 EE EE"));
    // This read also pulls the two EE bytes into the stream's buffer. If the reset kept them, the
    // next integer would be built from EE EE 02 00, giving 0x0002EEEE instead of 2.
    EXPECT_EQ(stream.readInt(), 1);
    stream.reset();
    io.feed(fromHex("02 00 00 00"));
    EXPECT_EQ(stream.readInt(), 2);
    EXPECT_TRUE(io.inputExhausted());
}

// ---- Demultiplexing ----

TEST_F(StreamTest, ReassemblesFramesSplitAcrossTransportReads)
{
    // The four data frames carry 3 + 6 + 0 + 2 = 11 bytes. The messages stand between them, so
    // they have all been handled by the time the eleventh byte is returned, and their records can
    // be checked without another read.
    const std::string input = frame(7, "hel") + frame(9, "note\n") + frame(7, "lo wor") + frame(108, "gone.txt")
        + frame(49, "xyz") + frame(7, "") + frame(107, "") + frame(7, "ld");
    const std::vector<LogRecord> expectedRecords {
        { "RSYNC_INFO", rsync::LOG_DEBUG, "INFO: note\n" },
        { "RSYNC_DELETE", rsync::LOG_DEBUG, "gone.txt has been deleted" },
        { "RSYNC_SUCESS", rsync::LOG_INFO, "Remote operator successful" },
    };
    // Chunk sizes below four split the headers, 5 runs across frame borders and 1000 delivers the
    // script at once. The result has to be the same for each combination of chunk, pause and read
    // size.
    for (int chunk : { 1, 2, 3, 5, 1000 }) {
        for (int pauses : { 0, 1 }) {
            for (int readSize : { 1, 11 }) {
                SCOPED_TRACE("chunk " + std::to_string(chunk) + ", pauses " + std::to_string(pauses) + ", read "
                    + std::to_string(readSize));
                // The log belongs to the fixture and outlives the rig, so records from the
                // previous combination must be removed by hand.
                log.records.clear();
                Rig rig;
                rig.stream.startMultiplexing();
                rig.io.feedInChunks(input, chunk, pauses);

                std::string data(11, '\0');
                for (int at = 0; at < 11; at += readSize)
                    EXPECT_EQ(rig.stream.read(data.data() + at, readSize), readSize);
                EXPECT_EQ(data, "hello world");
                EXPECT_EQ(log.records, expectedRecords);
                EXPECT_EQ(rig.stream.getDeletedNames(), std::vector<std::string> { "gone.txt" });
                EXPECT_TRUE(rig.io.inputExhausted());
            }
        }
    }
}

// Each tag is followed by a data frame holding Z. A message that lets reading go on must be
// consumed exactly, or the next header is misread and Z does not arrive.
TEST_F(StreamTest, HandlesEveryMessageTag)
{
    struct Case {
        int tag;
        std::string payload;
        const char* category; // null: consumed silently
        int level;
        std::string text;
    };
    // Tags are counted from 7, the data tag, so the unexpected tag 12 is reported as 5 and tag 6
    // as -1 printed unsigned, 4294967295. Error and warning texts lose their line end. Both are
    // FATAL here because server errors are not being kept.
    const Case cases[] = {
        { 8, "transfer failed\r\n", "RSYNC_ERROR", rsync::LOG_FATAL, "transfer failed" },
        { 9, "hello", "RSYNC_INFO", rsync::LOG_DEBUG, "INFO: hello" },
        { 10, "oops", "RSYNC_ERROR", rsync::LOG_FATAL, "oops" },
        { 11, "careful\n", "RSYNC_WARNING", rsync::LOG_FATAL, "careful" },
        { 29, fromHex("05 00 00 00"), "RSYNC_IOERROR", rsync::LOG_WARNING, "Remote I/O error" },
        { 49, "any payload", nullptr, 0, "" },
        { 107, "", "RSYNC_SUCESS", rsync::LOG_INFO, "Remote operator successful" },
        { 108, "dir/file", "RSYNC_DELETE", rsync::LOG_DEBUG, "dir/file has been deleted" },
        { 109, fromHex("00 00 00 00"), "RSYNC_NOSEND", rsync::LOG_INFO, "Remote no_send message received" },
        { 12, "abc", "RSYNC_FLAG", rsync::LOG_FATAL, "Unexpected flag: 5 (5:3:1:1:0:0:64000:0:64000:0:0:0:1)" },
        { 6, "", "RSYNC_FLAG", rsync::LOG_FATAL,
            "Unexpected flag: 4294967295 (4294967295:0:1:1:0:0:64000:0:64000:0:0:0:1)" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("tag " + std::to_string(c.tag));
        log.records.clear();
        Rig rig;
        rig.stream.startMultiplexing();
        rig.io.feed(frame(c.tag, c.payload) + frame(7, "Z"));

        // Levels from ERROR up make the log throw out of readByte(), so Z is not reached in those
        // rows. The record is stored before the throw, which is why the log check below applies to
        // them too.
        if (c.category != nullptr && c.level >= rsync::LOG_ERROR) {
            EXPECT_EQ(failureText(c.category, [&] { rig.stream.readByte(); }), c.text);
        } else {
            EXPECT_EQ(rig.stream.readByte(), 'Z');
        }
        std::vector<LogRecord> expected;
        if (c.category != nullptr)
            expected.push_back({ c.category, c.level, c.text });
        EXPECT_EQ(log.records, expected);
        std::vector<std::string> deleted;
        if (c.tag == 108)
            deleted.push_back(c.payload);
        EXPECT_EQ(rig.stream.getDeletedNames(), deleted);
        EXPECT_EQ(rig.stream.remoteIoError(), c.tag == 29 ? 5 : 0) << "the server's I/O-error bits are kept";
    }
}

// The count and the stored list differ on purpose: ten errors and one warning make a count of 11
// and 11 log records, while the list stops at 8. The earliest texts are the ones that stay.
TEST_F(StreamTest, KeptServerErrorsLetTheOperationGoOn)
{
    // A sender that could not read a folder says so and goes on; while errors are kept, reading
    // goes on too, each text is a WARNING without its line end, and the first few are kept.
    Rig rig;
    rig.stream.startMultiplexing();
    rig.stream.setKeepServerErrors(true);
    std::string input;
    for (int i = 0; i < 10; ++i)
        input += frame(8, "opendir failed " + std::to_string(i) + "\n");
    input += frame(11, "vanished\n") + frame(7, "Z");
    rig.io.feed(input);
    EXPECT_EQ(rig.stream.readByte(), 'Z');
    EXPECT_EQ(rig.stream.serverErrorCount(), 11);
    ASSERT_EQ(rig.stream.serverErrors().size(), 8u);
    EXPECT_EQ(rig.stream.serverErrors().front(), "opendir failed 0");
    ASSERT_EQ(log.records.size(), 11u);
    EXPECT_EQ(log.records.back(), (LogRecord { "RSYNC_WARNING", rsync::LOG_WARNING, "vanished" }));

    // Not kept (the default): the first one ends the read.
    Rig plain;
    plain.stream.startMultiplexing();
    plain.io.feed(frame(8, "opendir failed\n") + frame(7, "Z"));
    EXPECT_EQ(failureText("RSYNC_ERROR", [&] { plain.stream.readByte(); }), "opendir failed");
}

// The same event, the end of the input during a read, is reported in three ways. Words from the
// server win if there are any; otherwise a daemon that was expected to speak first and sent
// nothing gets its own explanation; the rest is a plain closed socket.
TEST_F(StreamTest, AnEndedConnectionIsExplainedByWhatTheServerSaidOrDidNotSay)
{
    struct Case {
        const char* name;
        std::function<void(Rig&)> arrange;
        const char* category;
        std::string text;
    };
    // The read wants four bytes and each script ends before that. With two texts kept, the first
    // is quoted. Control characters in server words are shown as escapes, so ESC appears as \x1B
    // and cannot act on a terminal. One data byte is enough to rule out the daemon explanation, as
    // the cut in the middle shows.
    const Case cases[] = {
        { "an error kept before the end",
            [](Rig& r) {
                r.stream.startMultiplexing();
                r.stream.setKeepServerErrors(true);
                r.io.feed(frame(7, "ab") + frame(8, "opendir \"x\" failed\n") + frame(11, "vanished\n")).feedEnd();
            },
            "RSYNC_ERROR", "The server ended the connection after reporting: opendir \"x\" failed" },
        { "plain words before the end",
            [](Rig& r) {
                r.stream.rememberServerWords("@ERROR\x1b[0m: max connections reached\n");
                r.io.feed("a").feedEnd();
            },
            "RSYNC_ERROR", "The server ended the connection after reporting: @ERROR\\x1B[0m: max connections reached" },
        { "a daemon that sent nothing after the start",
            [](Rig& r) {
                r.stream.startMultiplexing();
                r.stream.expectServerFirst(true);
                r.io.feedEnd();
            },
            "RSYNCD_CLOSED",
            "The daemon ended the session right after accepting it, without giving the reason; a module with "
            "\"write only = yes\" refuses downloads and listings like this: check the module's settings or the "
            "daemon's log" },
        { "a cut in the middle",
            [](Rig& r) {
                r.stream.startMultiplexing();
                r.stream.expectServerFirst(true);
                r.io.feed(frame(7, "a")).feedEnd();
            },
            "RSYNC_SOCKET", "Socket was closed unexpectedly" },
        { "a cut before the server's first answer to what the client sent",
            [](Rig& r) {
                r.stream.startMultiplexing();
                r.io.feedEnd();
            },
            "RSYNC_SOCKET", "Socket was closed unexpectedly" },
        { "a cut before multiplexing", [](Rig& r) { r.io.feedEnd(); }, "RSYNC_SOCKET",
            "Socket was closed unexpectedly" },
        { "words of an earlier exchange are forgotten",
            [](Rig& r) {
                r.stream.rememberServerWords("Welcome");
                r.stream.reset();
                r.io.feed("a").feedEnd();
            },
            "RSYNC_SOCKET", "Socket was closed unexpectedly" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        c.arrange(rig);
        EXPECT_EQ(failureText(c.category, [&] { rig.stream.readInt(); }), c.text);
    }
}

// The byte is still buffered when the message is written. Sending the message alone would overtake
// it and change the order the peer sees, so the pending data leaves first in a frame of its own,
// without an explicit flush.
TEST_F(StreamTest, IoErrorMessageFollowsThePendingData)
{
    Rig rig;
    rig.stream.startMultiplexing();
    rig.stream.startOutputFraming();
    rig.stream.disableAutoFlush();
    rig.stream.writeByte(0x2A);
    rig.stream.writeMessageInt(rsync::Stream::kMessageIoError, 1);
    EXPECT_EQ(rig.io.written, frame(7, "*") + frame(29, fromHex("01 00 00 00")));
}

// Two of the names stand between x and y, so they are collected by the second read while it looks
// for data. Names are kept as sent, including the trailing slash of a folder.
TEST_F(StreamTest, CollectsDeletedNamesInArrivalOrder)
{
    stream.startMultiplexing();
    io.feed(frame(108, "b/old.txt") + frame(7, "x") + frame(108, "a") + frame(108, "dir/") + frame(7, "y"));
    EXPECT_EQ(stream.readByte(), 'x');
    EXPECT_EQ(stream.readByte(), 'y');
    EXPECT_EQ(stream.getDeletedNames(), (std::vector<std::string> { "b/old.txt", "a", "dir/" }));
}

// Each call moves past at most one frame here, so false means that no data is ready yet, not that
// none will come. Once a data frame with content has been found, asking again consumes nothing.
TEST_F(StreamTest, DataAvailabilityLooksAtFrameHeadersOnly)
{
    stream.startMultiplexing();
    io.feed(frame(9, "hi")).feed(frame(7, "")).feed(frame(7, "ab"));
    EXPECT_FALSE(stream.isDataAvailable()); // the message is handled, no data yet
    EXPECT_FALSE(stream.isDataAvailable()); // an empty data frame carries nothing
    EXPECT_TRUE(stream.isDataAvailable());
    EXPECT_TRUE(stream.isDataAvailable());
    EXPECT_EQ(stream.readShort(), 'a' | 'b' << 8);
    EXPECT_FALSE(stream.isDataAvailable());
}

// The buffer starts at 64000 bytes, and after 63000 of them only 1000 are free at the end. In the
// first row the 3000 unread bytes are moved to the front, which makes room for 2000 more. In the
// second, 33000 are unread and the buffer grows instead, to 2 x (63000 + 2000) = 130000.
TEST_F(StreamTest, ReadAheadBufferCompactsOrGrows)
{
    struct Case {
        const char* name;
        int first;
        int consumed;
        int second;
        int capacity;
    };
    const Case cases[] = {
        { "compacts when little is unread", 63000, 60000, 2000, 64000 },
        { "grows when much is unread", 63000, 30000, 2000, 130000 },
        { "grows to twice a frame larger than the buffer", 100000, 0, 0, 200000 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.stream.startMultiplexing();
        const std::string first = pattern(c.first, 1);
        const std::string second = pattern(c.second, 2);

        rig.io.feed(frame(7, first));
        // processInput() works in steps: one call takes the header and the next the payload. The
        // results are checked one by one because the capacity depends on the payload arriving
        // before the read below.
        EXPECT_TRUE(rig.stream.processInput()); // header
        EXPECT_TRUE(rig.stream.processInput()); // payload into the read-ahead
        std::string data(c.consumed, '\0');
        rig.stream.read(data.data(), c.consumed);
        // Comparing inside EXPECT_TRUE keeps a failure from printing tens of thousands of bytes of
        // binary data.
        EXPECT_TRUE(data == first.substr(0, c.consumed));
        if (c.second > 0) {
            rig.io.feed(frame(7, second));
            EXPECT_TRUE(rig.stream.processInput());
            EXPECT_TRUE(rig.stream.processInput());
        }

        EXPECT_EQ(rig.stream.inputCapacity(), c.capacity);
        int buffered = c.first - c.consumed + c.second;
        ASSERT_EQ(rig.stream.bufferedInput(), buffered);
        data.assign(buffered, '\0');
        rig.stream.read(data.data(), buffered);
        // Shows that moving or growing the buffer kept the unread bytes in order: the rest of the
        // first frame, then the second, with no gap between them.
        EXPECT_TRUE(data == first.substr(c.consumed) + second);
        EXPECT_EQ(rig.stream.bufferedInput(), 0);
    }
}

// ---- Output ----

TEST_F(StreamTest, FlushSendsPendingOutputAsOneDataFrame)
{
    struct Case {
        const char* name;
        bool framing;
        int length;
        const char* header;
    };
    // The header is the length in three little-endian bytes followed by the tag, so ten data bytes
    // give 0A 00 00 07. With nothing pending, a flush sends nothing at all rather than an empty
    // frame.
    const Case cases[] = {
        { "framed", true, 10, "0A 00 00 07" },
        { "unframed", false, 10, "" },
        { "framed, nothing pending", true, 0, "" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.stream.startMultiplexing();
        if (c.framing)
            rig.stream.startOutputFraming();
        const std::string data = pattern(c.length);
        EXPECT_EQ(rig.stream.write(data.data(), c.length), c.length);
        EXPECT_EQ(rig.io.written, "");
        rig.stream.flush();
        EXPECT_EQ(toHex(rig.io.written), toHex(fromHex(c.header) + data));
        EXPECT_EQ(rig.stream.pendingOutput(), 0);
    }
}

TEST_F(StreamTest, AutoFlushSendsAtExactFillAndPassesLargeWritesThrough)
{
    stream.startMultiplexing();
    stream.startOutputFraming();
    // The sizes are chosen around the 64000-byte buffer: 1000 + 62999 leaves one byte free, the
    // single byte fills it, and 70000 can never fit.
    const std::string a = pattern(1000, 1), b = pattern(62999, 2), c = pattern(1, 3), d = pattern(70000, 4);

    stream.write(a.data(), 1000);
    stream.write(b.data(), 62999); // one byte of room left: still buffered
    EXPECT_EQ(io.written, "");
    EXPECT_EQ(stream.pendingOutput(), 63999);

    stream.write(c.data(), 1); // exactly fills the buffer
    // 64000 is 0xFA00, so the length bytes are 00 FA 00. The three writes leave together as one
    // frame.
    EXPECT_EQ(toHex(io.written.substr(0, 4)), "00 FA 00 07");
    EXPECT_TRUE(io.written == frame(7, a + b + c));
    EXPECT_EQ(stream.pendingOutput(), 0);

    io.written.clear();
    stream.write(d.data(), 70000); // larger than the whole buffer
    // 70000 is 0x011170, giving 70 11 01. The data goes out as one frame of its own, and the
    // capacity check below shows that the buffer was not enlarged for it.
    EXPECT_EQ(toHex(io.written.substr(0, 4)), "70 11 01 07");
    EXPECT_TRUE(io.written == frame(7, d));
    EXPECT_EQ(stream.outputCapacity(), rsync::Stream::kInitialBufferSize);
}

TEST_F(StreamTest, WithoutAutoFlushTheBufferGrows)
{
    stream.startMultiplexing();
    stream.startOutputFraming();
    const std::string p = pattern(100, 1);
    stream.write(p.data(), 100);
    stream.disableAutoFlush();
    EXPECT_FALSE(stream.isAutoFlush());
    EXPECT_TRUE(io.written == frame(7, p)) << "pending output is flushed first";
    io.written.clear();

    struct Step {
        int length;
        int capacity;
    };
    // In the last step 64001 + 200000 = 264001 bytes are needed. Doubling 128000 gives 256000,
    // which is too small, so the capacity becomes 2 x 264001 = 528002.
    const Step steps[] = {
        { 64000, 64000 }, // fits exactly
        { 1, 128000 }, // twice the capacity
        { 200000, 528002 }, // twice what is needed, as doubling is not enough
    };
    std::string all;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.length);
        std::string bytes = pattern(s.length, s.capacity);
        EXPECT_EQ(stream.write(bytes.data(), s.length), s.length);
        all += bytes;
        EXPECT_EQ(stream.outputCapacity(), s.capacity);
        EXPECT_EQ(stream.pendingOutput(), static_cast<int>(all.size()));
    }
    EXPECT_EQ(io.written, "");
    // However often the buffer grew, its whole content leaves as a single frame, which also shows
    // that growing copied the earlier bytes.
    stream.flush();
    EXPECT_TRUE(io.written == frame(7, all));
}

TEST_F(StreamTest, TryFlushProgressesStepByStepAndRefusesWritesMeanwhile)
{
    struct Case {
        const char* name;
        bool framing;
        std::vector<int> allowances;
        std::vector<bool> results;
    };
    // Each tryFlush() makes one attempt to write, so each allowance pairs with one result. The
    // framed row has 14 bytes to send: after 2, 0, 5 and 3 the total stands at 10, having stopped
    // in the middle of the header on the first step, and the last call sends the remaining 4.
    const Case cases[] = {
        { "framed", true, { 2, 0, 5, 3, ScriptedIO::kUnlimited }, { false, false, false, false, true } },
        { "unframed", false, { 4, 0, ScriptedIO::kUnlimited }, { false, false, true } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.stream.startMultiplexing();
        if (c.framing)
            rig.stream.startOutputFraming();
        EXPECT_TRUE(rig.stream.tryFlush());
        // With nothing pending, tryFlush() reports success without touching the transport.
        EXPECT_EQ(rig.io.writeCalls, 0);

        rig.stream.write("0123456789", 10);
        rig.io.allowWrites(c.allowances);
        for (size_t step = 0; step < c.results.size(); ++step) {
            EXPECT_EQ(rig.stream.tryFlush(), c.results[step]) << "step " << step;
            // Bytes added now would change a frame whose length may already be on the wire. The
            // refused x must not be buffered either, which the exact comparison after the loop
            // confirms.
            if (step == 0) {
                EXPECT_EQ(failureText("RSYNC_WRITE", [&] { rig.stream.write("x", 1); }),
                    "Attempt to write while a previous flush operation is incomplete");
                EXPECT_EQ(failureText("RSYNC_WRITE", [&] { rig.stream.flush("x", 1); }),
                    "Attempt to flush while a previous flush operation is incomplete");
            }
        }
        EXPECT_EQ(rig.io.written, (c.framing ? fromHex("0A 00 00 07") : "") + "0123456789");
        EXPECT_EQ(rig.stream.pendingOutput(), 0);
        EXPECT_EQ(rig.stream.write("x", 1), 1);
    }
}

TEST_F(StreamTest, RefusedOutputAndOverflowsEndTheOperationEvenWhenTheReportReturns)
{
    // A receiver that never throws (a stand-alone use of the engine) must not let a refused
    // write pass as done, nor an out-of-range integer pass as 0.
    log.throwFrom = INT_MAX;
    // Leaves two of the frame's seven bytes sent, so the stream is stuck in the middle of the
    // header when the tested operation starts.
    const auto halfFlushed = [](Rig& r) {
        r.stream.startMultiplexing();
        r.stream.startOutputFraming();
        r.stream.write("abc", 3);
        r.io.allowWrites({ 2, 0 });
        ASSERT_FALSE(r.stream.tryFlush());
    };
    struct Case {
        const char* name;
        std::function<void(Rig&)> arrange;
        std::function<void(rsync::Stream&)> operation;
        const char* category;
        const char* text;
    };
    // The varlong row reaches the limit in another way than the earlier test: with a minimum of 8,
    // seven bytes already follow the first, and C0 announces two more, making 9.
    const Case cases[] = {
        { "write during a half-done flush", halfFlushed, [](auto& s) { s.write("d", 1); }, "RSYNC_WRITE",
            "Attempt to write while a previous flush operation is incomplete" },
        { "flush during a half-done flush", halfFlushed, [](auto& s) { s.flush("d", 1); }, "RSYNC_WRITE",
            "Attempt to flush while a previous flush operation is incomplete" },
        { "varint", [](Rig& r) { r.io.feed(fromHex("F8 01 02 03 04 05")); }, [](auto& s) { s.readVarint(); },
            "STREAM_INT32", "32 bit interger overflow: F8" },
        { "varlong", [](Rig& r) { r.io.feed(fromHex("C0 01 02 03 04 05 06 07 08 09")); },
            [](auto& s) { s.readVarlong(8); }, "STREAM_INT64", "64 bit interger overflow: C001020304050607" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        c.arrange(rig);
        // Taken after the arrange step, because the half-done flush has already put two bytes on
        // the wire.
        const std::string writtenBefore = rig.io.written;
        log.records.clear();
        try {
            c.operation(rig.stream);
            ADD_FAILURE() << "the operation went on";
        } catch (const rsync::Exception& e) {
            EXPECT_STREQ(e.category, c.category);
            EXPECT_EQ(e.message, c.text);
        }
        EXPECT_EQ(log.records, (std::vector<LogRecord> { { c.category, rsync::LOG_FATAL, c.text } }));
        // Nothing reached the wire in the refused step: the half-sent frame is still whole.
        EXPECT_EQ(rig.io.written, writtenBefore);
    }
}

TEST_F(StreamTest, PendingOutputLeavesBeforeAReadWaits)
{
    // Output is held back while the server's input keeps coming, and sent once a read would
    // have to wait for it: the server may be waiting for exactly that output.
    struct Case {
        const char* name;
        bool inputWaiting;
        bool autoFlush;
        bool flushedByRead;
    };
    const Case cases[] = {
        { "input already there", true, true, false },
        { "read has to wait", false, true, true },
        { "explicit flushing only", false, false, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.stream.startMultiplexing();
        rig.stream.startOutputFraming();
        if (!c.autoFlush)
            rig.stream.disableAutoFlush();
        rig.stream.writeInt(7);
        // The pause makes the transport look empty at first, so the read has to wait before x
        // arrives. That wait is what triggers the flush when automatic flushing is on.
        if (!c.inputWaiting)
            rig.io.feedPause();
        rig.io.feed(frame(7, "x"));
        EXPECT_EQ(rig.stream.readByte(), 'x');
        EXPECT_EQ(toHex(rig.io.written), c.flushedByRead ? toHex(frame(7, fromHex("07 00 00 00"))) : "");
        EXPECT_EQ(rig.stream.pendingOutput(), c.flushedByRead ? 0 : 4);
    }
}

// If both peers wrote and neither read, both would block for good. While its output is refused,
// the stream therefore keeps taking input in multiplexed mode, handling messages at once and
// buffering data for later reads.
TEST_F(StreamTest, InputIsReadAheadWhileOutputIsStuck)
{
    stream.startMultiplexing();
    io.allowWrites({ 0, 0, 0, 0 });
    // The script is 8 + 14 = 22 bytes in chunks of four. Two chunks hold the message, one the data
    // header and two the digits 0 to 7, which makes the 8 buffered bytes. The digits 8 and 9 are
    // still in the transport.
    io.feedInChunks(frame(9, "busy") + frame(7, "0123456789"), 4);
    const std::string out = pattern(100);
    stream.writeAll(out.data(), 100);

    EXPECT_TRUE(io.written == out);
    EXPECT_EQ(stream.bufferedInput(), 8) << "two chunks of the data frame";
    EXPECT_EQ(log.records, (std::vector<LogRecord> { { "RSYNC_INFO", rsync::LOG_DEBUG, "INFO: busy" } }));
    std::string data(10, '\0');
    stream.read(data.data(), 10); // eight from the read-ahead, two from the transport
    EXPECT_EQ(data, "0123456789");
    EXPECT_TRUE(io.inputExhausted());
}

// The counterpart without multiplexing: input that arrives during a blocked write stays in the
// transport and is delivered intact by the next read.
TEST_F(StreamTest, PlainModeLeavesInputAloneWhileOutputIsStuck)
{
    io.allowWrites({ 0, 0 });
    io.feed("abcd");
    stream.writeInt(7);
    EXPECT_EQ(toHex(io.written), "07 00 00 00");
    EXPECT_EQ(stream.bufferedInput(), 0);
    EXPECT_EQ(stream.readInt(), 'a' | 'b' << 8 | 'c' << 16 | 'd' << 24);
}

// ---- Upload rate limit ----

TEST_F(StreamTest, RateLimitKeepsTheAverageNearTheLimit)
{
    // The limit is in KiB per second. 150 blocks of 64 KiB are 9600 KiB, so at 100 the transfer
    // should take about 96 seconds of fake time.
    stream.setUploadLimit(100);
    const std::string block(65536, 'u');
    const int writes = 150;
    for (int i = 0; i < writes; ++i)
        stream.writeAll(block.data(), 65536);

    double rate = writes * 64 / clock.elapsedSeconds();
    EXPECT_GT(rate, 95.0);
    EXPECT_LT(rate, 108.0);
    ASSERT_FALSE(clock.sleeps.empty());
    // Each pause stays within one second. A longer sleep would delay the reaction to a cancel or
    // to incoming data.
    for (int ms : clock.sleeps) {
        EXPECT_GT(ms, 0);
        EXPECT_LE(ms, 1000);
    }
}

TEST_F(StreamTest, RateLimitCountsWholeKilobytesOnly)
{
    struct Case {
        const char* name;
        int limit;
        int size;
        bool sleeps;
    };
    // The size is counted per write and rounded down to whole KiB. Fifty writes of 1023 bytes
    // count as 0 each, so they cause no sleep although they add up to almost 50 KiB.
    const Case cases[] = {
        { "below 1 KiB", 1, 1023, false },
        { "1 KiB", 1, 1024, true },
        { "no limit", 0, 65536, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.stream.setUploadLimit(c.limit);
        const std::string block(c.size, 'u');
        for (int i = 0; i < 50; ++i)
            rig.stream.writeAll(block.data(), c.size);
        EXPECT_EQ(!rig.clock.sleeps.empty(), c.sleeps);
    }
}

// ---- Stalls and cancel ----

TEST_F(StreamTest, StallTimesOutAfterTwoMinutes)
{
    struct Case {
        const char* name;
        std::function<void(Rig&)> setup;
        std::function<void(rsync::Stream&)> operation;
        const char* state;
    };
    // The text in brackets is a snapshot that starts with the function that was waiting, so it
    // differs with the place of the stall. In the third row, six bytes are the header and two of
    // the four payload bytes, so the wait happens inside the frame.
    const Case cases[] = {
        { "plain read", [](Rig&) {}, [](auto& s) { s.readInt(); },
            "readAll:4294967295:0:0:0:0:0:0:64000:0:64000:0:0:0:1" },
        { "waiting for a frame", [](Rig& r) { r.stream.startMultiplexing(); }, [](auto& s) { s.readInt(); },
            "read:4294967295:0:0:1:1:0:0:64000:0:64000:0:0:0:1" },
        { "inside a data frame",
            [](Rig& r) {
                r.stream.startMultiplexing();
                r.io.feed(frame(7, "abcd").substr(0, 6));
            },
            [](auto& s) { s.readInt(); }, "readAll:0:0:4:1:1:0:2:64000:0:64000:0:0:0:1" },
        { "write refused", [](Rig& r) { r.io.writeLimit = 0; }, [](auto& s) { s.writeInt(1); },
            "writeAll:4294967295:0:0:0:0:0:0:64000:0:64000:0:0:0:1" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        c.setup(rig);
        EXPECT_EQ(failureText("STREAM_TIMEOUT", [&] { c.operation(rig.stream); }),
            std::string("The rsync channel has been blocked for more than 120 seconds (") + c.state + ")");
        // The upper bounds here and below leave two seconds for the length of a single wait, since
        // the stream can notice the time only between waits.
        EXPECT_GT(rig.clock.elapsedSeconds(), 120.0);
        EXPECT_LE(rig.clock.elapsedSeconds(), 122.0);
        // After about half the time, at 60 seconds, the stream asks the transport once more for
        // input it may be holding back. Only when that has not helped does the stall end in an
        // error.
        double firstFlush = double(rig.io.firstFlushInputMicros - FakeClock::kStartMicros) / 1e6;
        EXPECT_GT(firstFlush, 60.0);
        EXPECT_LE(firstFlush, 62.0);
        EXPECT_EQ(rig.io.checkClosedCalls, 1);
    }
}

TEST_F(StreamTest, ClosedPeerExplainsTheStallInsteadOfTheTimeOut)
{
    // The transport is asked whether the peer has gone before the time-out is reported. The FATAL
    // record throws from inside this callback, so its more exact reason replaces the general
    // time-out message.
    io.onCheckClosed = [] {
        RSYNC_LOG(rsync::LOG_FATAL, "SSH_CLOSED") << "The server closed the channel";
        return true;
    };
    EXPECT_EQ(failureText("SSH_CLOSED", [&] { stream.readInt(); }), "The server closed the channel");
    EXPECT_GT(clock.elapsedSeconds(), 120.0);
}

TEST_F(StreamTest, AnyProgressRestartsTheStallClock)
{
    // One byte every 50 seconds: 200 seconds in all, never 60 without progress. Each byte comes
    // just after a wait has timed out, so only the progress itself can restart the clock.
    double nextByte = 50;
    io.onWait = [&] {
        if (clock.elapsedSeconds() >= nextByte) {
            io.feedPause().feed("k");
            nextByte += 50;
        }
    };
    EXPECT_EQ(stream.readInt(), 0x6B6B6B6B);
    EXPECT_GT(clock.elapsedSeconds(), 199.0);
    // The transport is asked for held-back input after 60 seconds without progress. No such call
    // shows that each byte restarted the clock, even though 200 seconds passed in total.
    EXPECT_EQ(io.flushInputCalls, 0);
}

// The flag is set at 90 seconds, well before the 120-second time-out, and the stream must see it
// within 0.3 seconds. That holds only while single waits stay short.
TEST_F(StreamTest, CancelDuringAStallEndsTheOperationPromptly)
{
    for (bool reading : { true, false }) {
        SCOPED_TRACE(reading ? "reading" : "writing");
        Rig rig;
        // Refuses all writes for the writing pass. It makes no difference to the reading pass,
        // which has nothing to send.
        rig.io.writeLimit = 0;
        rig.io.onWait = [&] {
            if (rig.clock.elapsedSeconds() >= 90)
                rig.cancelFlag = 1;
        };
        EXPECT_EQ(failureText("RSYNC_CANCEL",
                      [&] {
                          if (reading)
                              rig.stream.readInt();
                          else
                              rig.stream.writeInt(1);
                      }),
            "The operation was cancelled by user");
        EXPECT_LT(rig.clock.elapsedSeconds(), 90.3);
    }
}

TEST_F(StreamTest, StallAndCancelEndTheOperationEvenWhenTheReportReturns)
{
    // A receiver that never throws (a stand-alone use of the engine) must not turn a time-out or
    // a cancel into an endless wait.
    log.throwFrom = INT_MAX;
    struct Case {
        const char* name;
        bool cancelled;
        const char* category;
    };
    const Case cases[] = {
        { "stall time-out", false, "STREAM_TIMEOUT" },
        { "cancel", true, "RSYNC_CANCEL" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.cancelFlag = c.cancelled ? 1 : 0;
        // A guard against hanging: if the stream went on waiting, the fake clock would pass 600
        // seconds and this exception would end the test. It is not an rsync::Exception, so the
        // handler below does not take it for the expected result.
        rig.io.onWait = [&] {
            if (rig.clock.elapsedSeconds() > 600)
                throw std::runtime_error("the stream kept waiting after the operation should have ended");
        };
        log.records.clear();
        try {
            rig.stream.readInt();
            ADD_FAILURE() << "the read returned";
        } catch (const rsync::Exception& e) {
            EXPECT_STREQ(e.category, c.category);
        }
        // Exactly one record is allowed, since a stream that reported and then carried on would
        // report again.
        ASSERT_EQ(log.records.size(), 1u);
        EXPECT_EQ(log.records[0].category, c.category);
        EXPECT_EQ(log.records[0].level, rsync::LOG_FATAL);
    }
}

// ---- Transport failures ----

TEST_F(StreamTest, TransportFailureIsFatal)
{
    struct Case {
        const char* name;
        std::function<void(Rig&)> setup;
        std::function<void(rsync::Stream&)> operation;
        const char* text;
    };
    // The name in brackets is the stream function that met the failure. The read-ahead row
    // delivers just the four header bytes, so its first processInput() succeeds and the second one
    // fails on the payload.
    const Case cases[] = {
        { "plain read", [](Rig& r) { r.io.feed("ab").feedFailure(); }, [](auto& s) { s.readInt(); },
            "The connection failed while reading (readAll)" },
        { "frame header",
            [](Rig& r) {
                r.stream.startMultiplexing();
                r.io.feedFailure();
            },
            [](auto& s) { s.readByte(); }, "The connection failed while reading (processInput)" },
        { "read-ahead",
            [](Rig& r) {
                r.stream.startMultiplexing();
                r.io.feed(frame(7, "abc").substr(0, 4)).feedFailure();
            },
            [](auto& s) {
                s.processInput();
                s.processInput();
            },
            "The connection failed while reading (processInput)" },
        { "write", [](Rig& r) { r.io.allowWrites({ ScriptedIO::kFail }); }, [](auto& s) { s.writeInt(1); },
            "The connection failed while writing (writeAll)" },
        { "tryFlush",
            [](Rig& r) {
                r.stream.startMultiplexing();
                r.stream.write("abc", 3);
                r.io.allowWrites({ ScriptedIO::kFail });
            },
            [](auto& s) { s.tryFlush(); }, "The connection failed while writing (tryFlush)" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        c.setup(rig);
        EXPECT_EQ(failureText("RSYNC_SOCKET", [&] { c.operation(rig.stream); }), c.text);
    }
}

// The scripts continue after the failure, or allow more writes, so that a stream which ignored it
// could finish. In the first row, taking the failure for a pause would return 0x04030201 as if it
// were valid.
TEST_F(StreamTest, TransportFailureEndsTheOperationEvenWhenTheReportReturns)
{
    log.throwFrom = INT_MAX;
    struct Case {
        const char* name;
        std::function<void(Rig&)> arrange;
        std::function<void(rsync::Stream&)> operation;
        const char* text;
    };
    const Case cases[] = {
        { "plain read", [](Rig& r) { r.io.feed(fromHex("01 02")).feedFailure().feed(fromHex("03 04")); },
            [](rsync::Stream& s) { s.readInt(); }, "The connection failed while reading (readAll)" },
        { "plain write",
            [](Rig& r) {
                r.io.allowWrites({ 2, ScriptedIO::kFail });
            },
            [](rsync::Stream& s) { s.writeInt(0x04030201); }, "The connection failed while writing (writeAll)" },
        { "frame header",
            [](Rig& r) {
                r.stream.startMultiplexing();
                r.io.feed(frame(7, "wxyz").substr(0, 2)).feedFailure();
            },
            [](rsync::Stream& s) { s.readInt(); }, "The connection failed while reading (processInput)" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        c.arrange(rig);
        log.records.clear();
        try {
            c.operation(rig.stream);
            ADD_FAILURE() << "a failed transport was taken for data";
        } catch (const rsync::Exception& e) {
            EXPECT_STREQ(e.category, "RSYNC_SOCKET");
            EXPECT_EQ(e.message, c.text);
        }
        EXPECT_EQ(log.records, (std::vector<LogRecord> { { "RSYNC_SOCKET", rsync::LOG_FATAL, c.text } }));
    }
}

// ---- Lines ----

TEST_F(StreamTest, ReadLineStopsAtNewlineOrNulAndDropsCarriageReturns)
{
    struct Case {
        const char* name;
        std::string input;
        std::vector<std::string> lines;
    };
    // The lengths are given explicitly because a string built from a plain literal would end at
    // the first NUL. A carriage return is dropped wherever it stands, so a\rb gives ab. In the row
    // of empty lines, the newline ends the first line and the NUL the second.
    const Case cases[] = {
        { "newline", "@RSYNCD: 30.0\n", { "@RSYNCD: 30.0" } },
        { "crlf", "hello\r\nworld\n", { "hello", "world" } },
        { "nul", std::string("abc\0def\0", 8), { "abc", "def" } },
        { "empty lines", std::string("\r\n\0", 3), { "", "" } },
        { "inner carriage return", "a\rb\n", { "ab" } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        // Chunks of two bytes can separate a carriage return from its newline, so the line has to
        // be assembled over several transport reads.
        rig.io.feedInChunks(c.input, 2, 1);
        for (const std::string& line : c.lines)
            EXPECT_EQ(rig.stream.readLine(), line);
        EXPECT_TRUE(rig.io.inputExhausted());
    }
}

TEST_F(StreamTest, WriteLineEndsWithOneNewlineOrNulAndBypassesTheBuffer)
{
    struct Case {
        std::string line;
        bool newline;
        std::string bytes;
    };
    // With a newline as the end mark, one that is already there is not doubled. With NUL as the
    // end mark, a newline in the text is ordinary content and stays.
    const Case cases[] = {
        { "x", true, "x\n" },
        { "x\n", true, "x\n" },
        { "", true, "\n" },
        { "x", false, std::string("x\0", 2) },
        { "x\n", false, std::string("x\n\0", 3) },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.line) + (c.newline ? " with newline" : " without"));
        Rig rig;
        rig.stream.startMultiplexing();
        rig.stream.startOutputFraming();
        // These seven bytes are written first but must still be pending at the end. The line
        // overtakes them and goes out without a frame header, even though framing is on.
        rig.stream.write("pending", 7);
        rig.stream.writeLine(c.line, c.newline);
        EXPECT_EQ(rig.io.written, c.bytes);
        EXPECT_EQ(rig.stream.pendingOutput(), 7);
    }
}

} // namespace
