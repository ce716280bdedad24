/*
 * Drives a BlockNotifier with batches of activity events and checks which notifications come out.
 * An event passes from noticed through the registry lookup and a throttle per application and
 * target to a presenter that records it, while permission answers and clicks travel back from the
 * presenter. The harness supplies the main executor, the settings and a clock the tests move
 * themselves; run and start drive coroutines, and settle works off the jobs left over. Each test
 * calls load before it sends events, since load reads the stored switch and requests permission.
 */
#include "Application/Services/Activity/BlockNotifier.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "Platform/Notifications/NotificationRouter.h"
#include "Platform/Notifications/UserNotificationPresenter.h"
#include "Support/RegistryTestSupport.h"

namespace harrowmet {
namespace block_notifier_tests {

using namespace harrowmet::testing;

/// Records what would have been shown; answers permission as told. A closed gate holds posting.
class CapturingPresenter final : public NotificationPresenter {
public:
    struct Posted {
        std::string title;
        std::string body;
        std::string identifier;
    };
    std::vector<Posted> posted;
    // Raised before a failure is thrown, so a failed request is counted too.
    int authorizationRequests = 0;
    bool grants = true;
    bool failsRequest = false;
    Gate gate;

    Task<void> present(std::string title, std::string body, std::string identifier) override {
        // The wait comes before the recording, so posted does not include a notification still
        // held at the gate.
        co_await gate.pass();
        posted.push_back({std::move(title), std::move(body), std::move(identifier)});
    }
    Task<bool> requestAuthorization() override {
        ++authorizationRequests;
        // The co_return below makes this function a coroutine, so the exception goes to its
        // promise instead of leaving the call directly.
        if (failsRequest) throw std::runtime_error("no notification server");
        co_return grants;
    }
    void setRouter(std::weak_ptr<NotificationRouter> router) override { router_ = std::move(router); }

