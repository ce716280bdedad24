/*
 * Runs a ProtectionPauser on a simulated clock and stored settings, with the filter and endpoint
 * switches replaced by functions that log their names. Tests build a World, act through it, then
 * look at the paused state, the date in storage and the order of switch calls. The stored date
 * carries a pause across a load, while the simulated clock decides when a timer fires, so a test
 * can advance that clock or move the wall-clock date on its own.
 */
#include "Application/Services/Protection/ProtectionPauser.h"

#include <gtest/gtest.h>

#include <chrono>

#include "Storage/Models/SettingsKey.h"
#include "Storage/SQLite/SQLiteError.h"
#include "Storage/SQLite/StorageError.h"
#include "Support/ServiceTestSupport.h"

namespace harrowmet {
namespace protection_pauser_tests {

using namespace harrowmet::testing;
using namespace std::chrono_literals;

// Takes the name by value so that the coroutine frame owns it; a reference could outlive the
// temporary made from the literal at the call.
Task<void> note(std::vector<std::string>* calls, std::string name) {
    calls->push_back(std::move(name));
    co_return;
}

// The control functions capture this, so a World has to stay where it was built. The harness is
// declared before the pauser and therefore outlives it.
struct World {
    ServiceHarness h;
    std::vector<std::string> calls;
    std::unique_ptr<ProtectionPauser> pauser;

