/*
 * Exercises the activity store and its retention step against a real table, on a clock and
 * executor that the tests drive by hand. An event goes through the exclusion check and the batch
 * callback into the in-memory window and, through a chain of writes, into the table; the feed
 * shown to the user is rebuilt from the window after an interval. The repository wrapper sits
 * between store and table, so a test can hold a call at a gate, make it fail, or read back the
 * order of calls. Tests therefore follow one pattern: close a gate, start work, run the main
 * executor until it is idle, open the gate, settle, then compare the feed with the table.
 */
#include "Application/Services/Activity/ActivityStore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <set>
#include <stdexcept>
#include <thread>

#include "Application/Services/Activity/ActivityRetention.h"
#include "FirewallCore/Support/Text.h"
#include "SharedModels/IPC/XPCPayload.h"
#include "Support/ServiceTestSupport.h"

namespace harrowmet {
namespace activity_store_tests {

using namespace harrowmet::testing;
using namespace std::chrono_literals;
using Kind = ActivityEvent::Kind;
using Outcome = ActivityEvent::Outcome;

// The defaults describe one allowed network event, so a test names only the facts it depends on.
// Designated initializers have to follow the order of declaration, which means that reordering
// these fields breaks the callers that set several of them.
struct EventFacts {
    std::string subject;
    std::string target = "example.com";
    Outcome outcome = Outcome::allowed;
    Kind kind = Kind::network;
    std::int64_t occurrences = 1;
    bool apple = false;
    std::optional<std::string> team = std::nullopt;
    double at = 1'700'000'000;
};

// Port 443 and the outbound direction are filled in for network events only; file and process
// events carry neither. The policy source is the same throughout, since no test here varies it.
ActivityEvent eventOf(const EventFacts& s) {
    return ActivityEvent(Date::fromSecondsSince1970(s.at), s.kind, s.subject, s.team, std::nullopt, s.target,
                         s.kind == Kind::network ? std::optional<std::uint16_t>(443) : std::nullopt, std::nullopt,
                         s.outcome, PolicySource::global,
                         s.kind == Kind::network ? std::optional<NetworkDirection>(NetworkDirection::outbound) : std::nullopt,
                         s.occurrences, s.apple, std::nullopt, std::nullopt, {});
}

// Shorthand for an allowed network event. Events made without a time share the same second, so
// tests that depend on order or age pass their own.
ActivityEvent eventOf(const std::string& subject, const std::string& target, double at = 1'700'000'000) {
    return eventOf(EventFacts{.subject = subject, .target = target, .at = at});
}

ActivityBatch batchOf(std::vector<ActivityEvent> events, std::int64_t dropped = 0) {
    return ActivityBatch{std::move(events), dropped};
}

/// The in-memory activity table, with gates on appends, on deletes and on reads, scripted failures
/// and the calls in order of arrival.
class ControllableActivityRepository final : public ActivityRepository {
public:
    ControllableActivityRepository(std::shared_ptr<ActivityRepository> inner, std::shared_ptr<InFlight> inFlight)
        : inner_(std::move(inner)), inFlight_(std::move(inFlight)) {}

    // A name is in calls but not yet in started while its operation waits at a gate. Comparing the
    // two lists shows whether the store held a call back itself or issued it and is waiting for
    // it.
    std::vector<std::string> calls;    // as called
    std::vector<std::string> started;  // as they passed their gate
    std::vector<std::size_t> appendSizes;
    // The gates are separate so that a test can hold one sort of call while the others go on, for
    // example a read kept open while a batch tries to write.
    Gate writeGate;   // append
    Gate deleteGate;  // prune, remove
    Gate readGate;
    // Looked up by the name given to run, after the gate and before the table is touched. A
    // scripted failure therefore leaves the table as it was, yet the call still appears in both
    // lists.
    Failures failures;

    Task<void> append(std::vector<ActivityEvent> events) override {
        // The size has to be taken before the events are moved on. It is recorded when the call
        // arrives, so a batch that is held or that fails later is counted too.
        appendSizes.push_back(events.size());
        co_await run<bool>("append", writeGate, appendAndTrue(std::move(events)));
    }
    // recent and count go straight to the table: they are not gated, recorded or made to fail, and
    // so do not show up in the call lists that the tests compare.
    Task<std::vector<ActivityEvent>> recent(std::int64_t limit, ActivityFilter filter) override {
        co_return co_await inner_->recent(limit, std::move(filter));
    }
    Task<std::vector<ActivityEvent>> recentPerBucket(std::int64_t perBucket, std::int64_t limit) override {
        co_return co_await run("recentPerBucket", readGate, inner_->recentPerBucket(perBucket, limit));
    }
    Task<std::int64_t> count(ActivityFilter filter) override { co_return co_await inner_->count(std::move(filter)); }
    Task<std::int64_t> prune(Date olderThan) override { co_return co_await run("prune", deleteGate, inner_->prune(olderThan)); }
    Task<std::int64_t> pruneKeepingNewestPerBucket(std::int64_t n) override {
        co_return co_await run("pruneKeepingNewestPerBucket", deleteGate, inner_->pruneKeepingNewestPerBucket(n));
    }
    Task<std::int64_t> pruneKeepingNewest(std::int64_t n) override {
        co_return co_await run("pruneKeepingNewest", deleteGate, inner_->pruneKeepingNewest(n));
    }
    Task<std::int64_t> remove(std::string subjectIdentifier) override {
        co_return co_await run("remove", deleteGate, inner_->remove(std::move(subjectIdentifier)));
    }

private:
    // run keeps the result of its operation in a variable, which cannot be done with void.
    // Returning a bool lets append share the gate, the failures and the counting with the other
    // calls.
    Task<bool> appendAndTrue(std::vector<ActivityEvent> events) {
        co_await inner_->append(std::move(events));
        co_return true;
    }

    template <class T>
    Task<T> run(std::string name, Gate& gate, Task<T> operation) {
        calls.push_back(name);
        co_await gate.pass();
        started.push_back(name);
        // Thrown before the counter goes up, so this path has nothing to undo.
        if (auto error = failures.take(name)) std::rethrow_exception(error);
        // The harness holds the same counter. It has to come back down on success and on failure
        // alike, or the harness would go on seeing work in flight after the call had ended.
        ++inFlight_->count;
        try {
            T result = co_await std::move(operation);
            --inFlight_->count;
            co_return result;
        } catch (...) {
            --inFlight_->count;
            throw;
        }
    }

