/*
 * Runs JournaldLogSink against injected senders that stall, record or throw, and checks which
 * entries arrive and in what order. A last test covers how Log words exception pointers.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "HarrowmetSupport/Logging/CapturingLogSink.h"
#include "HarrowmetSupport/Logging/Log.h"

namespace harrowmet {
namespace {

/// A journal that takes entries only when let through.
struct GatedJournal {
    // Guards the flags and messages below, which the sink's sending thread and the test thread
    // share.
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    bool entered = false;
    std::vector<std::string> messages;

    // The wait releases the mutex, so the test can go on while the sender hangs. Once open is set,
    // later entries pass straight through. The lambda captures this, so the journal must be
    // declared before the sink and outlive it.
    JournaldLogSink::Sender sender() {
        return [this](const std::vector<std::string>& fields) {
            std::unique_lock lock(mutex);
            entered = true;
            changed.notify_all();
            changed.wait(lock, [this] { return open; });
            messages.push_back(fields.at(0));
        };
    }
    void waitUntilEntered() {
        std::unique_lock lock(mutex);
        // The limit turns a sink that never sends into a failed test instead of a hang.
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [this] { return entered; }));
    }
    void letThrough() {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
};

// The queue holds 2 entries. "one" has already left it and hangs in the sender, "two" and "three"
// fill it, and "four" and "five" are dropped. After the release the count of 2 dropped entries is
// sent ahead of the queued ones.
TEST(JournaldLogSink, AStalledJournalNeverBlocksWriters) {
    GatedJournal journal;
    JournaldLogSink sink(LogLevel::debug, 2, journal.sender());
    sink.write(LogLevel::info, LogCategory::app, "one");
    // Without this wait "one" might still occupy a queue place, and a different set of entries
    // would be dropped.
    journal.waitUntilEntered();  // the sending thread now hangs in the journal
    for (const char* message : {"two", "three", "four", "five"}) sink.write(LogLevel::info, LogCategory::app, message);
    journal.letThrough();
    ASSERT_TRUE(sink.flush(std::chrono::seconds(30)));
    std::lock_guard lock(journal.mutex);
    EXPECT_EQ(journal.messages, (std::vector<std::string>{"MESSAGE=one", "MESSAGE=2 log entries dropped",
                                                          "MESSAGE=two", "MESSAGE=three"}));
}

// The inner scope destroys the sink before the checks, with no flush call, so the destructor
// itself has to deliver all ten entries in order.
TEST(JournaldLogSink, SendsWhatIsQueuedBeforeItGoes) {
    std::vector<std::string> sent;
    {
        JournaldLogSink sink(LogLevel::info, 100, [&](const std::vector<std::string>& fields) { sent.push_back(fields[0]); });
        for (int i = 0; i < 10; ++i) sink.write(LogLevel::notice, LogCategory::ipc, std::to_string(i));
    }
    ASSERT_EQ(sent.size(), 10u);
    EXPECT_EQ(sent.front(), "MESSAGE=0");
    EXPECT_EQ(sent.back(), "MESSAGE=9");
}

TEST(JournaldLogSink, AFailingJournalLosesOnlyTheEntry) {
    std::vector<std::string> sent;
    JournaldLogSink sink(LogLevel::info, 100, [&](const std::vector<std::string>& fields) {
        // Thrown out of the sender; the flush must still succeed and the next entry still arrive.
        if (fields[0] == "MESSAGE=bad") throw std::runtime_error("journal gone");
        sent.push_back(fields[0]);
    });
    sink.write(LogLevel::info, LogCategory::app, "bad");
    sink.write(LogLevel::info, LogCategory::app, "good");
    ASSERT_TRUE(sink.flush(std::chrono::seconds(30)));
    EXPECT_EQ(sent, std::vector<std::string>{"MESSAGE=good"});
}

// The three pointers take different paths: a std::exception gives type, domain, code and
// description, a thrown int has none of these and becomes "unknown error", and a null pointer
// leaves the bare message.
TEST(Log, ErrorWithACaughtExceptionPointer) {
    auto sink = std::make_shared<CapturingLogSink>();
    ScopedLogSink scope(sink);
    Log::app().error("Failed", std::make_exception_ptr(std::out_of_range("index 3")));
    Log::app().error("Odd", std::make_exception_ptr(42));
    Log::app().error("Nothing", std::exception_ptr());
    EXPECT_EQ(sink->messages(),
              (std::vector<std::string>{"Failed: std::out_of_range \u2014 domain=std::out_of_range code=0 description=index 3",
                                        "Odd: unknown error", "Nothing"}));
}

}  // namespace
}  // namespace harrowmet