    /// The user clicks one of the notifications: what the desktop presenter does on a server's signal.
    void click() {
        // The router is held weakly: if none was set, or its owner has let it go, a click does
        // nothing.
        if (auto router = router_.lock()) router->didReceiveResponse();
    }

private:
    std::weak_ptr<NotificationRouter> router_;
};

// The defaults describe an event that does notify, a blocked network connection without a team, so
// a test spells out just the arguments it is about.
ActivityEvent eventOf(const std::string& subject, const std::string& target,
                      ActivityEvent::Outcome outcome = ActivityEvent::Outcome::blocked,
                      ActivityEvent::Kind kind = ActivityEvent::Kind::network, std::optional<std::uint16_t> port = 443,
                      std::optional<std::string> team = std::nullopt) {
    // Every event carries the same date, however far a test moves the clock. The throttle tests
    // still see the window end, so its length is measured on the clock and not on event dates.
    return ActivityEvent(Date::fromSecondsSince1970(1'700'000'000), kind, subject, std::move(team), std::nullopt, target, port,
                         std::nullopt, outcome, PolicySource::global, NetworkDirection::outbound, 1, false, std::nullopt,
                         std::nullopt, {});
}

/// A notifier over a registry that knows "org.example.Browser" (named "Browser", team T1) and
/// "org.example.Nameless" (no display name).
struct World : RegistryWorld {
    std::shared_ptr<CapturingPresenter> presenter = std::make_shared<CapturingPresenter>();
    std::unique_ptr<BlockNotifier> notifier;

    World() {
        h.run(repository->upsert(AppIdentity("org.example.Browser", std::string("T1")), std::string("Browser"), std::nullopt));
        h.run(repository->upsert(AppIdentity("org.example.Nameless"), std::nullopt, std::nullopt));
        // Loaded after both upserts, so the registry knows the two records by the time the
        // notifier looks up a subject.
        h.run(registry->load());
        h.settle();
        notifier = std::make_unique<BlockNotifier>(*registry, h.settings, presenter, h.main, h.clock);
    }
    // Runs the jobs still queued while the notifier exists, then destroys it ahead of the
    // presenter and of the registry and clock in the base.
    ~World() {
        h.settle();
        notifier.reset();
    }
    void notice(std::vector<ActivityEvent> events) {
        h.run(notifier->noticed(std::move(events)));
        h.settle();
    }
    std::vector<std::string> identifiers() const {
        std::vector<std::string> out;
        for (const auto& p : presenter->posted) out.push_back(p.identifier);
        return out;
    }
    // Reads the storage itself rather than asking the notifier, so a test can tell a stored value
    // from one held in memory. Empty means that nothing was stored.
    std::optional<bool> stored() { return h.run(h.storage.settings->value(BlockNotifier::settingKey())); }
};

TEST(BlockNotifierSwitch, LoadReadsTheSwitchAndAsksOnlyWhenItIsOn) {
    {
        World w;  // nothing stored: on, asked once
        w.presenter->grants = false;
        w.h.run(w.notifier->load());
        EXPECT_TRUE(w.notifier->isEnabled());
        EXPECT_EQ(w.presenter->authorizationRequests, 1);
        // The switch and the permission are separate states: a refusal leaves the switch on.
        EXPECT_TRUE(w.notifier->isAuthorizationDenied());
    }
    {
        World w;  // stored off: off, nothing asked
        w.h.run(w.h.storage.settings->set(false, BlockNotifier::settingKey()));
        w.h.run(w.notifier->load());
        EXPECT_FALSE(w.notifier->isEnabled());
        EXPECT_EQ(w.presenter->authorizationRequests, 0);
        // False here because no request was made, not because one was granted.
        EXPECT_FALSE(w.notifier->isAuthorizationDenied());
    }
    {
        World w;  // an unreadable switch counts as on; a failed request counts as refused
        // With off in the storage, an enabled notifier after load can come only from the failed
        // read, not from the stored value.
        w.h.run(w.h.storage.settings->set(false, BlockNotifier::settingKey()));
        w.h.settings->failures.failNext("read:notifications.blockedConnections", std::make_exception_ptr(std::runtime_error("disk")));
        w.presenter->failsRequest = true;
        w.h.run(w.notifier->load());
        EXPECT_TRUE(w.notifier->isEnabled());
        EXPECT_TRUE(w.notifier->isAuthorizationDenied());
    }
}

TEST(BlockNotifierSwitch, SwitchingStoresAndAsksAgainOnlyWhenTurnedOn) {
    World w;
    w.presenter->grants = false;
    w.h.run(w.notifier->load());
    ASSERT_TRUE(w.notifier->isAuthorizationDenied());
    std::vector<bool> enabledChanges;
    // Subscribed after load, so the list collects just what the setEnabled calls below announce.
    auto subscription = w.notifier->observeEnabled([&](const bool& value) { enabledChanges.push_back(value); });

    w.h.run(w.notifier->setEnabled(false));
    EXPECT_FALSE(w.notifier->isEnabled());
    EXPECT_EQ(w.stored(), false);
    EXPECT_EQ(w.presenter->authorizationRequests, 1);  // switching off asks nothing
    // Switching off keeps the last answer about permission instead of resetting it.
    EXPECT_TRUE(w.notifier->isAuthorizationDenied());

    w.h.run(w.notifier->setEnabled(true));  // on again after a refusal: asked again, still refused
    EXPECT_EQ(w.presenter->authorizationRequests, 2);
    EXPECT_TRUE(w.notifier->isAuthorizationDenied());
    EXPECT_EQ(w.stored(), true);

    w.presenter->grants = true;
    // The switch is already on, yet the call requests permission again. That is how a grant given
    // after a refusal gets picked up without switching off first.
    w.h.run(w.notifier->setEnabled(true));
    EXPECT_FALSE(w.notifier->isAuthorizationDenied());
    EXPECT_EQ(enabledChanges, (std::vector<bool>{false, true}));  // the repeated true told nobody
}

TEST(BlockNotifierSwitch, AFailedStoreIsLoggedAndTheNewValueHolds) {
    World w;
    CapturedLog log;
    w.h.run(w.notifier->load());
    // Makes the next write fail, which is the one setEnabled does below.
    w.h.settings->failures.failNext("write:notifications.blockedConnections", std::make_exception_ptr(std::runtime_error("disk full")));
    w.h.run(w.notifier->setEnabled(false));
    EXPECT_FALSE(w.notifier->isEnabled());
    EXPECT_TRUE(log.contains(LogLevel::warning, "Could not persist the blocked-connection notification setting"));
    // Neither load nor the failed write left a value behind. The choice therefore lasts as long as
    // this notifier; a later load would find nothing stored and count the switch as on.
    EXPECT_EQ(w.stored(), std::nullopt);
    w.notice({eventOf("org.example.Browser", "tracker.example")});
    EXPECT_TRUE(w.presenter->posted.empty());
}

TEST(BlockNotifierBatches, OneNotificationPerApplicationAndDestination) {
    World w;
    w.h.run(w.notifier->load());
    // Four events give three notifications. The key is the subject, a bar and the target, without
    // the port, so the connections to 443 and 80 share one key and the second is dropped within
    // the same batch.
    w.notice({eventOf("org.example.Browser", "tracker.example", ActivityEvent::Outcome::blocked, ActivityEvent::Kind::network, 443),
              eventOf("org.example.Browser", "tracker.example", ActivityEvent::Outcome::blocked, ActivityEvent::Kind::network, 80),
              eventOf("org.example.Browser", "ads.example"),
              eventOf("org.example.Browser", "Ads.Example")});  // taken as it is: no case folding
    EXPECT_EQ(w.identifiers(), (std::vector<std::string>{"org.example.Browser|tracker.example", "org.example.Browser|ads.example",
                                                         "org.example.Browser|Ads.Example"}));
    // The checks below index the first element, and the failed expectation above would not have
    // stopped the test.
    ASSERT_FALSE(w.presenter->posted.empty());
    EXPECT_EQ(w.presenter->posted[0].title, BlockNotifier::localizedTitle("Browser"));
    EXPECT_EQ(w.presenter->posted[0].body, BlockNotifier::localizedBody("tracker.example"));
    EXPECT_NE(w.presenter->posted[0].title.find("Browser"), std::string::npos);
    EXPECT_NE(w.presenter->posted[0].body.find("tracker.example"), std::string::npos);
}

TEST(BlockNotifierBatches, OnlyBlockedConnectionsOfRegisteredApplicationsNotify) {
    World w;
    w.h.run(w.notifier->load());
    using K = ActivityEvent::Kind;
    using O = ActivityEvent::Outcome;
    // Each of the seven events misses one condition: a record for the subject, the blocked
    // outcome, the network kind or a matching team.
    w.notice({eventOf("/usr/bin/curl", "tracker.example"),  // a program without a record
              eventOf("org.example.Browser", "a.example", O::allowed), eventOf("org.example.Browser", "b.example", O::asked),
              eventOf("org.example.Browser", "c.example", O::partiallyAllowed),
              eventOf("org.example.Browser", "/home/alice/secret", O::blocked, K::fileAccess, std::nullopt),
              eventOf("org.example.Browser", "/usr/bin/nc", O::blocked, K::processLaunch, std::nullopt),
              eventOf("org.example.Browser", "d.example", O::blocked, K::network, 443, std::string("OTHER"))});  // another team
    EXPECT_TRUE(w.presenter->posted.empty());
    // Events that are filtered out must not leave a key, or a real block of the same target soon
    // afterwards would be throttled without the user having seen anything.
    EXPECT_TRUE(w.notifier->lastNotified().empty());

    // The lenient team rule: the right team, or none, finds the record.
    w.notice({eventOf("org.example.Browser", "e.example", O::blocked, K::network, 443, std::string("T1")),
              eventOf("org.example.Browser", "f.example", O::blocked, K::network, 443, std::nullopt)});
    EXPECT_EQ(w.presenter->posted.size(), 2u);
}

TEST(BlockNotifierBatches, ARecordWithoutANameIsNamedByItsSubject) {
    World w;
    w.h.run(w.notifier->load());
    w.notice({eventOf("org.example.Nameless", "tracker.example")});
    // Stops the test when nothing was posted, as the next line reads the first element.
    ASSERT_EQ(w.presenter->posted.size(), 1u);
    EXPECT_EQ(w.presenter->posted[0].title, BlockNotifier::localizedTitle("org.example.Nameless"));
}

TEST(BlockNotifierBatches, SwitchedOffPostsAndRecordsNothing) {
    World w;
    w.h.run(w.notifier->load());
    w.notice({eventOf("org.example.Browser", "a.example")});
    const auto before = w.notifier->lastNotified();
    w.h.run(w.notifier->setEnabled(false));
    // An hour puts a.example outside the 600 second window, and b.example has no key yet. Both
    // would notify if the switch were on, so the silence is not the throttle's doing.
    w.h.clock.advance(std::chrono::seconds(3600));
    w.notice({eventOf("org.example.Browser", "a.example"), eventOf("org.example.Browser", "b.example")});
    EXPECT_EQ(w.presenter->posted.size(), 1u);
    // Comparing the whole table also shows that the date of a.example was not renewed while the
    // switch was off.
    EXPECT_EQ(w.notifier->lastNotified(), before);
}

TEST(BlockNotifierThrottle, TheSameKeyWaitsSixHundredSeconds) {
    World w;
    w.h.run(w.notifier->load());
    const auto blocked = [] { return std::vector<ActivityEvent>{eventOf("org.example.Browser", "tracker.example")}; };
    w.notice(blocked());
    ASSERT_EQ(w.presenter->posted.size(), 1u);

    w.h.clock.advance(std::chrono::seconds(599));
    w.notice(blocked());
    EXPECT_EQ(w.presenter->posted.size(), 1u) << "599 s after a notification: none";

    // Exactly 600 s is already outside the window: 599 s is throttled, 600 s is not.
    w.h.clock.advance(std::chrono::seconds(1));
    w.notice(blocked());
    EXPECT_EQ(w.presenter->posted.size(), 2u) << "600 s after: a new one";

    // The window counts from the last notification, not from the last block.
    w.h.clock.advance(std::chrono::seconds(300));
    // This block comes at 900 s, 300 s after the notification at 600 s, and stays silent. Had it
    // restarted the window, the block at 1200 s would be only 300 s into it and the count would
    // stay at 2 instead of reaching 3.
    w.notice(blocked());
    w.h.clock.advance(std::chrono::seconds(300));
    w.notice(blocked());
    EXPECT_EQ(w.presenter->posted.size(), 3u);
}

TEST(BlockNotifierThrottle, ADateAfterNowCountsAsInsideTheWindow) {
    World w;
    w.h.run(w.notifier->load());
    w.notice({eventOf("org.example.Browser", "tracker.example")});
    // The recorded date is now 3600 s ahead, so the elapsed time is -3600 s. That is below 600 and
    // counts as throttled; a comparison of the absolute distance would let the second event
    // through.
    w.h.clock.setCurrentDate(w.h.clock.currentDate().addingTimeInterval(-3600));  // the wall clock went back
    w.notice({eventOf("org.example.Browser", "tracker.example")});
    EXPECT_EQ(w.presenter->posted.size(), 1u);
}

TEST(BlockNotifierThrottle, InterleavedBatchesNeverPostOneKeyTwice) {
    World w;
    w.h.run(w.notifier->load());
    w.presenter->gate.close();
    // Both batches are started without waiting for either to finish, so the second is examined
    // while the first is still suspended in the presenter.
    auto first = w.h.start(w.notifier->noticed({eventOf("org.example.Browser", "tracker.example")}));
    auto second = w.h.start(w.notifier->noticed({eventOf("org.example.Browser", "tracker.example"),
                                                  eventOf("org.example.Browser", "ads.example")}));
    w.h.settle();
    // The first batch waits with its key recorded; the second skipped that key and waits with its other.
    EXPECT_EQ(w.presenter->gate.waitingCount(), 2u);
    w.presenter->gate.open();
    w.h.pumpUntil([&] { return *first && *second; });
    // The key has to be recorded before the notifier awaits the presenter. If it were recorded
    // afterwards, the second batch would not see it and tracker.example would appear twice in this
    // list.
    EXPECT_EQ(w.identifiers(), (std::vector<std::string>{"org.example.Browser|tracker.example", "org.example.Browser|ads.example"}));
}

TEST(BlockNotifierThrottle, ALargeTableDropsKeysOutsideTheWindow) {
    World w;
    w.h.run(w.notifier->load());
    std::vector<ActivityEvent> many;
    // Distinct targets give distinct keys, so this batch fills the table to exactly the threshold.
    for (std::size_t i = 0; i < BlockNotifier::lastNotifiedSweepThreshold; ++i)
        many.push_back(eventOf("org.example.Browser", "host" + std::to_string(i) + ".example"));
    w.notice(many);
    ASSERT_EQ(w.notifier->lastNotified().size(), BlockNotifier::lastNotifiedSweepThreshold);

    w.h.clock.advance(std::chrono::seconds(599));
    w.notice({eventOf("org.example.Browser", "fresh.example")});  // over the threshold, but nothing is old yet
    // Size alone does not evict: the host keys are 599 s old, still inside the window, so the
    // table grows past the threshold rather than forget a key that must still throttle.
    EXPECT_EQ(w.notifier->lastNotified().size(), BlockNotifier::lastNotifiedSweepThreshold + 1);

    // Now the host keys are 600 s old and may go, while the key of fresh.example is 1 s old and
    // must stay.
    w.h.clock.advance(std::chrono::seconds(1));
    std::vector<ActivityEvent> more;
    // The other subject makes all these keys new, and there are enough of them to exceed the
    // threshold on their own, so the table is over it while this batch is handled.
    for (std::size_t i = 0; i < BlockNotifier::lastNotifiedSweepThreshold + 2; ++i)
        more.push_back(eventOf("org.example.Nameless", "other" + std::to_string(i) + ".example"));
    w.notice(more);
    // The first keys have aged out and went at a sweep; those inside the window stayed.
    EXPECT_FALSE(w.notifier->lastNotified().contains("org.example.Browser|host0.example"));
    EXPECT_TRUE(w.notifier->lastNotified().contains("org.example.Browser|fresh.example"));
    EXPECT_TRUE(w.notifier->lastNotified().contains("org.example.Nameless|other0.example"));
    EXPECT_LE(w.notifier->lastNotified().size(), 2 * (BlockNotifier::lastNotifiedSweepThreshold + 3));

    // A swept key notifies again; a kept one is still throttled.
    const std::size_t posted = w.presenter->posted.size();
    // Only host0.example adds a notification. Its key is gone, whereas fresh.example was notified
    // 1 s ago.
    w.notice({eventOf("org.example.Browser", "host0.example"), eventOf("org.example.Browser", "fresh.example")});
    EXPECT_EQ(w.presenter->posted.size(), posted + 1);
}

TEST(BlockNotifierText, PeerTextReachesThePresenterAsValidTextWithoutControls) {
    World w;
    w.h.run(w.notifier->load());
    // World has already loaded its registry, so the new record becomes known only through the
    // second load below.
    w.h.run(w.repository->upsert(AppIdentity("org.example.Odd"), std::string("Odd\nName\x1b[31m \xff"), std::nullopt));
    w.h.run(w.registry->load());
    w.h.settle();
    w.notice({eventOf("org.example.Odd", "evil\r\n.example\xc3")});
    ASSERT_EQ(w.presenter->posted.size(), 1u);
    // The line feed and the escape character are dropped, the harmless rest of the sequence,
    // "[31m", stays as plain text, and the invalid byte 0xFF becomes U+FFFD, written here as the
    // bytes EF BF BD.
    EXPECT_EQ(w.presenter->posted[0].title, BlockNotifier::localizedTitle("OddName[31m \xEF\xBF\xBD"));
    // The comparison above would also hold if localizedTitle altered its argument, so the cleaned
    // name is looked for in the title itself.
    EXPECT_NE(w.presenter->posted[0].title.find("OddName[31m \xEF\xBF\xBD"), std::string::npos);
    // The carriage return and line feed vanish, which joins "evil" and ".example"; the lone lead
    // byte 0xC3 has no continuation byte and becomes U+FFFD.
    EXPECT_NE(w.presenter->posted[0].body.find("evil.example\xEF\xBF\xBD"), std::string::npos);
    // The throttle key keeps the event's own texts.
    EXPECT_EQ(w.presenter->posted[0].identifier, std::string("org.example.Odd|evil\r\n.example\xc3"));
}

TEST(BlockNotifierTaps, AClickRunsTheInstalledHandlerOnceOnTheMainExecutor) {
    World w;
    w.h.run(w.notifier->load());
    w.presenter->click();  // no handler yet: nothing runs
    w.h.settle();

    int first = 0;
    int second = 0;
    w.notifier->installTapHandler([&] { ++first; });
    w.presenter->click();
    // The click only queues the handler. It must not run inside the presenter's call, and settle
    // below is what executes it.
    EXPECT_EQ(first, 0) << "the handler runs as a job of the main executor";
    w.h.settle();
    EXPECT_EQ(first, 1);

    w.notifier->installTapHandler([&] { ++second; });  // replaces the earlier router
    w.presenter->click();
    w.h.settle();
    // The first handler stays at one call: installing a second one replaces it instead of adding
    // to it.
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);
}

TEST(BlockNotifierHeadless, WithoutASessionBusThereIsNoPermissionAndNothingFails) {
    // Uses the bare RegistryWorld because World would build its notifier around the capturing
    // presenter, and this test needs the real one.
    RegistryWorld w;
    w.h.run(w.repository->upsert(AppIdentity("org.example.Browser"), std::string("Browser"), std::nullopt));
    w.h.run(w.registry->load());
    // The socket path does not exist, so the presenter cannot reach a session bus.
    auto presenter = std::make_shared<UserNotificationPresenter>(std::string("unix:path=/nonexistent/harrowmet-no-bus"));
    BlockNotifier notifier(*w.registry, w.h.settings, presenter, w.h.main, w.h.clock);
    w.h.run(notifier.load());
    EXPECT_TRUE(notifier.isEnabled());
    EXPECT_TRUE(notifier.isAuthorizationDenied());
    // The refused permission does not stop the batch: the event still goes to the presenter and
    // its key is recorded, so it is throttled like one that was shown.
    w.h.run(notifier.noticed({eventOf("org.example.Browser", "tracker.example")}));
    EXPECT_EQ(notifier.lastNotified().size(), 1u);  // handed on, and the server's absence is not an error
    // Works off remaining jobs before the notifier, a local declared after the world, is
    // destroyed.
    w.h.settle();
}

}  // namespace block_notifier_tests
}  // namespace harrowmet
