/*
 * Exercises a typed callback port that is connected to member functions of plain objects and then
 * called like a function. With one connection the port's target is that receiver's own Inport;
 * from the second on it is an InportDelegate that passes the call along in connection order. The
 * receivers log into a vector owned by the test, so order and arguments are checked as well as
 * answers.
 */
#include "block/outport.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

struct Recorder {
    Recorder(std::vector<std::string>* calls, std::string name, bool answer = false)
        : calls(calls)
        , name(std::move(name))
        , answer(answer)
    {
    }

    void onEvent(const char* text) { calls->push_back(name + ":" + text); }
    bool onQuestion(const char* server, const char*)
    {
        calls->push_back(name + ":" + server);
        return answer;
    }
    // Throws its own name as a std::string, so the catch can tell which receiver threw.
    void onThrow(const char*) { throw std::string(name); }

    std::vector<std::string>* calls;
    std::string name;
    bool answer;
};

using EventPort = Outport<void(const char*)>;
using QuestionPort = Outport<bool(const char*, const char*)>;

TEST(Outport, UnconnectedVoidPortDoesNothing)
{
    EventPort port;
    EXPECT_EQ(port.target, nullptr);
    EXPECT_NO_THROW(port("ignored"));
}

TEST(Outport, UnconnectedValuePortThrowsNotConnected)
{
    QuestionPort port;
    // A void call can quietly do nothing, but here there is no bool to give back, so the call
    // throws.
    EXPECT_THROW(port("host", "fp"), block::impl::outport_not_connected);
}

TEST(Outport, SingleReceiverIsCalledDirectly)
{
    std::vector<std::string> calls;
    Recorder a(&calls, "a", true);
    QuestionPort port;
    port.connect(&a, &Recorder::onQuestion);
    using Receiver = block::impl::Inport<Recorder, bool(const char*, const char*)>;
    EXPECT_NE(dynamic_cast<Receiver*>(port.target.get()), nullptr);
    EXPECT_TRUE(port("server", "fp"));
    EXPECT_EQ(calls, std::vector<std::string>({ "a:server" }));
}

TEST(Outport, FanOutKeepsConnectionOrderWhileGrowing)
{
    std::vector<std::string> calls;
    std::vector<Recorder> receivers;
    receivers.reserve(9);
    // All nine are built before the first connect, because the port is given their addresses and a
    // vector that grew later would move them.
    for (int i = 0; i < 9; ++i)
        receivers.emplace_back(&calls, std::to_string(i));

    EventPort port;
    using Delegate = block::impl::InportDelegate<void(const char*)>;
    // Indexed by receivers minus one. The first entry is not compared, as one receiver needs no
    // delegate; two to four fit in 4, the fifth doubles it to 8 and the ninth to 16.
    const int expectedCapacity[] = { 0, 4, 4, 4, 8, 8, 8, 8, 16 };
    for (int i = 0; i < 9; ++i) {
        port.connect(&receivers[i], &Recorder::onEvent);
        auto* delegate = dynamic_cast<Delegate*>(port.target.get());
        if (i < 1) {
            EXPECT_EQ(delegate, nullptr);
            continue;
        }
        ASSERT_NE(delegate, nullptr) << "after " << i + 1 << " receivers";
        EXPECT_EQ(delegate->count, i + 1);
        EXPECT_EQ(delegate->capacity, expectedCapacity[i]);
    }

    port("x");
    std::vector<std::string> expected;
    for (int i = 0; i < 9; ++i)
        expected.push_back(std::to_string(i) + ":x");
    EXPECT_EQ(calls, expected);
}

TEST(Outport, ValuePortAnswersWithTheLastReceiver)
{
    std::vector<std::string> calls;
    Recorder first(&calls, "first", true);
    Recorder second(&calls, "second", false);
    QuestionPort port;
    port.connect(&first, &Recorder::onQuestion);
    port.connect(&second, &Recorder::onQuestion);
    // The first receiver says true, so a false result rules out combining the answers with "or";
    // the third receiver below rules out "and".
    EXPECT_FALSE(port("server", "fp"));
    EXPECT_EQ(calls, std::vector<std::string>({ "first:server", "second:server" }));

    Recorder third(&calls, "third", true);
    port.connect(&third, &Recorder::onQuestion);
    EXPECT_TRUE(port("s", "fp"));
}

TEST(Outport, ThrowingReceiverEndsTheFanOut)
{
    std::vector<std::string> calls;
    Recorder before(&calls, "before");
    Recorder thrower(&calls, "thrower");
    Recorder after(&calls, "after");
    EventPort port;
    port.connect(&before, &Recorder::onEvent);
    port.connect(&thrower, &Recorder::onThrow);
    port.connect(&after, &Recorder::onEvent);

    try {
        port("x");
        FAIL() << "the receiver's exception was swallowed";
    } catch (const std::string& who) {
        EXPECT_EQ(who, "thrower");
    }
    EXPECT_EQ(calls, std::vector<std::string>({ "before:x" }));
}

} // namespace
