/*
 * Runs ResilientXPCListener on a virtual clock and a manual executor, so minutes of probing,
 * recovery and relaunching pass without waiting. The scripted backend answers probes and records
 * calls in a Log shared with the fixture, while the listener's events and its request to end the
 * process are stored with their times. A test makes a listener, starts it, moves the clock with
 * advanceTo and compares the records. The last two tests call static functions directly, one of
 * them on real files with dates passed in.
 */
#include "SharedModels/Listener/ResilientXPCListener.h"

#include "Listener/ListenerTestSupport.h"
#include "Platform/Concurrency/ManualExecutor.h"
#include "Platform/Concurrency/VirtualClock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace harrowmet {
namespace {

using namespace std::chrono_literals;
using Event = ResilientXPCListener::Event;
using testing::PrivateFolder;

/// Probes answer as the test says: at once, never, or when the test calls the stored finisher.
class ScriptedBackend final : public ResilientXPCListener::Backend {
public:
    // With never, finish is only stored, so the listener's own timeout decides unless a test calls
    // it later.
    enum class Answer { yes, never, fail };

    // Held by shared_ptr because the backend itself is handed over to the listener, and the test
    // must still read the records and change the answer.
    struct Log {
        Answer answer = Answer::yes;
        int registrations = 0;
        int unregistrations = 0;
        std::vector<double> probeTimes;  // seconds since the test's start
        std::vector<std::function<void(bool)>> finishers;
    };

    ScriptedBackend(std::shared_ptr<Log> log, VirtualClock& clock) : log_(std::move(log)), clock_(clock), start_(clock.now()) {}

    void registerListener(std::string_view, std::weak_ptr<XPCListenerDelegate>) override { log_->registrations += 1; }
    void unregisterListener() override { log_->unregistrations += 1; }
    void probe(std::string_view, std::function<void(bool)> finish) override {
        log_->probeTimes.push_back(std::chrono::duration<double>(clock_.now() - start_).count());
        if (log_->answer == Answer::yes) finish(true);
        if (log_->answer == Answer::fail) finish(false);
        // Has to come after the calls above: once moved from, finish could no longer be called
        // reliably.
        log_->finishers.push_back(std::move(finish));
    }

private:
    std::shared_ptr<Log> log_;
    VirtualClock& clock_;
    // Taken when the backend is made, so probeTimes count from zero again for a second listener in
    // the same test, whereas event times count from the fixture's start.
    Instant start_;
};

// Needed only as a live object behind the weak pointer, since no connection arrives in these
// tests.
class NoDelegate final : public XPCListenerDelegate {
public:
    void shouldAcceptNewConnection(XPCIncomingConnection) override {}
};

struct TimedEvent {
    double at;
    Event event;
    // Exact comparison of the times works because the expected ones are whole or half seconds,
    // which a double holds exactly.
    bool operator==(const TimedEvent&) const = default;
};

// Lets GoogleTest print a readable event list when a comparison fails.
std::ostream& operator<<(std::ostream& out, const TimedEvent& e) {
    return out << "{" << e.at << "s kind " << int(e.event.kind) << " count " << e.event.consecutiveFailures << "}";
}

class ResilientXPCListenerTest : public ::testing::Test {
protected:
    std::shared_ptr<ResilientXPCListener> makeListener(bool relaunches, ScriptedBackend::Answer answer) {
        log->answer = answer;
        ResilientXPCListener::Configuration configuration;
        configuration.machServiceName = "group.com.qemtor.harrowmet.endpointsecurity";
        configuration.relaunchesOnFailure = relaunches;
        configuration.stateFolder = state.path();
        // Only notes the time instead of ending the process, so a test can go on and check that
        // nothing follows a relaunch. This callback and the event callback capture the fixture,
        // which must therefore outlive their use.
        configuration.endProcess = [this] { endedAt.push_back(secondsSinceStart()); };
        return ResilientXPCListener::make(std::move(configuration), delegate,
                                          std::make_unique<ScriptedBackend>(log, clock), clock, executor,
                                          [this](const Event& event) { events.push_back({secondsSinceStart(), event}); });
    }

    double secondsSinceStart() const { return std::chrono::duration<double>(clock.now() - start).count(); }

    // Takes a point in time since the fixture's start, not a step: advanceTo(63) after
    // advanceTo(2.999) moves the clock by 60.001 s.
    void advanceTo(double seconds) {
        const auto target = start + std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
        clock.advance(target - clock.now(), executor);
    }