    World() {
        ProtectionPauser::Control control{
            [this] { return note(&calls, "disableFilter"); }, [this] { return note(&calls, "enableFilter"); },
            [this] { return note(&calls, "disableEndpoint"); }, [this] { return note(&calls, "enableEndpoint"); }};
        pauser = std::make_unique<ProtectionPauser>(control, h.settings, h.main, h.clock);
    }
    // Settles first so that queued work can still reach the pauser, then again for whatever its
    // destruction leaves queued, while the harness exists.
    ~World() {
        h.settle();
        pauser.reset();
        h.settle();
    }
    // Goes to the settings storage directly, past the pauser, to see what was persisted; store
    // plants a date as if an earlier run had left it.
    std::optional<Date> stored() { return h.run(h.storage.settings->value(SettingsKeys::protectionPausedUntil())); }
    void store(Date date) { h.run(h.storage.settings->set(date, SettingsKeys::protectionPausedUntil())); }
    void pause(std::optional<Duration> duration) {
        h.run(pauser->pause(duration));
        h.settle();
    }
    void advance(Duration by) {
        h.clock.advance(by, h.main);
        h.settle();
    }
    Date now() const { return h.clock.currentDate(); }
    const std::vector<std::string> off{"disableFilter", "disableEndpoint"};
    const std::vector<std::string> on{"enableFilter", "enableEndpoint"};
};

TEST(ProtectionPauser, IndefinitePause) {
    World w;
    CapturedLog log;
    w.pause(std::nullopt);
    EXPECT_EQ(w.stored(), ProtectionPauser::distantFuture);
    EXPECT_TRUE(w.pauser->isPaused());
    EXPECT_EQ(w.pauser->automaticResumeDate(), std::nullopt);
    EXPECT_EQ(w.h.clock.pendingTimers(), 0u);
    EXPECT_EQ(w.calls, w.off);
    EXPECT_TRUE(log.contains(LogLevel::notice, "Protection paused until resumed"));

    w.h.run(w.pauser->resume());
    EXPECT_FALSE(w.pauser->isPaused());
    EXPECT_EQ(w.stored(), std::nullopt);
    EXPECT_TRUE(log.contains(LogLevel::notice, "Protection resumed"));
}

TEST(ProtectionPauser, TimedPauseCountsWholeSecondsAndResumesByItself) {
    World w;
    CapturedLog log;
    const Date start = w.now();
    // The fraction is dropped: 90.7 seconds become 90, so the pause holds at 89 seconds and ends
    // one second later.
    w.pause(durationFromSeconds(90.7));
    EXPECT_EQ(w.stored(), start.addingTimeInterval(90));
    EXPECT_EQ(w.pauser->automaticResumeDate(), start.addingTimeInterval(90));
    EXPECT_TRUE(log.contains(LogLevel::notice, "Protection paused temporarily"));
    w.advance(89s);
    EXPECT_TRUE(w.pauser->isPaused());
    w.advance(1s);
    EXPECT_FALSE(w.pauser->isPaused());
    EXPECT_EQ(w.stored(), std::nullopt);
    EXPECT_EQ(w.calls, (std::vector<std::string>{"disableFilter", "disableEndpoint", "enableFilter", "enableEndpoint"}));
    EXPECT_TRUE(log.contains(LogLevel::notice, "Protection resumed automatically"));

    w.pause(15min);
    EXPECT_EQ(w.pauser->automaticResumeDate(), w.now().addingTimeInterval(900));
}

TEST(ProtectionPauser, LoadingRestoresOrResumes) {
    {
        World w;
        CapturedLog log;
        // A date five seconds in the past is a pause that ran out before loading: both switches go
        // on and the stored date is removed.
        w.store(w.now().addingTimeInterval(-5));
        w.h.run(w.pauser->load());
        EXPECT_FALSE(w.pauser->isPaused());
        EXPECT_EQ(w.stored(), std::nullopt);
        EXPECT_EQ(w.calls, w.on);
        EXPECT_TRUE(log.contains(LogLevel::notice, "Protection resumed automatically"));
    }
    {
        World w;
        // With 600 seconds left, loading arms one timer and calls no switch; the switching off is
        // not repeated.
        w.store(w.now().addingTimeInterval(600));
        w.h.run(w.pauser->load());
        EXPECT_TRUE(w.pauser->isPaused());
        EXPECT_TRUE(w.calls.empty());
        EXPECT_EQ(w.h.clock.pendingTimers(), 1u);
        w.advance(599s);
        EXPECT_TRUE(w.pauser->isPaused());
        w.advance(1s);
        EXPECT_FALSE(w.pauser->isPaused());
        EXPECT_EQ(w.calls, w.on);
    }
    {
        World w;
        w.store(ProtectionPauser::distantFuture);
        w.h.run(w.pauser->load());
        EXPECT_EQ(w.pauser->pausedUntil(), ProtectionPauser::distantFuture);
        EXPECT_EQ(w.h.clock.pendingTimers(), 0u);
        EXPECT_TRUE(w.calls.empty());
    }
}

TEST(ProtectionPauser, AReplacedTimerNeverFiresAndCancellingTurnsNothingOn) {
    World w;
    w.pause(60min);
    // Five minutes replace the hour. The further 60 minutes advanced below pass the first pause's
    // own end, so the empty call list shows that its timer is gone.
    w.pause(5min);
    w.advance(5min);
    EXPECT_FALSE(w.pauser->isPaused());
    w.calls.clear();
    w.advance(60min);
    EXPECT_TRUE(w.calls.empty());

    w.pause(10min);
    w.calls.clear();
    w.h.run(w.pauser->cancelWithoutResuming());
    EXPECT_FALSE(w.pauser->isPaused());
    EXPECT_EQ(w.stored(), std::nullopt);
    w.advance(20min);
    EXPECT_TRUE(w.calls.empty());

    w.h.run(w.pauser->resume());  // not paused: still turns both on
    EXPECT_EQ(w.calls, w.on);
}

TEST(ProtectionPauser, AFailedWriteStartsNoPause) {
    World w;
    const auto failure = std::make_exception_ptr(StorageError::query(SQLiteError(1, "x")));
    // Fails the next write of this key. With the date unsaved no switch is called, so protection
    // is not turned off without a record of when it should return.
    w.h.settings->failures.failNext("write:protection.pausedUntil", failure);
    w.pause(5min);
    EXPECT_FALSE(w.pauser->isPaused());
    EXPECT_TRUE(w.calls.empty());
    ASSERT_TRUE(w.pauser->lastError());
    EXPECT_EQ(w.pauser->lastError()->messageKey, "storage.error.query");

    // During a pause, a failed replacement keeps the pause in force, timer included.
    w.pause(10min);
    const auto until = w.pauser->pausedUntil();
    w.h.settings->failures.failNext("write:protection.pausedUntil", failure);
    w.pause(std::nullopt);
    EXPECT_EQ(w.pauser->pausedUntil(), until);
    EXPECT_EQ(w.stored(), until);
    w.advance(10min);
    EXPECT_FALSE(w.pauser->isPaused());
}

TEST(ProtectionPauser, AClockSetBackCannotStretchAPause) {
    World w;
    w.pause(90s);
    // The stored date is now about an hour further away by the wall clock, yet 90 seconds of
    // elapsed time still end the pause.
    w.h.clock.setCurrentDate(w.now().addingTimeInterval(-3600));
    w.advance(90s);
    EXPECT_FALSE(w.pauser->isPaused());
    EXPECT_EQ(w.calls, (std::vector<std::string>{"disableFilter", "disableEndpoint", "enableFilter", "enableEndpoint"}));

    // A restored pause keeps what remained of it when loaded, whatever the wall clock does next.
    World restored;
    restored.store(restored.now().addingTimeInterval(600));
    restored.h.run(restored.pauser->load());
    restored.h.clock.setCurrentDate(restored.now().addingTimeInterval(-3600));
    restored.advance(599s);
    EXPECT_TRUE(restored.pauser->isPaused());
    restored.advance(1s);
    EXPECT_FALSE(restored.pauser->isPaused());

    // Set forward, the stored date ends it when its time comes by the wall clock.
    w.pause(10min);
    // An hour forward passes the ten-minute date without advancing the timer, so here the
    // comparison with the stored date has to end the pause.
    w.h.clock.setCurrentDate(w.now().addingTimeInterval(3600));
    w.h.run(w.pauser->autoResumeIfDue());
    EXPECT_FALSE(w.pauser->isPaused());
}

}  // namespace protection_pauser_tests
}  // namespace harrowmet
