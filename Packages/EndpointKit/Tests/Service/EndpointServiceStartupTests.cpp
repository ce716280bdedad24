/*
 * Drives the service's startup through failing and succeeding attempts to open its event source,
 * on a clock that moves only when a test advances it. Entries in `script->attempts` are used up in
 * order, an error failing that attempt and `nullopt` letting it succeed. `start()` makes the first
 * attempt and `clock.advance` runs the retries that fall due, after which the tests compare
 * attempt times, log lines, health and snapshot versions. The unavailable source and the throwing
 * factory are tested without the script.
 */
#include "ServiceTestSupport.h"

namespace harrowmet::testing {
namespace {

using Kind = EndpointSetupError::Kind;

TEST_F(ServiceTest, RetryableFailuresAreRetriedAfter3_6_12_24_30_30Seconds) {
    // Seven failures, then success on the eighth attempt. The wait doubles from 3 s to 24 s and is
    // then held at 30 instead of 48.
    script->attempts.assign(7, EndpointSetupError::of(Kind::internal, "no client"));
    script->attempts.push_back(std::nullopt);
    start();
    // The waits add up to 135 s. The remaining 45 s would fit another attempt at 165 s, so a count
    // of 8 also shows that success ends the retrying.
    clock.advance(std::chrono::minutes(3), executor);

    ASSERT_EQ(script->attemptTimes.size(), 8u);
    std::vector<std::int64_t> waits;
    for (std::size_t i = 1; i < script->attemptTimes.size(); ++i)
        waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(script->attemptTimes[i] -
                                                                         script->attemptTimes[i - 1])
                            .count());
    EXPECT_EQ(waits, (std::vector<std::int64_t>{3, 6, 12, 24, 30, 30, 30}));

