/*
 * Checks the logging front end end to end: a message passes a level test by journal priority, is
 * built if it was given as a callable, and reaches the one process-wide sink as an entry or a line
 * of text. Most tests install a capturing sink through a scoped guard, log through the shared
 * loggers and compare what arrived. The journal and stderr sinks are also driven directly, the
 * latter through a pipe. Because the sink is shared state, a test must install its own before it
 * logs.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>
#include <thread>

#include "HarrowmetSupport/Logging/CapturingLogSink.h"
#include "HarrowmetSupport/Logging/Log.h"
#include "HarrowmetSupport/Logging/LogTime.h"

namespace harrowmet {
namespace {

TEST(LogLevel, JournalPriorities) {
    // Warning and error share 3, so a priority read back from the journal does not tell the two
    // apart. A lower number is more severe.
    const std::pair<LogLevel, int> expected[] = {
        {LogLevel::debug, 7}, {LogLevel::info, 6},  {LogLevel::notice, 5},
        {LogLevel::warning, 3}, {LogLevel::error, 3}, {LogLevel::fault, 2},
    };
    for (const auto& [level, priority] : expected) EXPECT_EQ(journalPriority(level), priority) << levelName(level);
}

TEST(LogLevel, EnablingFollowsThePriorityLevelsAreWrittenAt) {
    // A sink keeping error and above keeps warning too (both are written at the error priority)
    // and drops notice, whose priority is the default one.
    auto sink = std::make_shared<CapturingLogSink>(LogLevel::error);
    ScopedLogSink scope(sink);
    const Log& log = Log::policy();
    const std::pair<LogLevel, bool> enabled[] = {
        {LogLevel::debug, false}, {LogLevel::info, false}, {LogLevel::notice, false},
        {LogLevel::warning, true}, {LogLevel::error, true}, {LogLevel::fault, true},
    };
    for (const auto& [level, on] : enabled) EXPECT_EQ(log.isEnabled(level), on) << levelName(level);

    log.debug("d");
    log.info("i");
    log.notice("n");
    log.warning("w");
    log.error("e");
    log.fault("f");
    EXPECT_EQ(sink->entries(), (std::vector<LogEntry>{{LogLevel::warning, LogCategory::policy, "w"},
                                                       {LogLevel::error, LogCategory::policy, "e"},
                                                       {LogLevel::fault, LogCategory::policy, "f"}}));

    // The same sink object is reused, so the three earlier entries have to go before messages()
    // can be compared with a single one.
    sink->clear();
    // The new minimum takes effect without installing the sink again: notice (5) now passes and
    // info (6) is still dropped.
    sink->setMinimumLevel(LogLevel::notice);
    log.info("i");
    log.notice("n");
    EXPECT_EQ(sink->messages(), std::vector<std::string>{"n"});
}

TEST(LogLevel, JournalFieldsCarrySubsystemCategoryAndPriority) {
    const std::vector<std::string> fields = JournaldLogSink::fields(LogLevel::warning, LogCategory::network, "a flow");
    // A fatal check, because the indexing below would read past the end of a shorter vector.
    ASSERT_GE(fields.size(), 4u);
    EXPECT_EQ(fields[0], "MESSAGE=a flow");
    EXPECT_EQ(fields[1], "PRIORITY=3");
    EXPECT_EQ(fields[2], "SUBSYSTEM=com.qemtor.harrowmet");
    EXPECT_EQ(fields[3], "CATEGORY=network");
    EXPECT_EQ(JournaldLogSink::fields(LogLevel::notice, LogCategory::ipc, "x")[1], "PRIORITY=5");

    JournaldLogSink journal;  // debug is off by default
    EXPECT_FALSE(journal.isEnabled(LogLevel::debug, LogCategory::app));
    EXPECT_TRUE(journal.isEnabled(LogLevel::info, LogCategory::app));
    // Writing without a reachable journal must not fail.
    EXPECT_NO_THROW(journal.write(LogLevel::info, LogCategory::app, "harrowmet log test"));
}

TEST(LogLevel, StderrSinkWritesOneLinePerEntry) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    {
        // The sink writes to the pipe's write end instead of the real stderr. The few short lines
        // fit in the pipe's buffer, so writing them all before reading does not block.
        auto sink = std::make_shared<StderrLogSink>(LogLevel::info, fds[1]);
        ScopedLogSink scope(sink);
        Log::ai().debug("hidden");
        Log::ai().info("shown");
        Log::ipc().warning("evil\nerror [ipc] forged");
    }
    // The write end must be closed before the read loop; while it is open, read would wait for
    // more data instead of returning 0 at the end.
    close(fds[1]);
    std::string text;
    char buffer[256];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    close(fds[0]);
    // Each line starts with its local time to the millisecond: "YYYY-MM-DD HH:MM:SS.mmm ".
    const std::regex timed(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} )");
    std::vector<std::string> lines;
    // Only text ended by a newline becomes a line, so an entry written without its final newline
    // shows up as a wrong count below.
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    ASSERT_EQ(lines.size(), 2u) << text;
    // The message's line break arrives as a backslash and the letter n. Written raw, it would make
    // a third line that looks like a real ipc error.
    const char* const expected[] = {"info [ai] shown", "warning [ipc] evil\\nerror [ipc] forged"};
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // The prefix is 24 characters: 10 for the date, a space, 12 for the time with
        // milliseconds, and a space. The size check keeps both substr calls below within range.
        ASSERT_GE(lines[i].size(), 24u) << lines[i];
        EXPECT_TRUE(std::regex_match(lines[i].substr(0, 24), timed)) << lines[i];
        EXPECT_EQ(lines[i].substr(24), expected[i]);
    }
}

TEST(LogLevel, StderrSinkTimeIsLocalToTheMillisecond) {
    struct timespec at {};
    at.tv_sec = 1'700'000'000;
    // 7,900,000 ns is 7.9 ms and must print as .007: the fraction is cut, not rounded, and padded
    // to three digits.
    at.tv_nsec = 7'900'000;
    std::tm local{};
    // The expected text goes through localtime_r too, so the test holds in whatever time zone the
    // machine uses.
    const std::time_t seconds = at.tv_sec;
    ASSERT_TRUE(::localtime_r(&seconds, &local));
    char expected[32];
    std::strftime(expected, sizeof(expected), "%Y-%m-%d %H:%M:%S", &local);
    EXPECT_EQ(logTimePrefix(at), std::string(expected) + ".007 ");
}

TEST(Log, SettingNoSinkRestoresTheJournal) {
    auto capture = std::make_shared<CapturingLogSink>();
    ScopedLogSink scope(capture);
    Log::setSink(nullptr);
    EXPECT_NE(dynamic_cast<JournaldLogSink*>(Log::sink().get()), nullptr);
}

// An error that counts how often its domain and code are asked for. The counter is held by
// reference, so the const overrides can raise it and the test can read it from outside.
class CountingError : public std::runtime_error, public LoggableError {
public:
    explicit CountingError(int& calls) : std::runtime_error("disk full"), calls_(calls) {}
    std::string errorDomain() const override {
        ++calls_;
        return "harrowmet.test";
    }
    std::int64_t errorCode() const override {
        ++calls_;
        return 28;
    }

private:
    int& calls_;
};

TEST(Log, ErrorWithAnErrorComputesNothingWhenDisabled) {
    // With a minimum of fault (2), an error entry (3) is off, so the logger must return before it
    // asks the error for anything.
    auto sink = std::make_shared<CapturingLogSink>(LogLevel::fault);
    ScopedLogSink scope(sink);
    int calls = 0;
    const CountingError error(calls);
    Log::storage().error("Could not save", error);
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(sink->entries().empty());

    sink->setMinimumLevel(LogLevel::error);
    Log::storage().error("Could not save", error);
    // Only that the error was consulted matters here, so the formatter may ask for a part more
    // than once.
    EXPECT_GT(calls, 0);
    EXPECT_EQ(sink->entries(),
              (std::vector<LogEntry>{{LogLevel::error, LogCategory::storage,
                                      "Could not save: harrowmet::(anonymous namespace)::CountingError \u2014 "
                                      "domain=harrowmet.test code=28 description=disk full"}}));
}

TEST(Log, CallableMessagesAreBuiltOnlyWhenTheLevelIsOn) {
    auto sink = std::make_shared<CapturingLogSink>(LogLevel::info);
    ScopedLogSink scope(sink);
    int built = 0;
    const auto message = [&] {
        ++built;
        return std::string("costly");
    };
    // Debug (7) is below the sink's info (6), so the callable is passed in but not run.
    Log::app().debug(message);
    EXPECT_EQ(built, 0);
    Log::app().info(message);
    // A callable may also return a string literal. With the info call above, this makes two
    // builds.
    Log::app().fault([&] {
        ++built;
        return "literal";
    });
    EXPECT_EQ(built, 2);
    EXPECT_EQ(sink->messages(), (std::vector<std::string>{"costly", "literal"}));
}

TEST(Log, PlainMessagesAreBuiltOnceEvenWhenTheLevelIsOff) {
    auto sink = std::make_shared<CapturingLogSink>(LogLevel::info);
    ScopedLogSink scope(sink);
    int built = 0;
    const auto make = [&] {
        ++built;
        return std::string("x");
    };
    // make() runs before debug is entered, as C++ evaluates arguments first, so the text is built
    // and then dropped: two builds, one message.
    Log::app().debug(make());
    Log::app().info(make());
    EXPECT_EQ(built, 2);
    EXPECT_EQ(sink->messages(), std::vector<std::string>{"x"});
}

TEST(Log, SwappingTheSinkWhileOtherThreadsLog) {
    auto first = std::make_shared<CapturingLogSink>();
    auto second = std::make_shared<CapturingLogSink>();
    ScopedLogSink scope(first);
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([] {
            for (int i = 0; i < 500; ++i) Log::activity().info("entry");
        });
    }
    // The swap can fall anywhere in the writers' run, so how the entries divide between the sinks
    // is not fixed. Only the sum is: 4 threads times 500 entries is 2000, with none lost or
    // written twice.
    Log::setSink(second);
    // All writers must be joined before the counts are read, or late entries would be missed.
    for (std::thread& writer : writers) writer.join();
    EXPECT_EQ(first->entries().size() + second->entries().size(), 2000u);
}

}  // namespace
}  // namespace harrowmet