    /// Dates the marker `age` seconds before the clock's wall time.
    void writeMarker(double age) {
        const std::string path = state.path() + "/group.com.qemtor.harrowmet.endpointsecurity.relaunch";
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        // The marker's age is carried by its modification time, not its content. A negative age
        // puts the date in the future.
        const double when = clock.currentDate().secondsSince1970 - age;
        // futimens takes the access time first and the modification time second; both get the same
        // value, split into whole seconds and nanoseconds.
        const timespec times[2] = {{time_t(when), long((when - std::floor(when)) * 1e9)},
                                   {time_t(when), long((when - std::floor(when)) * 1e9)}};
        ASSERT_EQ(::futimens(fd, times), 0);
        ::close(fd);
    }

    ManualExecutor executor;
    VirtualClock clock;
    // Reads the clock, so it must stay declared after it: members are initialized in order of
    // declaration.
    const Instant start = clock.now();
    PrivateFolder state;
    std::shared_ptr<ScriptedBackend::Log> log = std::make_shared<ScriptedBackend::Log>();
    // The fixture is the owner that keeps the delegate alive; a test resets it to play an owner
    // that has gone.
    std::shared_ptr<XPCListenerDelegate> delegate = std::make_shared<NoDelegate>();
    std::vector<TimedEvent> events;
    std::vector<double> endedAt;
};

TEST_F(ResilientXPCListenerTest, AnsweredProbesComeAt3sThenEvery30sUntilAPeerIsAccepted) {
    auto listener = makeListener(true, ScriptedBackend::Answer::yes);
    listener->start();
    EXPECT_EQ(log->registrations, 1);
    advanceTo(2.999);
    EXPECT_TRUE(log->probeTimes.empty());
    advanceTo(63);
    EXPECT_EQ(log->probeTimes, (std::vector<double>{3, 33, 63}));
    EXPECT_EQ(events, (std::vector<TimedEvent>{{3, Event::registered()}, {33, Event::registered()}, {63, Event::registered()}}));

    listener->peerAccepted();
    // From here a probe would fail and change the records, so unchanged counts show that probing
    // has ended.
    log->answer = ScriptedBackend::Answer::never;
    advanceTo(1000);
    EXPECT_EQ(log->probeTimes.size(), 3u);
    EXPECT_EQ(events.size(), 3u);
    EXPECT_EQ(log->registrations, 1);
    EXPECT_EQ(log->unregistrations, 0);  // the registration stays after a peer was accepted
}

// One round takes 7 s: a probe at 3 s times out at 5 s, and the next starts at 10 s. The sixth
// probe, at 3 + 5 * 7 = 38 s, fails at 40 s.
TEST_F(ResilientXPCListenerTest, FiveReregistrations5sApartThenTheSixthFailureRelaunchesHalfASecondLater) {
    auto listener = makeListener(true, ScriptedBackend::Answer::never);
    listener->start();
    advanceTo(200);
    // Each probe times out 2 s after it starts; the next follows 5 s after the failure.
    EXPECT_EQ(log->probeTimes, (std::vector<double>{3, 10, 17, 24, 31, 38}));
    EXPECT_EQ(events, (std::vector<TimedEvent>{{5, Event::reregistering(1)},
                                               {12, Event::reregistering(2)},
                                               {19, Event::reregistering(3)},
                                               {26, Event::reregistering(4)},
                                               {33, Event::reregistering(5)},
                                               {40, Event::relaunching()}}));
    // One registration at the start and five repeats; the sixth failure relaunches instead of
    // registering.
    EXPECT_EQ(log->registrations, 6);
    EXPECT_EQ(endedAt, std::vector<double>{40.5});
    struct stat marker {};
    ASSERT_EQ(::stat((state.path() + "/group.com.qemtor.harrowmet.endpointsecurity.relaunch").c_str(), &marker), 0);
    // The clock stands at 200 s and the relaunch was decided at 40 s, so the marker is 160 s old
    // by the virtual clock, not the system's.
    EXPECT_NEAR(double(marker.st_mtim.tv_sec), clock.currentDate().secondsSince1970 - 160, 0.5);
}

TEST_F(ResilientXPCListenerTest, AMarkerYoungerThan600sSuppressesTheRelaunchAndProbingGoesOnEvery60s) {
    struct Case {
        double markerAge;
        bool relaunches;
    };
    // 599 and 600 are the two sides of the cooldown limit. With -5 the marker lies 5 s in the
    // future at the sixth failure, which also suppresses the relaunch.
    for (const Case& c : {Case{599, false}, Case{600, true}, Case{-5, false}}) {
        SCOPED_TRACE(c.markerAge);
        // The fixture's records are shared by the three rounds and must be emptied, but the clock
        // runs on, so later times are measured from begin.
        events.clear();
        endedAt.clear();
        *log = {};
        // The marker is dated relative to the moment of the sixth failure, 40 s after start.
        writeMarker(c.markerAge - 40);
        auto listener = makeListener(true, ScriptedBackend::Answer::never);
        const double begin = secondsSinceStart();
        listener->start();
        // Long enough for the sixth failure at 40 s, the probe at 100 s and its timeout at 102 s,
        // but too short for another probe.
        advanceTo(begin + 130);
        ASSERT_GE(events.size(), 6u);
        if (c.relaunches) {
            EXPECT_EQ(events[5], (TimedEvent{begin + 40, Event::relaunching()}));
            EXPECT_EQ(endedAt, std::vector<double>{begin + 40.5});
            EXPECT_EQ(events.size(), 6u);
        } else {
            EXPECT_EQ(events[5], (TimedEvent{begin + 40, Event::relaunchSuppressed()}));
            // No new registration; the next probe a minute later fails the same way.
            EXPECT_EQ(log->registrations, 6);
            ASSERT_EQ(log->probeTimes.size(), 7u);
            EXPECT_EQ(log->probeTimes[6], 100);  // seconds after this listener's start
            // 62 s later the cooldown may have run out meanwhile.
            const bool expired = c.markerAge + 62 >= 600;
            ASSERT_EQ(events.size(), 7u);
            EXPECT_EQ(events[6], (TimedEvent{begin + 102, expired ? Event::relaunching() : Event::relaunchSuppressed()}));
            EXPECT_EQ(endedAt.size(), expired ? 1u : 0u);
        }
        listener->stop();
        advanceTo(secondsSinceStart() + 1000);  // let every pending timer go by
    }
}

// Failures come at once here, so the probes are 5 s apart: 3, 8, 13, 18, 23, 28. After the sixth
// failure the gap grows to 60 s, giving 88.
TEST_F(ResilientXPCListenerTest, WithoutRelaunchingTheSixthAndLaterFailuresRegisterAgainAndProbeAMinuteLater) {
    auto listener = makeListener(false, ScriptedBackend::Answer::fail);
    listener->start();
    advanceTo(105);
    // A probe that fails outright (no listener) counts at once, without waiting for the timeout.
    EXPECT_EQ(log->probeTimes, (std::vector<double>{3, 8, 13, 18, 23, 28, 88}));
    ASSERT_EQ(events.size(), 7u);
    EXPECT_EQ(events[5], (TimedEvent{28, Event::stillUnregistered(6)}));
    EXPECT_EQ(events[6], (TimedEvent{88, Event::stillUnregistered(7)}));
    // One at the start and one after each of the seven failures. A suppressed relaunch, by
    // contrast, goes on probing without registering again.
    EXPECT_EQ(log->registrations, 8);
    EXPECT_TRUE(endedAt.empty());

    log->answer = ScriptedBackend::Answer::yes;  // a success resets the count
    advanceTo(148);
    EXPECT_EQ(events.back(), (TimedEvent{148, Event::registered()}));
    EXPECT_EQ(listener->consecutiveFailures(), 0);
}

TEST_F(ResilientXPCListenerTest, AReplyAfterTheProbeTimeoutHasNoEffect) {
    auto listener = makeListener(true, ScriptedBackend::Answer::never);
    listener->start();
    advanceTo(5);
    EXPECT_EQ(events, (std::vector<TimedEvent>{{5, Event::reregistering(1)}}));
    // This finisher belongs to the probe of 3 s, which had already been counted as failed at 5 s;
    // counting its answer now would wrongly reset the failures.
    log->finishers.at(0)(true);  // the late answer
    // Runs whatever the late answer may have queued, so the checks below cannot pass merely
    // because work is still waiting.
    executor.runUntilIdle();
    EXPECT_EQ(events.size(), 1u);
    EXPECT_EQ(listener->consecutiveFailures(), 1);
}

TEST_F(ResilientXPCListenerTest, StopBeforeTheFirstProbeMeansNoProbeAndNoEvent) {
    auto listener = makeListener(true, ScriptedBackend::Answer::yes);
    listener->start();
    listener->stop();
    advanceTo(100);
    EXPECT_TRUE(log->probeTimes.empty());
    EXPECT_TRUE(events.empty());
    // Stopping withdraws the registration even though no probe had confirmed it.
    EXPECT_EQ(log->unregistrations, 1);
}

TEST_F(ResilientXPCListenerTest, AListenerWhoseOwnerIsGoneKeepsProbingButNoLongerRegisters) {
    auto listener = makeListener(false, ScriptedBackend::Answer::fail);
    listener->start();
    // Drops the fixture's reference. The listener must not keep the delegate alive itself, or it
    // would go on registering.
    delegate.reset();
    advanceTo(20);
    EXPECT_EQ(log->registrations, 1);
    // Probes at 3, 8, 13 and 18 s.
    EXPECT_EQ(log->probeTimes.size(), 4u);
}

TEST(ResilientXPCListener, RecoveryStep) {
    using Step = ResilientXPCListener::RecoveryStep;
    // The fifth failure is the last that only registers again; from the sixth on, the flag chooses
    // between relaunching and further probing.
    EXPECT_EQ(ResilientXPCListener::recoveryStep(0, true), Step::reregister);
    EXPECT_EQ(ResilientXPCListener::recoveryStep(5, true), Step::reregister);
    EXPECT_EQ(ResilientXPCListener::recoveryStep(6, true), Step::relaunch);
    EXPECT_EQ(ResilientXPCListener::recoveryStep(6, false), Step::keepProbing);
    EXPECT_EQ(ResilientXPCListener::recoveryStep(60, false), Step::keepProbing);
}

TEST(ResilientXPCListener, TheRelaunchMarkerStaysInAPrivateFolderAndNeverFollowsALink) {
    PrivateFolder folder;
    const Date now = Date::fromSecondsSince1970(1'800'000'000);
    const std::string marker = folder.path() + "/svc.relaunch";

    EXPECT_TRUE(ResilientXPCListener::recordRelaunch(folder.path(), "svc", now));
    struct stat info {};
    ASSERT_EQ(::lstat(marker.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mtim.tv_sec, 1'800'000'000);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // A refused attempt must not renew the marker: otherwise the next call would see an age of 1 s
    // and be refused too.
    EXPECT_FALSE(ResilientXPCListener::recordRelaunch(folder.path(), "svc", now.addingTimeInterval(599)));
    EXPECT_TRUE(ResilientXPCListener::recordRelaunch(folder.path(), "svc", now.addingTimeInterval(600)));

    // A link planted at the marker's name is replaced, not written through.
    const std::string victim = folder.path() + "/victim";
    { std::FILE* file = std::fopen(victim.c_str(), "w"); std::fputs("keep", file); std::fclose(file); }
    // The name must be free for the link. Removing the marker also clears its date of now + 600,
    // which would lie in the future for the next call and suppress it.
    ASSERT_EQ(::unlink(marker.c_str()), 0);
    ASSERT_EQ(::symlink(victim.c_str(), marker.c_str()), 0);
    EXPECT_TRUE(ResilientXPCListener::recordRelaunch(folder.path(), "svc", now));
    // lstat looks at the name itself, whereas stat would follow a surviving link and report the
    // regular file behind it.
    ASSERT_EQ(::lstat(marker.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(std::filesystem::file_size(victim), 4u);

    // A folder others can write, a folder that is a link, and a name that would leave the folder.
    const std::string open = folder.path() + "/open";
    ASSERT_EQ(::mkdir(open.c_str(), 0700), 0);
    // mkdir's mode is reduced by the umask, so the open permissions need a separate chmod.
    ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
    EXPECT_FALSE(ResilientXPCListener::recordRelaunch(open, "svc", now));
    const std::string link = folder.path() + "/link";
    ASSERT_EQ(::symlink(folder.path().c_str(), link.c_str()), 0);
    // Uses a new name because "svc" already has a fresh marker behind this link, and the cooldown
    // alone would then explain the refusal.
    EXPECT_FALSE(ResilientXPCListener::recordRelaunch(link, "other", now));
    EXPECT_FALSE(ResilientXPCListener::recordRelaunch(folder.path(), "../escape", now));

    // A missing folder is created root-only.
    const std::string fresh = folder.path() + "/state";
    EXPECT_TRUE(ResilientXPCListener::recordRelaunch(fresh, "svc", now));
    ASSERT_EQ(::stat(fresh.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace harrowmet