    std::shared_ptr<ActivityRepository> inner_;
    std::shared_ptr<InFlight> inFlight_;
};

// The order of the members matters: the repository is built from the harness, the store from both,
// and destruction runs the other way, so the harness outlives everything that refers to its clock,
// executor and storage.
struct World {
    ServiceHarness h;
    std::shared_ptr<ControllableActivityRepository> repository =
        std::make_shared<ControllableActivityRepository>(h.storage.activity, h.inFlight);
    // The one second is the refresh interval that refresh() below steps over; change both
    // together.
    std::unique_ptr<ActivityStore> store = std::make_unique<ActivityStore>(repository, 1s, h.main, h.clock);

    // Work in progress finishes while the store still exists, then the store goes, and the second
    // settle runs what its destruction left queued while the harness is still there to run it. A
    // test may already have reset the store, in which case the reset here does nothing.
    ~World() {
        h.settle();
        store.reset();
        h.settle();
    }

    /// Takes the batch in and lets its write (and everything else queued) finish; timers stay.
    void ingest(std::vector<ActivityEvent> events, std::int64_t dropped = 0) {
        store->ingest(batchOf(std::move(events), dropped));
        h.settle();
    }
    /// Lets the deferred refresh run.
    void refresh() {
        // Exactly the interval given to the store, counted from now. A timer set by an earlier
        // ingest is due by then, and one set at this moment is just due.
        h.clock.advance(1s, h.main);
        h.settle();
    }
    // Reads the harness's table directly and not through the wrapper, so looking at the result
    // neither waits at a gate nor adds to the recorded calls.
    std::vector<ActivityEvent> stored() { return h.run(h.storage.activity->recent(-1, ActivityFilter::all())); }
    // A multiset keeps duplicates, so a target written twice makes a comparison fail where a set
    // would hide it.
    std::multiset<std::string> storedTargets() {
        std::multiset<std::string> out;
        for (const auto& e : stored()) out.insert(e.target());
        return out;
    }
    // What the user would see: the groups left after filter, search and the choice about platform
    // activity, as of the last refresh. Events taken in since then are missing until the next one.
    std::multiset<std::string> feedTargets() const {
        std::multiset<std::string> out;
        for (const auto& g : store->groups())
            for (const auto& t : g.targets) out.insert(t);
        return out;
    }
    std::multiset<std::string> windowTargets() const {
        std::multiset<std::string> out;
        // The snapshot is kept in a local variable so that the groups stay alive for the whole
        // loop; dereferencing the returned temporary in the loop header would not guarantee that.
        const ActivityStore::GroupsSnapshot groups = store->unfilteredGroups();
        for (const auto& g : *groups)
            for (const auto& t : g.targets) out.insert(t);
        return out;
    }
};

// Excluding the subjects removes the events but not the batch. The callback still hears of 0
// events and 7 drops, and an append of size 0 still goes out, so the drop count does not depend on
// whether an event survived.
TEST(ActivityStoreIngest, AllExcludedBatchStillCountsDropsCallsBackAndWrites) {
    World w;
    std::vector<std::pair<std::size_t, std::int64_t>> told;
    std::vector<std::pair<std::string, std::optional<std::string>>> asked;
    w.store->onBatch = [&](const std::vector<ActivityEvent>& events, std::int64_t dropped) {
        told.emplace_back(events.size(), dropped);
    };
    w.store->excludesSubject = [&](std::string_view subject, const std::optional<std::string>& team) {
        asked.emplace_back(std::string(subject), team);
        return subject == "org.trusted";
    };

    w.ingest({eventOf(EventFacts{.subject = "org.trusted", .target = "a", .team = "TEAM1"}),
              eventOf(EventFacts{.subject = "org.trusted", .target = "b", .occurrences = 4})},
             7);
    EXPECT_EQ(w.store->droppedCount(), 7);
    EXPECT_EQ(w.store->totalIngested(), 0);
    EXPECT_EQ(told, (std::vector<std::pair<std::size_t, std::int64_t>>{{0, 7}}));
    // The first event carries a team and the second does not, so the first question shows that the
    // team reaches the check along with the subject.
    EXPECT_EQ(asked.front(), (std::pair<std::string, std::optional<std::string>>{"org.trusted", "TEAM1"}));
    EXPECT_EQ(w.repository->appendSizes, (std::vector<std::size_t>{0}));
    w.refresh();
    EXPECT_TRUE(w.store->groups().empty());
    EXPECT_TRUE(w.stored().empty());

    // A mixed batch keeps the rest, counts their occurrences and adds its drops.
    w.ingest({eventOf(EventFacts{.subject = "org.trusted", .target = "c"}),
              eventOf(EventFacts{.subject = "org.kept", .target = "d", .occurrences = 3})},
             2);
    EXPECT_EQ(w.store->droppedCount(), 9);
    // The total counts occurrences, not events: the one event kept stands for 3. The excluded one
    // adds nothing, while the drops add up to 7 + 2 = 9.
    EXPECT_EQ(w.store->totalIngested(), 3);
    EXPECT_EQ(told.back(), (std::pair<std::size_t, std::int64_t>{1, 2}));
    EXPECT_EQ(w.storedTargets(), (std::multiset<std::string>{"d"}));
}

// The first batch sets the timer and a later one joins it without pushing it back. With batches at
// 0 ms and 300 ms the feed is untouched at 999 ms and refreshed once at 1000 ms, showing both.
TEST(ActivityStoreIngest, BatchesWithinTheIntervalShareOneRefresh) {
    World w;
    int refreshes = 0;
    auto subscription = w.store->observeGroups([&](const auto&) { ++refreshes; });

    w.store->ingest(batchOf({eventOf("org.a", "first")}));
    w.h.settle();
    w.h.clock.advance(300ms, w.h.main);
    w.store->ingest(batchOf({eventOf("org.b", "second")}));
    w.h.settle();
    // 300 ms + 699 ms = 999 ms, the last moment before the refresh is due.
    w.h.clock.advance(699ms, w.h.main);
    w.h.settle();
    EXPECT_EQ(refreshes, 0);
    EXPECT_TRUE(w.store->groups().empty());

    w.h.clock.advance(1ms, w.h.main);  // 1 s after the first batch
    w.h.settle();
    EXPECT_EQ(refreshes, 1);
    EXPECT_EQ(w.feedTargets(), (std::multiset<std::string>{"first", "second"}));
    EXPECT_EQ(w.store->summary().total, 2);

    // A refresh does not set a new timer for itself, so an idle store leaves the clock with
    // nothing pending.
    w.h.clock.advance(5s, w.h.main);
    w.h.settle();
    EXPECT_EQ(refreshes, 1);
    EXPECT_EQ(w.h.clock.pendingTimers(), 0u);

    // The next batch after a refresh waits its own interval.
    w.store->ingest(batchOf({eventOf("org.c", "third")}));
    w.h.settle();
    w.h.clock.advance(999ms, w.h.main);
    w.h.settle();
    EXPECT_EQ(refreshes, 1);
    w.h.clock.advance(1ms, w.h.main);
    w.h.settle();
    EXPECT_EQ(refreshes, 2);
}

// Decoding happens in the call itself, and only a decoded batch is handed to the main executor.
// Payloads that cannot be decoded are logged and queue nothing, including one that is valid JSON
// but lacks a field.
TEST(ActivityStoreIngest, DataIsDecodedHereAndTakenInOnTheMainExecutor) {
    World w;
    CapturedLog log;
    w.store->ingest(std::string_view("not json"));
    w.store->ingest(std::string_view(R"({"events": []})"));  // droppedCount missing
    EXPECT_EQ(w.h.main.pendingCount(), 0u);
    EXPECT_TRUE(log.contains(LogLevel::warning, "Dropped undecodable activity payload"));

    const std::string data = xpc::encodePayload(batchOf({eventOf("org.a", "host.example")}, 3));
    w.store->ingest(std::string_view(data));
    // The payload carries 3 drops, but the state changes only when the main executor runs the
    // queued batch. This lets other threads call ingest without touching the store's state.
    EXPECT_EQ(w.store->droppedCount(), 0);  // not before the main executor runs it
    w.h.settle();
    EXPECT_EQ(w.store->droppedCount(), 3);
    EXPECT_EQ(w.storedTargets(), (std::multiset<std::string>{"host.example"}));
}

// Two threads send 25 payloads each, with one event and one drop apiece, so total, drops and rows
// must each come to 50. Subject and target together differ for each event, which keeps events from
// being folded into one and lowering the row count.
TEST(ActivityStoreIngest, DataFromOtherThreadsArrivesWhole) {
    World w;
    constexpr int perThread = 25;
    std::vector<std::thread> senders;
    for (int t = 0; t < 2; ++t) {
        // The thread number is captured by value because the loop variable changes while the
        // thread runs; the World is captured by reference and outlives the threads, which are
        // joined below.
        senders.emplace_back([&w, t] {
            for (int i = 0; i < perThread; ++i) {
                const std::string data = xpc::encodePayload(
                    batchOf({eventOf("org.t" + std::to_string(t), "h" + std::to_string(i))}, 1));
                w.store->ingest(std::string_view(data));
            }
        });
    }
    // The threads must be done before settling, or a batch could be queued after the main executor
    // had already been drained.
    for (auto& sender : senders) sender.join();
    w.h.settle();
    EXPECT_EQ(w.store->totalIngested(), 2 * perThread);
    EXPECT_EQ(w.store->droppedCount(), 2 * perThread);
    EXPECT_EQ(w.stored().size(), 2u * perThread);
}

// Invalid bytes are replaced once, on the way in, so the exclusion check, the callback, the window
// and the table work with the same text. If the repair came later, a subject could be checked
// under one spelling and stored under another.
TEST(ActivityStoreIngest, TextThatIsNotUTF8IsMadeValidBeforeWindowDatabaseAndCallback) {
    World w;
    std::vector<std::string> toldSubjects;
    w.store->onBatch = [&](const std::vector<ActivityEvent>& events, std::int64_t) {
        for (const auto& e : events) toldSubjects.push_back(e.subjectIdentifier());
    };
    std::vector<std::string> checkedSubjects;
    w.store->excludesSubject = [&](std::string_view subject, const std::optional<std::string>&) {
        checkedSubjects.emplace_back(subject);
        return false;
    };
    // Each text field has a broken byte sequence of its own, so a field left out of the repair
    // shows up. The bundle path is written as two adjacent literals because the a of app is a
    // hexadecimal digit and would otherwise be read as part of the escape before it.
    ActivityEvent raw(Date::fromSecondsSince1970(1'700'000'000), Kind::processLaunch, "/opt/t\xffol", "T\xc3",
                      "gov\x80", "/usr/bin/caf\xe9", std::nullopt, std::nullopt, Outcome::blocked, PolicySource::global,
                      std::nullopt, 1, false, "/usr/bin/x\xfe", "/opt/\xc0\xaf" "app", {"/bin/sh", "bad\xff"});
    w.ingest({raw});

    const auto isValidEvent = [](const ActivityEvent& e) {
        bool ok = text::isValidUtf8(e.subjectIdentifier()) && text::isValidUtf8(*e.subjectTeamIdentifier()) &&
                  text::isValidUtf8(*e.governingBundleIdentifier()) && text::isValidUtf8(e.target()) &&
                  text::isValidUtf8(*e.executable()) && text::isValidUtf8(*e.originBundlePath());
        for (const auto& c : e.chain()) ok = ok && text::isValidUtf8(c);
        return ok;
    };
    const auto stored = w.stored();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_TRUE(isValidEvent(stored.front()));
    // The bytes ef bf bd are U+FFFD, the replacement character. It takes the place of the one bad
    // byte, and the letters on either side stay.
    EXPECT_EQ(stored.front().subjectIdentifier(), "/opt/t\xef\xbf\xbdol");
    EXPECT_EQ(stored.front().target(), "/usr/bin/caf\xef\xbf\xbd");
    EXPECT_EQ(stored.front().chain(), (std::vector<std::string>{"/bin/sh", "bad\xef\xbf\xbd"}));
    EXPECT_EQ(toldSubjects, (std::vector<std::string>{"/opt/t\xef\xbf\xbdol"}));
    EXPECT_EQ(checkedSubjects, toldSubjects);
    w.refresh();
    ASSERT_EQ(w.store->groups().size(), 1u);
    EXPECT_TRUE(isValidEvent(w.store->groups().front().latest));

    // Valid text passes unchanged, NFC identifiers included.
    w.ingest({eventOf("org.caf\xc3\xa9", "h\xc3\xb4te.example")});
    EXPECT_EQ(w.storedTargets().count("h\xc3\xb4te.example"), 1u);

    // Rows an older version wrote unchecked are made valid as they are loaded.
    w.h.run(w.h.storage.activity->append({eventOf("org.old", "old\xff" "host")}));
    w.h.run(w.store->load());
    EXPECT_EQ(w.feedTargets().count("old\xef\xbf\xbdhost"), 1u);
    const ActivityStore::GroupsSnapshot groups = w.store->unfilteredGroups();
    for (const auto& g : *groups)
        for (const auto& t : g.targets) EXPECT_TRUE(text::isValidUtf8(t)) << t;
}

// The predicate throws an int, so catching only standard exceptions would not be enough. A check
// that fails counts as not excluded: the event is kept, because dropping it would lose activity on
// account of an error elsewhere.
TEST(ActivityStoreIngest, ThrowingCallbacksAreLoggedAndTheBatchStillGoesIn) {
    World w;
    CapturedLog log;
    w.store->onBatch = [](const std::vector<ActivityEvent>&, std::int64_t) { throw std::runtime_error("observer"); };
    w.store->excludesSubject = [](std::string_view subject, const std::optional<std::string>&) -> bool {
        if (subject == "org.odd") throw 42;
        return false;
    };
    w.ingest({eventOf("org.a", "a"), eventOf("org.odd", "odd")});
    EXPECT_TRUE(log.contains(LogLevel::error, "Handling an activity batch failed"));
    EXPECT_TRUE(log.contains(LogLevel::error, "Checking an activity subject failed"));
    EXPECT_EQ(w.storedTargets(), (std::multiset<std::string>{"a", "odd"}));  // a failed check drops nothing
}

// The window and the table are filled independently. A failed write loses its rows in the table
// but neither takes the events out of the window nor stops the chain, so the next batch is written
// as usual.
TEST(ActivityStoreIngest, AFailedWriteIsLoggedAndTheNextOneStillRuns) {
    World w;
    CapturedLog log;
    w.repository->failures.failNext("append", std::make_exception_ptr(std::runtime_error("disk full")));
    w.ingest({eventOf("org.a", "lost")});
    w.ingest({eventOf("org.a", "kept")});
    EXPECT_TRUE(log.contains(LogLevel::error, "Persisting activity batch failed"));
    EXPECT_EQ(w.storedTargets(), (std::multiset<std::string>{"kept"}));
    w.refresh();
    EXPECT_EQ(w.feedTargets(), (std::multiset<std::string>{"lost", "kept"}));  // the window keeps both
}

TEST(ActivityStoreIngest, WritesKeepTheOrderOfTheBatches) {
    World w;
    w.repository->writeGate.close();
    for (int i = 0; i < 3; ++i) w.store->ingest(batchOf({eventOf("org.a", "t" + std::to_string(i), 1'700'000'000 + i)}));
    w.h.main.runUntilIdle();
    // Three batches are in, yet one append has been issued. The store waits for a write to end
    // before it calls the next, so the order does not depend on how the repository treats
    // concurrent calls.
    EXPECT_EQ(w.repository->calls, (std::vector<std::string>{"append"}));  // the next waits for the first
    w.repository->writeGate.open();
    w.h.settle();
    const auto stored = w.stored();  // newest first
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(stored[0].target(), "t2");
    EXPECT_EQ(stored[2].target(), "t0");
}

// ---- the feed ------------------------------------------------------------------------------------------

TEST(ActivityStoreFeed, SummaryCountsOccurrencesWithPartlyAllowedAsBlocked) {
    World w;
    w.ingest({eventOf(EventFacts{.subject = "org.a", .target = "x", .outcome = Outcome::allowed, .occurrences = 5}),
              eventOf(EventFacts{.subject = "org.a", .target = "y", .outcome = Outcome::partiallyAllowed,
                                .kind = Kind::fileAccess, .occurrences = 2}),
              eventOf(EventFacts{.subject = "org.b", .target = "z", .outcome = Outcome::blocked}),
              eventOf(EventFacts{.subject = "org.b", .target = "/bin/ls", .outcome = Outcome::asked,
                                .kind = Kind::processLaunch, .occurrences = 3})});
    w.refresh();
    // Occurrences are added up, not events: 5 + 2 + 1 + 3 = 11. Blocked is 2 partly allowed + 1
    // blocked, network is 5 + 1 = 6, and the files and programs come from the events with 2 and 3.
    // Subjects counts distinct identifiers, here org.a and org.b.
    const ActivityStore::Summary expected{.total = 11, .allowed = 5, .blocked = 3, .asked = 3,
                                          .network = 6, .files = 2, .programs = 3, .subjects = 2};
    EXPECT_EQ(w.store->summary(), expected);
    EXPECT_EQ(std::hash<ActivityStore::Summary>{}(w.store->summary()), std::hash<ActivityStore::Summary>{}(expected));
}

// The flag governs both the feed and its summary: hidden, the total is 1 and there is one subject;
// shown, it is 4 + 1 = 5. The events are held in the window all along, so switching needs no
// reload.
TEST(ActivityStoreFeed, TrustedPlatformEventsAreHiddenUnlessAskedFor) {
    World w;
    w.ingest({eventOf(EventFacts{.subject = "org.system", .target = "platform", .occurrences = 4, .apple = true}),
              eventOf(EventFacts{.subject = "org.user", .target = "user"})});
    w.refresh();
    EXPECT_EQ(w.feedTargets(), (std::multiset<std::string>{"user"}));
    EXPECT_EQ(w.store->summary().total, 1);
    EXPECT_EQ(w.store->summary().subjects, 1);

    w.store->setShowsAppleActivity(true);
    w.h.settle();  // an immediate refresh: no time passes
    EXPECT_EQ(w.feedTargets(), (std::multiset<std::string>{"platform", "user"}));
    EXPECT_EQ(w.store->summary().total, 5);
    // The assistant never sees them.
    EXPECT_EQ(w.windowTargets(), (std::multiset<std::string>{"user"}));

    w.store->setShowsAppleActivity(false);
    w.h.settle();
    EXPECT_EQ(w.feedTargets(), (std::multiset<std::string>{"user"}));
}

TEST(ActivityStoreFeed, FilterAndSearchNarrowTheGroupsButNotTheSummary) {
    World w;
    int namings = 0;
    // Counts its calls so that the test can tell how many searching refreshes have run, and which
    // changes caused one.
    w.store->displayName = [&](const ActivityEvent& e) -> std::optional<std::string> {
        ++namings;
        if (e.subjectIdentifier() == "org.mozilla.firefox") return "Firefox Browser";
        return std::nullopt;
    };
    w.ingest({eventOf(EventFacts{.subject = "org.mozilla.firefox", .target = "mozilla.org"}),
              eventOf(EventFacts{.subject = "org.mozilla.firefox", .target = "ads.example", .outcome = Outcome::blocked}),
              eventOf(EventFacts{.subject = "org.mozilla.firefox", .target = "cdn.example"}),
              eventOf(EventFacts{.subject = "org.gnu.wget", .target = "gnu.org"})});
    w.refresh();
    EXPECT_EQ(namings, 0);  // no search, no names

    ActivityFilter blocked;
    blocked.outcome = Outcome::blocked;
    w.store->setFilter(blocked);
    w.h.settle();
    EXPECT_EQ(w.feedTargets(), (std::multiset<std::string>{"ads.example"}));
    // The filter leaves one event in the feed, while the summary still covers all four, so the
    // totals do not move as the user narrows the view.
    EXPECT_EQ(w.store->summary().total, 4);

    w.store->setFilter(ActivityFilter::all());
    // None of the targets or identifiers contains this word. The match comes from the display
    // name, without regard to case, and brings in all three targets of that application.
    w.store->setSearchText("BROWSER");
    w.h.settle();
    EXPECT_EQ(w.feedTargets(), (std::multiset<std::string>{"mozilla.org", "ads.example", "cdn.example"}));
    // Four events but two subjects, so two calls. Each further searching refresh adds 2, which is
    // what the counts of 4 and 6 below rely on.
    EXPECT_EQ(namings, 2);  // once per application and pass

    w.store->setSearchText("BROWSER");  // unchanged: no refresh
    w.h.settle();
    EXPECT_EQ(namings, 2);
    w.store->setFilter(ActivityFilter::all());  // the same filter still refreshes
    w.h.settle();
    EXPECT_EQ(namings, 4);
    w.store->setShowsAppleActivity(false);  // and so does the same flag
    w.h.settle();
    EXPECT_EQ(namings, 6);

    ActivityFilter wget;
    wget.subjectIdentifier = "org.gnu.wget";
    w.store->setFilter(wget);
    w.store->setSearchText("gnu");
    w.h.settle();
    EXPECT_EQ(w.feedTargets(), (std::multiset<std::string>{"gnu.org"}));
}

// An empty condition matches anything, and those present must all hold. The comparison is exact:
// neither org.a.b nor org matches org.a, unlike forgetting, which takes dotted children along.
// Partly allowed is also a separate outcome here, although the summary counts it as blocked.
TEST(ActivityStoreFeed, FilterMatchesEveryPresentCondition) {
    const ActivityEvent e = eventOf(EventFacts{.subject = "org.a", .outcome = Outcome::blocked, .kind = Kind::fileAccess});
    struct Case {
        std::optional<Kind> kind;
        std::optional<Outcome> outcome;
        std::optional<std::string> subject;
        bool expected;
    };
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, std::nullopt, true},
        {Kind::fileAccess, Outcome::blocked, "org.a", true},
        {Kind::network, std::nullopt, std::nullopt, false},
        {std::nullopt, Outcome::partiallyAllowed, std::nullopt, false},
        {std::nullopt, std::nullopt, "org.a.b", false},
        {std::nullopt, std::nullopt, "org", false},
    };
    for (const auto& c : cases) {
        ActivityFilter f;
        f.kind = c.kind;
        f.outcome = c.outcome;
        f.subjectIdentifier = c.subject;
        EXPECT_EQ(matches(f, e), c.expected) << c.subject.value_or("-");
    }
}

// The window's groups, grouped afresh as the assistant sees them: trusted platform code left out.
std::vector<ActivityAggregator::Group> freshGroups(const ActivityWindow& window) {
    std::vector<ActivityEvent> events = window.elements();
    std::erase_if(events, [](const ActivityEvent& event) { return event.isAppleTrusted(); });
    // The window holds its events oldest first, and the grouping is fed newest first.
    std::reverse(events.begin(), events.end());
    // Uses the store's own cap on targets; with another value, the busy subject's groups would
    // differ from the store's for no real reason.
    return ActivityAggregator::groups(events, {std::numeric_limits<double>::infinity(), ActivityStore::maxTargetsPerGroup});
}

// After each step the store's groups must equal a grouping made from scratch, so an incremental
// update that misses a kind of change is caught at the step that caused it. The steps share one
// World and build on each other, which makes their order part of the test.
TEST(ActivityStoreFeed, UnfilteredGroupsFollowEveryChangeOfTheWindow) {
    // A step has to finish its own work before it returns, since the window is compared directly
    // afterwards.
    struct Step {
        const char* name;
        std::function<void(World&)> apply;
    };
    // 300 blocked events for one subject, a second apart and later than the first batch, enough to
    // push the oldest out of their bucket.
    const auto busyBatch = [] {
        std::vector<ActivityEvent> events;
        for (int i = 0; i < 300; ++i)
            events.push_back(eventOf(EventFacts{.subject = "org.busy", .target = "t" + std::to_string(i),
                                               .outcome = Outcome::blocked, .at = 1'700'000'100.0 + i}));
        return events;
    };
    const std::vector<Step> steps = {
        {"a first batch, trusted platform code included",
         [](World& w) {
             w.ingest({eventOf("org.a", "a1", 1'700'000'001), eventOf("org.a.helper", "h1", 1'700'000'002),
                       eventOf("org.b", "b1", 1'700'000'003),
                       eventOf(EventFacts{.subject = "org.system", .target = "platform", .apple = true, .at = 1'700'000'004})});
         }},
        {"a repeat folded into what is held", [](World& w) { w.ingest({eventOf("org.a", "a1", 1'700'000'001)}); }},
        {"an older event placed before the newer ones", [](World& w) { w.ingest({eventOf("org.b", "b0", 1'600'000'000)}); }},
        {"a bucket grown past its bound drops its oldest", [&busyBatch](World& w) { w.ingest(busyBatch()); }},
        {"a batch received as data",
         [](World& w) {
             const std::string data = xpc::encodePayload(batchOf({eventOf("org.c", "c1", 1'700'001'000)}));
             w.store->ingest(std::string_view(data));
             w.h.settle();
         }},
        {"a batch of excluded subjects only",
         [](World& w) {
             w.store->excludesSubject = [](std::string_view s, const std::optional<std::string>&) { return s == "org.x"; };
             w.ingest({eventOf("org.x", "x1", 1'700'002'000)});
         }},
        {"filter, search and platform code shown change only the feed",
         [](World& w) {
             // These settings stay in force for the steps that follow, so the later comparisons
             // also show that the unfiltered groups ignore them.
             ActivityFilter blockedOnly;
             blockedOnly.outcome = Outcome::blocked;
             w.store->setFilter(blockedOnly);
             w.store->setSearchText("b");
             w.store->setShowsAppleActivity(true);
             w.h.settle();
         }},
        {"forgetting a subject and its dotted children", [](World& w) { w.h.run(w.store->forget("org.a")); }},
        {"a load replacing the window by the table", [](World& w) { w.h.run(w.store->load()); }},
        {"a load with a batch arriving during its read",
         [](World& w) {
             // The read is held so that the batch arrives after the load has begun but before it
             // has its rows. The main executor is run before and after the ingest to fix that
             // order.
             w.repository->readGate.close();
             auto loaded = w.h.start(w.store->load());
             w.h.main.runUntilIdle();
             w.store->ingest(batchOf({eventOf("org.d", "d1", 1'700'003'000)}));
             w.h.main.runUntilIdle();
             w.repository->readGate.open();
             w.h.pumpUntil([&] { return *loaded; });
             w.h.settle();
         }},
        {"a failed load",
         [](World& w) {
             w.repository->failures.failNext("recentPerBucket", std::make_exception_ptr(std::runtime_error("locked")));
             w.h.run(w.store->load());
         }},
        {"a refresh of the feed", [](World& w) { w.refresh(); }},
        {"clearing everything", [](World& w) { w.h.run(w.store->clear()); }},
        {"a batch after the clear", [](World& w) { w.ingest({eventOf("org.e", "e1", 1'700'004'000)}); }},
    };

    World w;
    ActivityStore::GroupsSnapshot previous = w.store->unfilteredGroups();
    ASSERT_NE(previous, nullptr);
    EXPECT_TRUE(previous->empty());
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        // A copy of the contents, not of the pointer. Comparing it after the step shows that the
        // store built new groups and left alone those a caller may still be reading.
        const std::vector<ActivityAggregator::Group> before = *previous;
        step.apply(w);
        const ActivityStore::GroupsSnapshot now = w.store->unfilteredGroups();
        ASSERT_NE(now, nullptr);
        EXPECT_EQ(*now, freshGroups(w.store->window()));
        // Compares the pointers, not the contents: as long as nothing changes, the second call
        // must hand back the grouping already made.
        EXPECT_EQ(w.store->unfilteredGroups(), now);  // asked again without a change: the same grouping
        EXPECT_EQ(*previous, before);                 // a snapshot kept is never changed under its holder
        previous = now;
    }
    EXPECT_EQ(previous->size(), 1u);  // the last step left one group
}

// ---- loading ---------------------------------------------------------------------------------------------

TEST(ActivityStoreLoad, ABatchDuringTheLoadIsShownAfterItAndWrittenAfterTheRead) {
    World w;
    // Written directly to the table, so the recorded calls begin with the load.
    w.h.run(w.h.storage.activity->append({eventOf("org.a", "stored1", 1'700'000'000), eventOf("org.b", "stored2", 1'700'000'001)}));
    w.repository->readGate.close();
    auto loaded = w.h.start(w.store->loadIfNeeded());
    w.h.main.runUntilIdle();
    ASSERT_EQ(w.repository->calls, (std::vector<std::string>{"recentPerBucket"}));

    w.store->ingest(batchOf({eventOf("org.c", "arrived", 1'700'000'002)}));
    w.h.main.runUntilIdle();
    // If the append were issued now, the read could return the new event as well, and the batch
    // collected during the load would then add it a second time.
    EXPECT_EQ(w.repository->calls, (std::vector<std::string>{"recentPerBucket"}));  // its write waits for the read

    w.repository->readGate.open();
    w.h.pumpUntil([&] { return *loaded; });
    w.h.settle();
    // Order of passing the gates: the read is through before the append starts. Each target
    // appears once in the feed and once in the table.
    EXPECT_EQ(w.repository->started, (std::vector<std::string>{"recentPerBucket", "append"}));
    EXPECT_EQ(w.feedTargets(), (std::multiset<std::string>{"stored1", "stored2", "arrived"}));
    EXPECT_EQ(w.storedTargets(), (std::multiset<std::string>{"stored1", "stored2", "arrived"}));
    EXPECT_TRUE(w.store->hasLoaded());

    // Loading once: a second call reads nothing.
    w.h.run(w.store->loadIfNeeded());
    EXPECT_EQ(w.repository->calls.size(), 2u);
}

TEST(ActivityStoreLoad, LoadReplacesTheWindowWithoutExcludedSubjects) {
    World w;
    // ingest settles, so despite its target this event has also been written to the table. That is
    // why it survives a load that replaces the window.
    w.ingest({eventOf("org.memory", "only-in-memory")});
    // Written elsewhere, so the window does not hold it.
    w.h.run(w.h.storage.activity->append({eventOf("org.a", "stored"), eventOf("org.trusted", "hidden")}));
    // Set only now, after the ingest, so this shows that the check is applied to rows as they are
    // loaded as well as to arriving batches.
    w.store->excludesSubject = [](std::string_view s, const std::optional<std::string>&) { return s == "org.trusted"; };
    w.h.run(w.store->load());
    EXPECT_EQ(w.feedTargets(), (std::multiset<std::string>{"only-in-memory", "stored"}));
    EXPECT_EQ(w.h.clock.pendingTimers(), 0u);  // the load refreshed at once
}

// The window is replaced only once the read has succeeded, so a failure leaves the feed as it was.
// The failed load must also stop collecting batches, or the later event would go to a load that is
// over.
TEST(ActivityStoreLoad, AFailedLoadKeepsTheWindow) {
    World w;
    CapturedLog log;
    w.ingest({eventOf("org.a", "kept")});
    w.refresh();
    w.repository->failures.failNext("recentPerBucket", std::make_exception_ptr(std::runtime_error("locked")));
    w.h.run(w.store->load());
    EXPECT_TRUE(log.contains(LogLevel::error, "Loading activity failed"));
    EXPECT_EQ(w.feedTargets(), (std::multiset<std::string>{"kept"}));
    // Later batches are no longer collected for that load.
    w.ingest({eventOf("org.a", "later")});
    w.refresh();
    EXPECT_EQ(w.feedTargets(), (std::multiset<std::string>{"kept", "later"}));
}

// ---- forget and clear ------------------------------------------------------------------------------------

TEST(ActivityStoreForget, ForgetsTheSubjectAndItsDottedChildrenOnly) {
    World w;
    w.ingest({eventOf("com.example.app", "own"), eventOf("com.example.app.helper", "child"),
              eventOf("com.example.application", "lookalike"), eventOf("com.example", "parent")});
    w.refresh();
    w.h.run(w.store->forget("com.example.app"));
    // The match is the identifier itself or the identifier followed by a dot.
    // com.example.app.helper goes, com.example.application only shares its first letters and
    // stays, and the parent com.example stays too.
    EXPECT_EQ(w.feedTargets(), (std::multiset<std::string>{"lookalike", "parent"}));
    EXPECT_EQ(w.storedTargets(), (std::multiset<std::string>{"lookalike", "parent"}));
    // The earlier refresh used up the timer of the ingest, and forgetting updates the feed at once
    // without setting another.
    EXPECT_EQ(w.h.clock.pendingTimers(), 0u);
}

TEST(ActivityStoreForget, ForgetAndClearAreLinksOfTheWriteChain) {
    // A write still queued when forget or clear is called is deleted with the rest; a batch taken in
    // after the call stays in the window and in the table.
    for (const bool clearing : {false, true}) {
        SCOPED_TRACE(clearing ? "clear" : "forget");
        World w;
        w.repository->writeGate.close();
        w.store->ingest(batchOf({eventOf("org.a", "before")}));
        w.h.main.runUntilIdle();  // the write waits at the gate

        auto done = w.h.start(clearing ? w.store->clear() : w.store->forget("org.a"));
        w.h.main.runUntilIdle();
        w.store->ingest(batchOf({eventOf("org.a", "after")}));
        w.h.main.runUntilIdle();
        // The delete has to wait for the append still held at the gate. If it overtook that write,
        // the row of the earlier batch would be written after the delete and stay in the table.
        EXPECT_FALSE(*done);

        w.repository->writeGate.open();
        w.h.pumpUntil([&] { return *done; });
        w.h.settle();
        // The three links ran in the order they were requested. Clearing goes through prune and
        // forgetting through remove, and the batch that came after the call is written last.
        EXPECT_EQ(w.repository->started,
                  (std::vector<std::string>{"append", clearing ? "prune" : "remove", "append"}));
        EXPECT_EQ(w.storedTargets(), (std::multiset<std::string>{"after"}));
        w.refresh();
        EXPECT_EQ(w.feedTargets(), (std::multiset<std::string>{"after"}));
    }
}

// The read is asked for before the delete and so still returns the rows to be deleted. The store
// has to drop them, and the batch collected before the call, when the load finishes, or the
// forgotten subject would come back into the window while missing from the table.
TEST(ActivityStoreForget, ForgetAndClearDuringALoadDropWhatTheLoadReads) {
    for (const bool clearing : {false, true}) {
        SCOPED_TRACE(clearing ? "clear" : "forget");
        World w;
        w.h.run(w.h.storage.activity->append({eventOf("org.a", "stored-a"), eventOf("org.b", "stored-b")}));
        w.repository->readGate.close();
        auto loaded = w.h.start(w.store->load());
        w.h.main.runUntilIdle();
        w.store->ingest(batchOf({eventOf("org.a", "arrived-a"), eventOf("org.b", "arrived-b")}));
        w.h.main.runUntilIdle();

        auto done = w.h.start(clearing ? w.store->clear() : w.store->forget("org.a"));
        w.h.main.runUntilIdle();
        w.store->ingest(batchOf({eventOf("org.a", "late-a")}));
        w.h.main.runUntilIdle();
        w.repository->readGate.open();
        w.h.pumpUntil([&] { return *loaded && *done; });
        w.h.settle();

        const std::multiset<std::string> expected =
            clearing ? std::multiset<std::string>{"late-a"}
                     : std::multiset<std::string>{"stored-b", "arrived-b", "late-a"};
        EXPECT_EQ(w.feedTargets(), expected);
        EXPECT_EQ(w.storedTargets(), expected);
    }
}

TEST(ActivityStoreForget, ClearEmptiesTheFeedAndTheDropCountButNotTheTotal) {
    World w;
    // The second event lies thousands of years ahead, so a clear that deleted only up to the
    // present moment would leave its row behind. The total is 3 + 1 = 4 and is not reset, while
    // the 5 drops are.
    w.ingest({eventOf(EventFacts{.subject = "org.a", .target = "x", .occurrences = 3}),
              eventOf(EventFacts{.subject = "org.b", .target = "y", .at = 3e11})},  // far in the future
             5);
    w.refresh();
    ASSERT_EQ(w.store->droppedCount(), 5);
    int dropNotices = 0;
    auto subscription = w.store->observeDroppedCount([&](const std::int64_t&) { ++dropNotices; });

    w.h.run(w.store->clear());
    EXPECT_TRUE(w.store->groups().empty());
    EXPECT_EQ(w.store->summary(), ActivityStore::Summary{});
    EXPECT_EQ(w.store->droppedCount(), 0);
    EXPECT_EQ(w.store->totalIngested(), 4);
    EXPECT_TRUE(w.stored().empty());
    EXPECT_TRUE(w.store->unfilteredGroups()->empty());

    w.h.run(w.store->clear());  // nothing to reset: no notice
    // The first clear takes the count from 5 to 0 and gives the one notice. Subscribing gives
    // none, and neither does the second clear, which finds the count at 0 already.
    EXPECT_EQ(dropNotices, 1);
}

// The window is emptied whether or not the delete succeeds. A failure is only logged, so the rows
// can still be in the table while the feed no longer shows them.
TEST(ActivityStoreForget, FailedDeletesAreLoggedAndTheWindowStaysEmptied) {
    World w;
    CapturedLog log;
    w.ingest({eventOf("org.a", "a"), eventOf("org.b", "b")});
    w.repository->failures.failNext("remove", std::make_exception_ptr(std::runtime_error("busy")));
    w.h.run(w.store->forget("org.a"));
    EXPECT_TRUE(log.contains(LogLevel::error, "Forgetting activity for a trusted app failed"));
    EXPECT_EQ(w.feedTargets(), (std::multiset<std::string>{"b"}));

    w.repository->failures.failNext("prune", std::make_exception_ptr(std::runtime_error("busy")));
    w.h.run(w.store->clear());
    EXPECT_TRUE(log.contains(LogLevel::error, "Clearing activity failed"));
    EXPECT_TRUE(w.store->groups().empty());
}

// Leaves work at different stages when the store goes: one write held at the gate, another waiting
// behind it, and a batch that arrived as data. Opening the gate afterwards lets the held write
// resume with no store to return to, so whatever continues from it must not rely on the store
// being there.
TEST(ActivityStoreLifetime, DestroyingTheStoreWithWorkQueuedEndsItQuietly) {
    World w;
    w.repository->writeGate.close();
    w.store->ingest(batchOf({eventOf("org.a", "x")}));
    w.store->ingest(batchOf({eventOf("org.a", "y")}));
    const std::string data = xpc::encodePayload(batchOf({eventOf("org.a", "z")}));
    w.store->ingest(std::string_view(data));
    w.h.main.runUntilIdle();
    w.store.reset();
    w.repository->writeGate.open();
    w.h.settle();
    // Twice the refresh interval, so a timer that outlived the store would have fired within it.
    w.h.clock.advance(2s, w.h.main);
    EXPECT_EQ(w.h.clock.pendingTimers(), 0u);
}

// ---- retention -------------------------------------------------------------------------------------------

TEST(ActivityRetentionPrune, KeepsTheNewestPerBucketAndLogsOnlyWhenRowsWent) {
    World w;
    CapturedLog log;
    std::vector<ActivityEvent> events;
    for (int i = 0; i < 300; ++i) events.push_back(eventOf("org.busy", "t" + std::to_string(i), 1'700'000'000 + i));
    // It has the time of t0, the oldest of the busy events. In the same bucket it would be among
    // the first to go, so its survival shows that the outcome separates buckets within one
    // subject.
    events.push_back(eventOf(EventFacts{.subject = "org.busy", .target = "blocked", .outcome = Outcome::blocked}));
    events.push_back(eventOf("org.quiet", "q"));
    w.h.run(w.h.storage.activity->append(events));

    w.h.run(ActivityRetention::prune(w.repository));
    // The limit per bucket is applied first and the overall limit afterwards, so a noisy subject
    // is cut down before it can crowd out a quiet one.
    EXPECT_EQ(w.repository->calls, (std::vector<std::string>{"pruneKeepingNewestPerBucket", "pruneKeepingNewest"}));
    const auto kept = w.storedTargets();
    // The busy bucket keeps its newest 256 of 300, t44 to t299, and the other two buckets keep one
    // row each: 256 + 1 + 1 = 258. The 44 rows removed, t0 to t43, are the number in the log line.
    EXPECT_EQ(kept.size(), 258u);
    EXPECT_EQ(kept.count("t43"), 0u);
    EXPECT_EQ(kept.count("t44"), 1u);
    EXPECT_EQ(kept.count("blocked"), 1u);
    EXPECT_EQ(kept.count("q"), 1u);
    EXPECT_TRUE(log.contains(LogLevel::info, "Pruned 44 activity rows"));

    // A second run finds nothing over the limits and must log nothing, so the number of entries
    // stays the same.
    const auto before = log.entries().size();
    w.h.run(ActivityRetention::prune(w.repository));
    EXPECT_EQ(log.entries().size(), before);
}

// Either step may fail without the error reaching the caller. When the first fails the overall
// limit is not applied, and the next run starts again from the first step.
TEST(ActivityRetentionPrune, AFailedFirstStepSkipsTheSecond) {
    World w;
    CapturedLog log;
    w.repository->failures.failNext("pruneKeepingNewestPerBucket", std::make_exception_ptr(std::runtime_error("io")));
    w.h.run(ActivityRetention::prune(w.repository));
    EXPECT_EQ(w.repository->calls, (std::vector<std::string>{"pruneKeepingNewestPerBucket"}));
    EXPECT_TRUE(log.contains(LogLevel::error, "Pruning activity failed"));

    w.repository->failures.failNext("pruneKeepingNewest", std::make_exception_ptr(std::runtime_error("io")));
    w.h.run(ActivityRetention::prune(w.repository));
    // One call from the first run and two from the second. The failing second step is counted
    // because calls are recorded before a scripted failure is thrown.
    EXPECT_EQ(w.repository->calls.size(), 3u);
}

}  // namespace activity_store_tests
}  // namespace harrowmet
