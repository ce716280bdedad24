/*
 * Drives the launch coordinator from loading to ready or failed, and checks the texts printed for
 * a failure. The harness runs the main-executor work on the test's own thread, so a test starts a
 * coordinator, pumps until the state leaves loading, and then looks at the result. Storage
 * outcomes use the real bootstrap on a private folder, while retry and abandonment use a scripted
 * one held at a gate. A test that reached ready hands its environment back through the harness
 * before the fixture goes.
 */
#include "Application/Launch/LaunchCoordinator.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "Application/Launch/LaunchMessages.h"
#include "HarrowmetSupport/Secrets/InMemorySecretsStore.h"
#include "Launch/LaunchTestSupport.h"
#include "Storage/SQLite/SQLiteError.h"
#include "Storage/SQLite/StorageError.h"

namespace harrowmet::testing {
namespace {

using StateCase = LaunchCoordinator::State::Case;

/// The coordinator over the real bootstrap, with the database in a private folder.
class LaunchCoordinatorTest : public ::testing::Test {
protected:
    // The returned function builds a new environment on each call and captures the fixture, which
    // must outlive the coordinator. Its secrets factory counts its calls, which shows whether a
    // bootstrap got as far as asking for secrets.
    LaunchCoordinator::Bootstrap bootstrapAt(std::filesystem::path location) {
        return [this, location] {
            return AppEnvironment::bootstrap(h.platform, h.process, location, [this] {
                ++secretsResolutions;
                return std::make_shared<InMemorySecretsStore>();
            });
        };
    }
    // Call it only after start: a coordinator is already loading before that, so the wait would
    // run into the harness's time limit and throw.
    void settle(LaunchCoordinator& coordinator) {
        h.pumpUntil([&] { return coordinator.state().kind() != StateCase::loading; });
    }
    /// The environment goes on the main executor, before the harness.
    void finish(LaunchCoordinator& coordinator) {
        auto environment = coordinator.state().environment();
        if (environment) h.release(environment);
    }

