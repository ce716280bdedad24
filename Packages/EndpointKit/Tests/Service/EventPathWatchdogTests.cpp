// The event path's watchdog: its stall rule on explicit instants, its own thread, and WATCHDOG=1 sent to
// a NOTIFY_SOCKET the test owns.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "EndpointKit/Service/EventPathWatchdog.h"
#include "ServiceTestSupport.h"

namespace harrowmet::testing {
namespace {

using namespace std::chrono_literals;
using Stage = EventPathWatchdog::Stage;

// Instants are counted from the clock's zero point, so the stall rule can be checked without
// waiting.
constexpr Instant at(std::chrono::milliseconds since) { return Instant(since); }

// `notified` is a plain int because the tests using these options do not start the watchdog's
// thread: `notify` runs inside their own calls.
EventPathWatchdog::Options options(int* notified) {
    EventPathWatchdog::Options result;
    result.stallLimit = 30s;
    result.interval = 1s;
    result.notify = [notified] { ++*notified; };
    return result;
}

TEST(EventPathWatchdog, AStageStopsOnlyWhileItHoldsWorkWithoutProgress) {
    struct Case {
        const char* name;
        std::function<void(EventPathWatchdog&)> steps;
        Instant now;
        std::optional<Stage> stalled;
    };
    // The limit is 30 s and has to be exceeded: work waiting since 1 s is still fine at 31 s and
    // stalled at 32 s.
    const std::vector<Case> cases = {
        {"idle stages never stop", [](EventPathWatchdog&) {}, at(3600s), std::nullopt},
        {"work waiting past the limit", [](EventPathWatchdog& w) { w.waiting(Stage::converter, at(1s)); }, at(32s),
         Stage::converter},
        {"work waiting up to the limit", [](EventPathWatchdog& w) { w.waiting(Stage::enforcer, at(1s)); }, at(31s),
         std::nullopt},
        {"later work keeps the first start",
         [](EventPathWatchdog& w) {
             w.waiting(Stage::enforcer, at(1s));
             // Were the start moved to 20 s, only 12 s would have passed at 32 s and steady new
             // work could hide a stage that does nothing.
             w.waiting(Stage::enforcer, at(20s));
         },
         at(32s), Stage::enforcer},
        {"progress with more waiting starts the clock again",
         [](EventPathWatchdog& w) {
             w.waiting(Stage::converter, at(1s));
             // `true` says that more work is left, so the clock runs again from 20 s: at 40 s that
             // is 20 s, within the limit.
             w.progressed(Stage::converter, true, at(20s));
         },
         at(40s), std::nullopt},
        {"progress that empties the stage stops the clock",
         [](EventPathWatchdog& w) {
             w.waiting(Stage::enforcer, at(1s));
             w.progressed(Stage::enforcer, false, at(2s));
         },
         at(3600s), std::nullopt},
        {"a reader that stops turning",
         [](EventPathWatchdog& w) { w.pulse(at(1s)); }, at(32s), Stage::reader},
        {"a reader that went with its source is not watched",
         [](EventPathWatchdog& w) {
             w.pulse(at(1s));
             w.waiting(Stage::converter, at(1s));
             // Detaching also drops the converter's waiting work; otherwise the work from 1 s
             // would count as stalled at 3600 s.
             w.detachReader();
         },
         at(3600s), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int notified = 0;
        EventPathWatchdog watchdog(options(&notified));
        c.steps(watchdog);
        EXPECT_EQ(watchdog.stalled(c.now), c.stalled);
    }
}

TEST(EventPathWatchdog, TheReaderTellsTheManagerOncePerIntervalAndNotOnceAStageStopped) {
    int notified = 0;
    EventPathWatchdog watchdog(options(&notified));
    watchdog.pulse(at(1000ms));
    // Only 500 ms after the last notification, so it stays quiet. The pulse at 2000 ms is a full
    // interval later and notifies again.
    watchdog.pulse(at(1500ms));
    EXPECT_EQ(notified, 1);
    watchdog.pulse(at(2000ms));
    EXPECT_EQ(notified, 2);
    watchdog.waiting(Stage::enforcer, at(2500ms));
    // The enforcer has waited 29.5 s here and 30.5 s at the next pulse, which lie on either side
    // of the limit.
    watchdog.pulse(at(32000ms));
    EXPECT_EQ(notified, 3) << "still within the limit";
    watchdog.pulse(at(33000ms));
    watchdog.pulse(at(40000ms));
    EXPECT_EQ(notified, 3) << "the enforcer stopped: systemd must see the silence";
}

TEST(EventPathWatchdog, TheOwnWatchdogEndsAPathWhoseEnforcerStopped) {
    EventPathWatchdog::Options settings;
    settings.stallLimit = 50ms;
    settings.interval = 5ms;
    // Atomic because `notify` runs on the watchdog's own thread here.
    std::atomic<int> notified{0};
    settings.notify = [&notified] { ++notified; };
    EventPathWatchdog watchdog(settings);
    std::promise<Stage> stopped;
    watchdog.startWatching([&stopped](Stage stage) { stopped.set_value(stage); });
    auto result = stopped.get_future();
    // Uses the real clock, since the watchdog's thread measures the wait against it. No progress
    // follows, so the stall is due after about 50 ms.
    watchdog.waiting(Stage::enforcer, ContinuousClock::now());
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(result.get(), Stage::enforcer);
    EXPECT_GE(notified.load(), 1) << "without a reader the watchdog's thread tells the manager until the stall";
}

// A datagram socket standing for systemd's notification socket.
class NotifySocket {
public:
    NotifySocket() {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        path_ = folder_.path() / "notify";
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // `snprintf` cuts an overlong path and still terminates it, so `sun_path` is not overrun.
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
        bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        // `sd_notify` finds its socket through this process-wide variable. The old value is kept
        // so that the destructor can restore it, or unset the variable if there was none, before
        // later tests run.
        if (const char* old = std::getenv("NOTIFY_SOCKET")) previous_ = old;
        ::setenv("NOTIFY_SOCKET", path_.c_str(), 1);
    }
    ~NotifySocket() {
        if (previous_) {
            ::setenv("NOTIFY_SOCKET", previous_->c_str(), 1);
        } else {
            ::unsetenv("NOTIFY_SOCKET");
        }
        if (fd_ >= 0) ::close(fd_);
    }
    bool bound() const { return bound_; }
    // The next datagram, waiting up to `timeout`; none when nothing came.
    std::optional<std::string> receive(std::chrono::milliseconds timeout) {
        pollfd entry{fd_, POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
        char buffer[256];
        // One `recv` takes one whole datagram, so notifications do not run together.
        const ssize_t length = ::recv(fd_, buffer, sizeof buffer, 0);
        if (length < 0) return std::nullopt;
        return std::string(buffer, static_cast<std::size_t>(length));
    }

private:
    TemporaryFolder folder_;
    std::filesystem::path path_;
    int fd_ = -1;
    bool bound_ = false;
    std::optional<std::string> previous_;
};

TEST(EventPathWatchdog, WatchdogNotificationsReachTheNotifySocket) {
    NotifySocket manager;
    ASSERT_TRUE(manager.bound());
    // The default `notify` is left in place, so this test goes through the real `sd_notify`.
    EventPathWatchdog::Options settings;  // sd_notify
    EventPathWatchdog watchdog(settings);
    watchdog.pulse(ContinuousClock::now());
    EXPECT_EQ(manager.receive(5s), "WATCHDOG=1");
    // sd_notify has sent by the time it returns: a stopped stage leaves the socket empty.
    watchdog.waiting(Stage::converter, ContinuousClock::now() - settings.stallLimit - 1s);
    // Two intervals ahead, so a notification would be due and only the stalled converter can
    // explain the silence.
    watchdog.pulse(ContinuousClock::now() + settings.interval * 2);
    // A zero timeout looks once without waiting.
    EXPECT_EQ(manager.receive(0ms), std::nullopt);
}

}  // namespace
}  // namespace harrowmet::testing