    // Only the first failure is logged as a fault; repeats go to debug, so a long outage does not
    // flood the log. Attempts count from 1, which makes the first debug line attempt 2.
    EXPECT_EQ(messages(LogLevel::fault), std::vector<std::string>{"Endpoint Security client unavailable: no client"});
    const auto debug = messages(LogLevel::debug);
    ASSERT_FALSE(debug.empty());
    EXPECT_EQ(debug.front(), "Endpoint Security client still unavailable (attempt 2): no client");
    EXPECT_NE(std::find(debug.begin(), debug.end(), "Endpoint Security client still unavailable (attempt 7): no client"),
              debug.end());
    const auto notices = messages(LogLevel::notice);
    EXPECT_NE(std::find(notices.begin(), notices.end(), "Endpoint Security client connected (attempt 8)"),
              notices.end());
    EXPECT_NE(service->enforcer(), nullptr);
    EXPECT_TRUE(script->opened && script->opened->started()) << "the enforcer's loop runs on the opened source";
    EXPECT_EQ(health(), ExtensionHealth(0, ExtensionHealth::Client::running()));
}

TEST_F(ServiceTest, FinalFailuresAreTriedOnceAndTheServiceKeepsAnswering) {
    struct Case {
        EndpointSetupError error;
        ExtensionHealth::Client state;
    };
    const std::vector<Case> cases = {
        {EndpointSetupError::of(Kind::missingEntitlement), ExtensionHealth::Client::notEntitled()},
        {EndpointSetupError::of(Kind::invalidArgument), ExtensionHealth::Client::failed("invalid argument")},
        {EndpointSetupError::of(Kind::subscribeFailed, "fanotify_mark failed"),
         ExtensionHealth::Client::failed("fanotify_mark failed")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error.description());
        // The old service goes before the script it was started with is replaced, and the log is
        // cleared so that the fault count covers this case alone.
        service.reset();
        logSink->clear();
        *script = SourceScript{};
        script->attempts = {c.error};
        start();
        // Far longer than the longest retry wait of 30 s, so one recorded attempt means that no
        // retry was scheduled.
        clock.advance(std::chrono::minutes(10), executor);
        EXPECT_EQ(script->attemptTimes.size(), 1u);
        EXPECT_EQ(messages(LogLevel::fault).size(), 1u);
        EXPECT_EQ(health(), ExtensionHealth(0, c.state));
        EXPECT_EQ(deliver(makeEnvelope(4)), 4u) << "snapshots still reach the cache";
        EXPECT_EQ(service->enforcer(), nullptr);
        // The delivery above left v4 in the cache file; removing it lets the next case begin
        // without a snapshot.
        SnapshotCache(state.path() / SnapshotCache::fileName).clear();
    }
}

TEST_F(ServiceTest, RetryableStatesAreReportedWhileRetrying) {
    // Two different retryable errors, so that health can be seen to follow the latest failure and
    // not the first.
    script->attempts = {EndpointSetupError::of(Kind::notPermitted), EndpointSetupError::unknownResult(5), std::nullopt};
    EXPECT_EQ(EndpointSetupError::unknownResult(5).description(), "unknown kernel event client error 5");
    makeService();
    EXPECT_EQ(health(), ExtensionHealth(0, ExtensionHealth::Client::starting())) << "before the first attempt ends";
    start();
    EXPECT_EQ(health(), ExtensionHealth(0, ExtensionHealth::Client::notPermitted()));
    // The second attempt is due 3 s after the first and the third 6 s after that, so each advance
    // runs exactly one.
    clock.advance(std::chrono::seconds(3), executor);
    EXPECT_EQ(health(), ExtensionHealth(0, ExtensionHealth::Client::failed("unknown kernel event client error 5")));
    clock.advance(std::chrono::seconds(6), executor);
    EXPECT_EQ(health().client, ExtensionHealth::Client::running());
}

TEST_F(ServiceTest, TheUnavailableSourceKeepsRetryingAndSaysWhy) {
    // The first call returns a factory and the second pair of parentheses runs it, as the service
    // would.
    const EndpointSourceResult result = unavailableEndpointSource()();
    ASSERT_TRUE(std::holds_alternative<EndpointSetupError>(result));
    const auto& error = std::get<EndpointSetupError>(result);
    EXPECT_TRUE(error.isRetryable());
    EXPECT_EQ(error.healthState(), ExtensionHealth::Client::failed("no kernel event source in this build"));
}

TEST_F(ServiceTest, AFactoryThatThrowsOrYieldsNothingIsARetryableFailure) {
    int calls = 0;
    service = std::make_unique<EndpointService>(EndpointService::Environment{
        clock, executor, executor, executor, state.path(), {}, {},
        [&calls]() -> EndpointSourceResult {
            // The first attempt throws and the second returns a null pointer in the success
            // alternative. Both have to count as failures: an escaping exception would end the
            // startup, and a null source would leave the enforcer nothing to read.
            if (++calls == 1) throw std::runtime_error("fanotify_init: out of memory");
            return std::unique_ptr<EndpointEventSource>();
        },
        false, [] {}, {}});
    start();
    EXPECT_EQ(health().client.kind(), ExtensionHealth::Client::Case::failed);
    clock.advance(std::chrono::seconds(3), executor);
    EXPECT_EQ(calls, 2);
    // A null source is reported as unknown result 0.
    EXPECT_EQ(health().client, ExtensionHealth::Client::failed("unknown kernel event client error 0"));
}

TEST_F(ServiceTest, HealthAndVersionCarryZeroUntilTheEnforcerStartsFromTheCache) {
    script->attempts = {EndpointSetupError::of(Kind::internal, "busy"), std::nullopt};
    start();
    // With no enforcer yet the snapshot goes to the cache only. Delivery answers 5, while version
    // and health report what is enforced, which is still 0.
    EXPECT_EQ(deliver(makeEnvelope(5)), 5u);
    EXPECT_EQ(cachedVersion(), 5u);
    EXPECT_EQ(version(), 0u) << "the cache holds v5, but nothing enforces it yet";
    EXPECT_EQ(health(), ExtensionHealth(0, ExtensionHealth::Client::failed("busy")));

    clock.advance(std::chrono::seconds(3), executor);
    ASSERT_NE(service->enforcer(), nullptr);
    // The second attempt succeeds and the new enforcer starts from the cached v5 without another
    // delivery.
    EXPECT_EQ(service->enforcer()->currentVersion(), 5u);
    const auto notices = messages(LogLevel::notice);
    EXPECT_NE(std::find(notices.begin(), notices.end(), "Loaded cached snapshot v5"), notices.end());
    EXPECT_EQ(version(), 5u);
    EXPECT_EQ(health(), ExtensionHealth(5, ExtensionHealth::Client::running()));
}

TEST_F(ServiceTest, AnUnreadableCacheIsSkippedSilently) {
    // The service has not run yet, so the test creates the state folder for the broken file
    // itself.
    std::filesystem::create_directories(state.path());
    {
        std::FILE* file = std::fopen((state.path() / SnapshotCache::fileName).c_str(), "w");
        ASSERT_NE(file, nullptr);
        std::fputs("not an envelope", file);
        std::fclose(file);
    }
    start();
    ASSERT_NE(service->enforcer(), nullptr);
    // The enforcer starts all the same, at version 0 as with no cache file.
    EXPECT_EQ(service->enforcer()->currentVersion(), 0u);
    for (const auto& message : logSink->messages()) EXPECT_EQ(message.find("Loaded cached snapshot"), std::string::npos);
}

}  // namespace
}  // namespace harrowmet::testing