    // Members are destroyed in reverse order, so the harness goes last, and its destructor still
    // runs queued work after the data folder object is gone.
    LaunchHarness h;
    TemporaryFolder data;
    int secretsResolutions = 0;
};

TEST_F(LaunchCoordinatorTest, AFirstLaunchCreatesTheFolderAndTheDatabaseAndIsReady) {
    CapturedLog log;
    // The folders share and Harrowmet are not created by the test, so a regular file at this path
    // shows that the bootstrap made both levels.
    const std::filesystem::path location = std::filesystem::path(data.path()) / "share" / "Harrowmet" / "harrowmet.sqlite";
    auto coordinator = std::make_unique<LaunchCoordinator>(bootstrapAt(location), h.main);
    EXPECT_EQ(coordinator->state().kind(), StateCase::loading);
    coordinator->start();
    settle(*coordinator);

    // Stops the test on failure, because the environment is dereferenced below.
    ASSERT_EQ(coordinator->state().kind(), StateCase::ready);
    EXPECT_TRUE(std::filesystem::is_regular_file(location));
    EXPECT_EQ(secretsResolutions, 1);
    // No service runs here: the start line says so rather than "ready".
    EXPECT_TRUE(log.contains(LogLevel::notice,
                             "Harrowmet started: network filter not reachable, endpoint security not reachable"));
    EXPECT_TRUE(coordinator->state().environment()->managesLocalProxyConfig());

    // A second start, and a retry while ready, change nothing.
    coordinator->start();
    coordinator->retry();
    // Runs whatever the two extra calls might have queued, so that the count below would show a
    // second attempt.
    h.loop.runUntilIdle();
    EXPECT_EQ(coordinator->attempts(), 1);
    EXPECT_EQ(coordinator->state().kind(), StateCase::ready);
    finish(*coordinator);
}

TEST_F(LaunchCoordinatorTest, ADatabaseThatCannotBeOpenedFailsWithItsKeyAndNothingIsReady) {
    CapturedLog log;
    // A folder where the database file should be.
    const std::filesystem::path location = std::filesystem::path(data.path()) / "Harrowmet" / "harrowmet.sqlite";
    // The last part of the path becomes a directory too. The parent folder is therefore in place,
    // and what fails is opening the database, not making its folder.
    std::filesystem::create_directories(location);
    LaunchCoordinator coordinator(bootstrapAt(location), h.main);
    coordinator.start();
    settle(coordinator);

    ASSERT_EQ(coordinator.state().kind(), StateCase::failed);
    EXPECT_EQ(coordinator.state().error()->messageKey, "storage.error.unavailable");
    EXPECT_FALSE(log.contains(LogLevel::notice, "Harrowmet started"));
    EXPECT_TRUE(log.contains(LogLevel::error, "Bootstrap failed"));
    EXPECT_EQ(secretsResolutions, 0);  // only once the database is open
    EXPECT_FALSE(h.process.isPruneLoopRunning());

    const auto lines = LaunchMessages::failureLines(*coordinator.state().error(), coordinator.lastFailure());
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "could not start: The database cannot be opened. (storage.error.unavailable)");
}

TEST_F(LaunchCoordinatorTest, AFolderThatCannotBeMadeIsAGenericError) {
    // A regular file stands where a parent folder is needed, so the folders below it cannot be
    // made. That failure comes before any storage error, hence the generic key.
    std::ofstream(data.path() + "/file") << "in the way";
    LaunchCoordinator coordinator(bootstrapAt(std::filesystem::path(data.path()) / "file" / "Harrowmet" / "harrowmet.sqlite"),
                                  h.main);
    coordinator.start();
    settle(coordinator);
    ASSERT_EQ(coordinator.state().kind(), StateCase::failed);
    EXPECT_EQ(coordinator.state().error()->messageKey, "error.generic");
}

/// A bootstrap that waits at a gate, then fails or succeeds as told.
class ScriptedBootstrap {
public:
    ScriptedBootstrap(LaunchHarness& h) : h_(h) {}
    // Closed by a test before the start, it holds an attempt inside the bootstrap until the test
    // opens it.
    Gate gate;
    // Read only after the gate, so a test can still choose the outcome while an attempt waits
    // there.
    bool fails = true;
    // Counted before the gate, so the value 1 means that the first attempt has entered the
    // bootstrap and not merely been queued.
    int runs = 0;

    LaunchCoordinator::Bootstrap function() {
        // Captures this object, so it has to be declared before the coordinator that calls the
        // function.
        return [this] { return run(); };
    }

private:
    Task<std::shared_ptr<AppEnvironment>> run() {
        ++runs;
        co_await gate.pass();
        if (fails) throw StorageError::databaseUnavailable(SQLiteError(14, "unable to open database file"));
        co_return co_await AppEnvironment::bootstrapInMemory(h_.platform, h_.process);
    }
    LaunchHarness& h_;
};

TEST_F(LaunchCoordinatorTest, RetryOnlyAfterAFailureAndThenAgainFromTheStart) {
    ScriptedBootstrap bootstrap(h);
    bootstrap.gate.close();
    LaunchCoordinator coordinator(bootstrap.function(), h.main);

    std::vector<StateCase> seen;
    Subscription watching = coordinator.observeState([&](const LaunchCoordinator::State& s) { seen.push_back(s.kind()); });
    coordinator.retry();  // not started: nothing
    EXPECT_FALSE(coordinator.hasTask());
    coordinator.start();
    // Without this wait the calls below would meet an attempt that has not yet entered the
    // bootstrap.
    h.pumpUntil([&] { return bootstrap.runs == 1; });
    coordinator.retry();  // still loading: nothing
    coordinator.start();  // a task exists: nothing
    EXPECT_EQ(coordinator.attempts(), 1);
    bootstrap.gate.open();
    settle(coordinator);
    ASSERT_EQ(coordinator.state().kind(), StateCase::failed);
    // A copy, since the retry replaces the failed state that holds the error.
    const UserFacingError firstError = *coordinator.state().error();

    // The gate stays open from here on, so the second run passes straight through and succeeds.
    bootstrap.fails = false;
    coordinator.retry();
    // Checked before the loop is pumped: retry itself must change the state. If it still read
    // failed, settle would return at once with the old result.
    EXPECT_EQ(coordinator.state().kind(), StateCase::loading);  // at once
    settle(coordinator);
    ASSERT_EQ(coordinator.state().kind(), StateCase::ready);
    EXPECT_EQ(bootstrap.runs, 2);
    // Three entries, not four: the loading state held before the start is not reported, neither on
    // subscribing nor by start. The loading entry in the middle comes from the retry.
    EXPECT_EQ(seen, (std::vector<StateCase>{StateCase::failed, StateCase::loading, StateCase::ready}));
    EXPECT_FALSE(coordinator.state().environment()->managesLocalProxyConfig());

    // A failure that ends the same way again is a new error, not equal to the first.
    EXPECT_NE(UserFacingError::from(std::make_exception_ptr(StorageError::databaseUnavailable(SQLiteError(14, "x"))),
                                    "again", Log::app()),
              firstError);
    // The callback writes to the local vector, so it is detached before finish runs the loop
    // again.
    watching.cancel();
    finish(coordinator);
}

TEST_F(LaunchCoordinatorTest, AnAttemptUnderWayIsAbandonedWithTheCoordinator) {
    ScriptedBootstrap bootstrap(h);
    bootstrap.gate.close();
    // Held by pointer so that the test can destroy it in the middle of an attempt.
    auto coordinator = std::make_unique<LaunchCoordinator>(bootstrap.function(), h.main);
    coordinator->start();
    h.pumpUntil([&] { return bootstrap.runs == 1; });
    // The attempt is suspended at the gate now. The scripted bootstrap is a separate local and
    // outlives the coordinator, so the gate can still be opened afterwards.
    coordinator.reset();
    bootstrap.gate.open();
    // Held at the gate, the attempt had nothing under way on another thread: what opening it posts
    // has run once the main thread is idle.
    h.loop.runUntilIdle();
    EXPECT_EQ(bootstrap.runs, 1);
    EXPECT_FALSE(h.process.isPruneLoopRunning());  // the bootstrap never went on
}

TEST(LaunchMessagesTest, EveryKeyTheLaunchCanFailWithHasEnglishText) {
    for (const char* key : {"storage.error.unavailable", "storage.error.migration", "storage.error.corruptRecord",
                            "storage.error.query", "error.generic"}) {
        const std::string text = LaunchMessages::english(key);
        // An unknown key comes back unchanged, so a text that differs from its key shows that the
        // key has an entry.
        EXPECT_NE(text, key);
        EXPECT_FALSE(text.empty());
    }
    // A key from outside the launch has no text here and falls back to itself.
    EXPECT_EQ(LaunchMessages::english("ai.error.network"), "ai.error.network");
}

TEST(LaunchMessagesTest, OneLinePerCauseEachValidAndOnOneLine) {
    const UserFacingError error(Uuid::random(), "storage.error.unavailable");
    // The byte FF never occurs in valid UTF-8, and a line break follows it. Linux file names may
    // contain both, so a path inside a database message can bring them into the output.
    const auto failure = std::make_exception_ptr(
        StorageError::databaseUnavailable(SQLiteError(14, "unable to open database file: /home/\xFF\nx.sqlite")));
    const auto lines = LaunchMessages::failureLines(error, failure);
    // Stops the test on another count, as the lines are indexed below.
    ASSERT_EQ(lines.size(), 3u);  // the message, the storage error, the database's own error
    EXPECT_EQ(lines[0], "could not start: The database cannot be opened. (storage.error.unavailable)");
    for (const std::string& line : lines) {
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
        EXPECT_EQ(line.find('\xFF'), std::string::npos) << line;
    }
    // Cleaning the innermost cause must keep its readable words, not drop the whole line.
    EXPECT_NE(lines[2].find("unable to open database file"), std::string::npos);

    // A failure without causes: the message alone and the error itself.
    EXPECT_EQ(LaunchMessages::failureLines(UserFacingError(Uuid::random(), "error.generic"),
                                           std::make_exception_ptr(std::runtime_error("no home folder")))
                  .size(),
              2u);
}

}  // namespace
}  // namespace harrowmet::testing
