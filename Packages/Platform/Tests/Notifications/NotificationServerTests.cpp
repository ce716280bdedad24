// The desktop presenter against a private D-Bus session: the test starts its own dbus-daemon in a
// temporary folder (no service activation, so no real notification server can appear) and a small
// notification server of its own on it.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Concurrency/RunLoopExecutor.h"
#include "Platform/Concurrency/TaskHandle.h"
#include "Platform/Notifications/NotificationRouter.h"
#include "Platform/Notifications/UserNotificationPresenter.h"

// Drives UserNotificationPresenter through real D-Bus messages and checks what arrives and what
// comes back. The fixture starts a bus for the test, and most tests then attach a fake server that
// works on a thread of its own. A presenter coroutine is spawned on the test's run loop and
// reports through a shared Outcome, which the test waits for by running that loop. Notify calls
// are recorded by the server thread under a mutex, while signals travel the other way as jobs
// queued to that thread. Test locals end before the fixture, so presenters and servers are gone
// when the daemon is stopped.
extern char** environ;

namespace harrowmet {
namespace {

using namespace std::chrono_literals;

constexpr auto patience = 10s;  // every wait for the bus or the server is bounded by this

// Tries each PATH entry in turn and returns the first executable match. Empty entries are skipped:
// for "/a::/b" the passes cover "/a", then nothing at start 3, then "/b". Without a further colon,
// end is clamped to the length, so start moves past it and the loop ends.
std::optional<std::string> programOnPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string folders = path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= folders.size()) {
        const std::size_t end = std::min(folders.find(':', start), folders.size());
        const std::string candidate = folders.substr(start, end - start) + "/" + name;
        if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return std::nullopt;
}

/// A dbus-daemon of the test's own, listening in a private temporary folder; ended by its pid.
class PrivateBus {
public:
    // Failures are left in `error` instead of thrown, so the object is always fully constructed
    // and its destructor cleans up whatever had been made by then: a folder alone, or a folder and
    // a running daemon.
    explicit PrivateBus(const std::string& daemon) {
        std::string pattern = std::filesystem::temp_directory_path().string() + "/harrowmet-bus-XXXXXX";
        // mkdtemp writes the chosen name over the X's, so it needs a writable buffer. `folder` is
        // set only after it succeeds, which keeps the destructor from removing anything otherwise.
        if (!::mkdtemp(pattern.data())) {
            error = "mkdtemp failed";
            return;
        }
        folder = pattern;
        const std::string config = folder + "/bus.conf";
        // The stream is a temporary that closes at the end of this statement, so the whole
        // configuration is on disk before the daemon is started. The open policy lets the fake
        // server take its name and lets any client send to any other.
        std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                                 " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                 "<busconfig><type>session</type><listen>unix:path="
                              << folder << "/bus</listen><auth>EXTERNAL</auth>"
                              << "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                                 "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";

        // Close-on-exec keeps both original pipe ends out of the daemon. The dup2 copy on its
        // standard output does not inherit that flag, so it is the daemon's only hold on the pipe.
        int pipeFds[2] = {-1, -1};
        if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
            error = "pipe failed";
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
        // Its complaints (a root without the right to raise its descriptor limit) go to a file of its own.
        const std::string log = folder + "/daemon.log";
        posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const std::string configArgument = "--config-file=" + config;
        // With --nofork the daemon stays our direct child, so `pid` is the process to signal and
        // reap. The address goes to standard output, which is the pipe. The pointers refer to
        // strings that must live until the spawn call returns.
        std::vector<char*> argv = {const_cast<char*>(daemon.c_str()), const_cast<char*>(configArgument.c_str()),
                                   const_cast<char*>("--nofork"), const_cast<char*>("--print-address"), nullptr};
        // posix_spawn returns the error number itself and does not report through errno.
        const int spawned = ::posix_spawn(&pid, daemon.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipeFds[1]);
        if (spawned != 0) {
            // After a failed spawn the value of `pid` is unspecified, so it is put back to -1 to
            // keep the destructor from signalling an unrelated process.
            pid = -1;
            ::close(pipeFds[0]);
            error = "dbus-daemon could not be started";
            return;
        }
        // The address line, within the bounded wait.
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + patience;
        // The line may arrive in pieces, so reading goes on until a newline is seen. Since our own
        // write end is closed by now, a daemon that dies early shows up as end of file and ends
        // the wait at once.
        while (line.find('\n') == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd fd{pipeFds[0], POLLIN, 0};
            if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) break;
            char buffer[256];
            const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
            if (n <= 0) break;
            line.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(pipeFds[0]);
        // Only a complete line counts. A piece without its newline leaves the address empty and is
        // reported as an error, since a truncated address could not be connected to.
        if (const auto end = line.find('\n'); end != std::string::npos) address = line.substr(0, end);
        if (address.empty()) error = "dbus-daemon printed no address";
    }
    // Waiting for the daemon after SIGTERM both reaps it and makes sure it no longer uses the
    // folder when that is removed. The check on `pid` matters: kill with -1 would signal every
    // process it may reach.
    ~PrivateBus() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
        std::error_code ignored;
        if (!folder.empty()) std::filesystem::remove_all(folder, ignored);
    }
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    pid_t pid = -1;
    std::string folder;
    // Empty unless the daemon started and printed its address.
    std::string address;
    // Empty on success; the fixture checks it before a test body may run.
    std::string error;
};

/// A notification server on the private bus: owns org.freedesktop.Notifications, answers
/// GetCapabilities and Notify (ids from 1), records the calls, and sends the signals a test asks for.
class FakeNotificationServer {
public:
    // One recorded Notify. `actions` keeps the flat list as sent, with keys and labels in turn, so
    // actions[0] is a key and actions[1] its label.
    struct Call {
        std::uint32_t id;
        std::string applicationName;
        std::string summary;
        std::string body;
        std::vector<std::string> actions;
    };

    // All bus setup happens here, before the thread starts, because one sd_bus connection must not
    // be used from two threads at once. From then on the bus belongs to the thread until the
    // destructor has joined it. Each step runs only if those before it succeeded.
    FakeNotificationServer(const std::string& address, std::vector<std::string> capabilities)
        : capabilities_(std::move(capabilities)) {
        int r = sd_bus_new(&bus_);
        if (r >= 0) r = sd_bus_set_address(bus_, address.c_str());
        // Makes the connection register with the daemon and get a unique name; without it sd-bus
        // would treat the other end as a direct peer.
        if (r >= 0) r = sd_bus_set_bus_client(bus_, 1);
        if (r >= 0) r = sd_bus_start(bus_);
        if (r >= 0) r = sd_bus_add_object(bus_, nullptr, "/org/freedesktop/Notifications", &FakeNotificationServer::handle, this);
        // This call waits for the daemon's answer, so the name is owned once the constructor
        // returns and a presenter can find the server straight away. With no flags it fails if the
        // name is already taken.
        if (r >= 0) r = sd_bus_request_name(bus_, "org.freedesktop.Notifications", 0);
        if (r < 0) {
            error = std::string("fake server: ") + std::strerror(-r);
            return;
        }
        // Nonblocking, because the thread reads it on every pass, also when only the bus woke it;
        // a blocking read would then hang.
        wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        thread_ = std::thread([this] { run(); });
    }
    // The order matters: set the flag, wake the thread, join it, and only then close what it was
    // using. Jobs still queued at that point are dropped. If construction failed there is no
    // thread and no descriptor, hence the two checks.
    ~FakeNotificationServer() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake();
        if (thread_.joinable()) thread_.join();
        if (wakeFd_ >= 0) ::close(wakeFd_);
        sd_bus_flush_close_unref(bus_);
    }
    FakeNotificationServer(const FakeNotificationServer&) = delete;
    FakeNotificationServer& operator=(const FakeNotificationServer&) = delete;

    // Returns a copy, since the server thread may append to the list at any moment.
    std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // Counts all calls since the server was made, not new ones: after one earlier Notify, waiting
    // for the next means passing 2. False means the time ran out.
    bool waitForCalls(std::size_t count) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, patience, [&] { return calls_.size() >= count; });
    }
    /// A server that takes Notify calls and never answers them.
    void stopAnsweringNotify() {
        std::lock_guard lock(mutex_);
        answersNotify_ = false;
    }
    int capabilityRequests() const {
        std::lock_guard lock(mutex_);
        return capabilityRequests_;
    }
    // Returns before the signal is sent. The id and key are captured by value because the job runs
    // later on the server thread. Jobs run in the order queued, so signals leave in the order a
    // test asked for them.
    void emitActionInvoked(std::uint32_t id, std::string key) {
        enqueue([this, id, key] {
            sd_bus_emit_signal(bus_, "/org/freedesktop/Notifications", "org.freedesktop.Notifications", "ActionInvoked", "us", id,
                               key.c_str());
        });
    }
    void emitClosed(std::uint32_t id, std::uint32_t reason) {
        enqueue([this, id, reason] {
            sd_bus_emit_signal(bus_, "/org/freedesktop/Notifications", "org.freedesktop.Notifications", "NotificationClosed", "uu",
                               id, reason);
        });
    }

    std::string error;

private:
    // Runs on the server thread from sd_bus_process. It returns 1 for a message it has dealt with,
    // 0 to leave the message to sd-bus, and a negative errno on failure.
    static int handle(sd_bus_message* message, void* userdata, sd_bus_error*) {
        auto* self = static_cast<FakeNotificationServer*>(userdata);
        if (sd_bus_message_is_method_call(message, "org.freedesktop.Notifications", "GetCapabilities")) {
            {
                std::lock_guard lock(self->mutex_);
                ++self->capabilityRequests_;
            }
            sd_bus_message* reply = nullptr;
            if (sd_bus_message_new_method_return(message, &reply) < 0) return -ENOMEM;
            // sd-bus wants a null-terminated array and copies the strings into the reply. The list
            // of capabilities does not change after construction, so it is read without the lock.
            std::vector<char*> list;
            for (auto& name : self->capabilities_) list.push_back(name.data());
            list.push_back(nullptr);
            sd_bus_message_append_strv(reply, list.data());
            sd_bus_send(nullptr, reply, nullptr);
            sd_bus_message_unref(reply);
            return 1;
        }
        if (sd_bus_message_is_method_call(message, "org.freedesktop.Notifications", "Notify")) {
            const char* app = nullptr;
            std::uint32_t replaces = 0;
            const char* icon = nullptr;
            const char* summary = nullptr;
            const char* body = nullptr;
            char** actions = nullptr;
            std::int32_t timeout = 0;
            // The arguments have to be read in message order, with the hints skipped to reach the
            // timeout. The plain strings belong to the message and are copied into the Call; the
            // action list is allocated for us and freed below, element by element.
            int r = sd_bus_message_read(message, "susss", &app, &replaces, &icon, &summary, &body);
            if (r >= 0) r = sd_bus_message_read_strv(message, &actions);
            if (r >= 0) r = sd_bus_message_skip(message, "a{sv}");
            if (r >= 0) r = sd_bus_message_read(message, "i", &timeout);
            if (r < 0) return sd_bus_reply_method_errorf(message, SD_BUS_ERROR_INVALID_ARGS, "bad Notify");
            Call call{0, app, summary, body, {}};
            for (char** a = actions; a && *a; ++a) {
                call.actions.emplace_back(*a);
                std::free(*a);
            }
            std::free(actions);
            bool answers = true;
            {
                std::lock_guard lock(self->mutex_);
                // Each Notify gets a fresh id, whatever `replaces` says, so the call at index 0
                // has id 1, the one at index 1 has id 2.
                call.id = ++self->lastId_;
                self->calls_.push_back(call);
                answers = self->answersNotify_;
            }
            self->changed_.notify_all();
            if (!answers) return 1;  // taken, never answered
            return sd_bus_reply_method_return(message, "u", call.id);
        }
        return 0;
    }

    void enqueue(std::function<void()> job) {
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        wake();
    }
    // The eventfd keeps a count, so a wake-up sent before the thread reaches poll is not lost, and
    // several wake-ups merge into one.
    void wake() {
        const std::uint64_t one = 1;
        if (wakeFd_ >= 0) [[maybe_unused]] auto written = ::write(wakeFd_, &one, sizeof one);
    }
    // Each pass takes the queued jobs, dispatches incoming messages, flushes and sleeps. Jobs are
    // swapped out under the lock but run outside it, so neither enqueue nor a handler that takes
    // the mutex has to wait for them.
    void run() {
        for (;;) {
            std::deque<std::function<void()>> due;
            {
                std::lock_guard lock(mutex_);
                if (stopping_) return;
                due.swap(jobs_);
            }
            for (auto& job : due) job();
            // One call handles at most one message, so it is repeated until nothing is left;
            // messages already read into sd-bus would not make the socket readable again.
            while (sd_bus_process(bus_, nullptr) > 0) {
            }
            // Signals and replies may still sit in the send queue; this writes them out before the
            // thread sleeps.
            sd_bus_flush(bus_);
            pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {sd_bus_get_fd(bus_), static_cast<short>(sd_bus_get_events(bus_)), 0}};
            ::poll(fds, 2, 1000);  // woken by the bus or by a job; the timeout only guards a lost wake-up
            std::uint64_t drained = 0;
            // Resets the count so the next poll can sleep. No job is missed: enqueue adds the job
            // before it wakes, so any wake-up drained here has its job waiting for the next pass.
            [[maybe_unused]] auto read = ::read(wakeFd_, &drained, sizeof drained);
        }
    }

    std::vector<std::string> capabilities_;
    sd_bus* bus_ = nullptr;
    int wakeFd_ = -1;
    // Guards the calls, the jobs, the last id, the request count and both flags, which the test
    // thread and the server thread share. It is mutable so that const readers can lock it.
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Call> calls_;
    std::deque<std::function<void()>> jobs_;
    std::uint32_t lastId_ = 0;
    int capabilityRequests_ = 0;
    bool answersNotify_ = true;
    bool stopping_ = false;
    std::thread thread_;
};

/// Another client of the session bus that forges a click. Its unicast Ping to the presenter's
/// connection is answered only after that connection has dispatched the forged signal (the bus keeps the
/// order of one sender's messages to one receiver), so once it returns any tap would be queued.
class ForgingClient {
public:
    explicit ForgingClient(const std::string& address) {
        int r = sd_bus_new(&bus_);
        if (r >= 0) r = sd_bus_set_address(bus_, address.c_str());
        if (r >= 0) r = sd_bus_set_bus_client(bus_, 1);
        if (r >= 0) r = sd_bus_start(bus_);
        ok = r >= 0;
    }
    ~ForgingClient() { sd_bus_flush_close_unref(bus_); }
    ForgingClient(const ForgingClient&) = delete;
    ForgingClient& operator=(const ForgingClient&) = delete;

    /// Every unique name on the bus but the bus's own and this client's.
    std::vector<std::string> otherConnections() {
        std::vector<std::string> names;
        sd_bus_message* reply = nullptr;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        const char* self = nullptr;
        // Needed to leave this client out of the list, since it would otherwise ping itself.
        sd_bus_get_unique_name(bus_, &self);
        if (sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames", &error,
                               &reply, "") >= 0) {
            char** list = nullptr;
            if (sd_bus_message_read_strv(reply, &list) >= 0) {
                for (char** n = list; n && *n; ++n) {
                    // Unique names start with a colon, as in ":1.4". Well-known names are passed
                    // over, so the fake server is listed once, by its unique name. Each string and
                    // then the array must be freed by the caller.
                    if ((*n)[0] == ':' && (!self || std::string(*n) != self)) names.emplace_back(*n);
                    std::free(*n);
                }
                std::free(list);
            }
        }
        sd_bus_error_free(&error);
        sd_bus_message_unref(reply);
        return names;
    }

    /// Emits a forged ActionInvoked, then pings `receiver` and waits (bounded) for its answer.
    bool forgeClick(std::uint32_t id, const std::string& receiver) {
        if (sd_bus_emit_signal(bus_, "/org/freedesktop/Notifications", "org.freedesktop.Notifications", "ActionInvoked", "us", id,
                               "default") < 0)
            return false;
        sd_bus_message* call = nullptr;
        sd_bus_message* reply = nullptr;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        int r = sd_bus_message_new_method_call(bus_, &call, receiver.c_str(), "/", "org.freedesktop.DBus.Peer", "Ping");
        // sd-bus takes the timeout in microseconds, so 10 s becomes 10000000.
        if (r >= 0) r = sd_bus_call(bus_, call, std::chrono::duration_cast<std::chrono::microseconds>(patience).count(), &error, &reply);
        sd_bus_error_free(&error);
        sd_bus_message_unref(reply);
        sd_bus_message_unref(call);
        return r >= 0;
    }

    bool ok = false;

private:
    sd_bus* bus_ = nullptr;
};

// Where a spawned coroutine leaves its result. `value` is written before `done`, so it may be read
// once `done` is true. It is held by shared_ptr because the coroutine can outlive a wait that gave
// up.
template <class T>
struct Outcome {
    std::atomic<bool> done{false};
    std::optional<T> value;
};

// Both arguments are taken by value so that they live in the coroutine's frame. If the task
// throws, `done` stays false and a waiter sees it as not finished.
template <class T>
Task<void> capture(Task<T> task, std::shared_ptr<Outcome<T>> outcome) {
    outcome->value.emplace(co_await std::move(task));
    outcome->done = true;
}

// A void task has no result to store, so a plain true stands in for it.
Task<void> captureVoid(Task<void> task, std::shared_ptr<Outcome<bool>> outcome) {
    co_await std::move(task);
    outcome->value = true;
    outcome->done = true;
}

/// Runs `task` on the loop until it ends (bounded); none when it did not end in time.
template <class T>
std::optional<T> runOn(RunLoopExecutor& loop, Task<T> task) {
    auto outcome = std::make_shared<Outcome<T>>();
    spawn(loop, capture(std::move(task), outcome));
    // On a timeout the coroutine may still be pending on the loop; its own share of the outcome
    // keeps a late write valid.
    if (!loop.runUntil([&] { return outcome->done.load(); }, patience)) return std::nullopt;
    return outcome->value;
}

// The overload for tasks without a result, as std::optional<void> cannot exist. It tells only
// whether the task ended in time.
bool runOn(RunLoopExecutor& loop, Task<void> task) {
    auto outcome = std::make_shared<Outcome<bool>>();
    spawn(loop, captureVoid(std::move(task), outcome));
    return loop.runUntil([&] { return outcome->done.load(); }, patience);
}

// Gives each test a bus and a loop of its own. A skip or a failed assertion in SetUp keeps the
// test body from running, so bodies may rely on `bus` having an address.
class NotificationServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto daemon = programOnPath("dbus-daemon");
        if (!daemon) GTEST_SKIP() << "dbus-daemon is not installed: the notification server tests need a private session bus";
        bus = std::make_unique<PrivateBus>(*daemon);
        ASSERT_TRUE(bus->error.empty()) << bus->error;
    }

    RunLoopExecutor loop;
    std::unique_ptr<PrivateBus> bus;
};

TEST_F(NotificationServerTest, MarkupServerGetsEscapedTextAndClicksOnOurNotificationsRunTheRouter) {
    FakeNotificationServer server(bus->address, {"actions", "body", "body-markup"});
    ASSERT_TRUE(server.error.empty()) << server.error;
    UserNotificationPresenter presenter(bus->address);

    EXPECT_EQ(runOn(loop, presenter.requestAuthorization()), std::optional<bool>(true));
    // Covers both treatments of text at once: markup characters must arrive as entities, while the
    // control character \x01 must vanish, leaving "a.example".
    ASSERT_TRUE(runOn(loop, presenter.present("Tom & Jerry <3", "Blocked \"a\x01.example\" 'x'", "app|a.example")));
    ASSERT_TRUE(runOn(loop, presenter.present("Second", "b.example", "app|b.example")));
    ASSERT_TRUE(server.waitForCalls(2));
    const auto calls = server.calls();
    EXPECT_EQ(calls[0].applicationName, "Harrowmet");
    EXPECT_EQ(calls[0].summary, "Tom &amp; Jerry &lt;3");
    EXPECT_EQ(calls[0].body, "Blocked &quot;a.example&quot; &#39;x&#39;");
    ASSERT_GE(calls[0].actions.size(), 2u);
    EXPECT_EQ(calls[0].actions[0], "default");

    int taps = 0;
    auto router = std::make_shared<NotificationRouter>(loop, [&] { ++taps; });
    presenter.setRouter(router);

    server.emitActionInvoked(calls[0].id, "default");
    EXPECT_TRUE(loop.runUntil([&] { return taps == 1; }, patience));

    // Another program's notification, then one we closed, then ours: only the last one taps. Signals
    // of one sender arrive in order, so once ours has tapped the others have been seen.
    server.emitActionInvoked(calls[1].id + 100, "default");
    server.emitClosed(calls[0].id, 2);
    server.emitActionInvoked(calls[0].id, "default");
    server.emitActionInvoked(calls[1].id, "other-action");
    // Waits for at least 2, not exactly 2, so a tap too many ends the wait and fails the next
    // check instead of running into the time limit. The foreign id above is 2 + 100 = 102, which
    // this server never gave out.
    EXPECT_TRUE(loop.runUntil([&] { return taps >= 2; }, patience));
    EXPECT_EQ(taps, 2);

    // Another client of the bus sends a click for our notification: it counts for nothing. Every
    // connection but the server's and the forger's is pinged, the presenter's among them.
    ForgingClient forger(bus->address);
    ASSERT_TRUE(forger.ok);
    for (const auto& name : forger.otherConnections()) EXPECT_TRUE(forger.forgeClick(calls[1].id, name)) << name;
    // The predicate is never true and the time is zero, so this gives queued work a chance to run
    // without waiting for more. Without it a wrongly accepted click could still be pending when
    // the count is checked.
    loop.runUntil([] { return false; }, std::chrono::nanoseconds(0));  // runs whatever the signals queued
    EXPECT_EQ(taps, 2);
}

TEST_F(NotificationServerTest, APlainServerGetsTextWithoutEscapes) {
    FakeNotificationServer server(bus->address, {"actions", "body"});
    ASSERT_TRUE(server.error.empty()) << server.error;
    UserNotificationPresenter presenter(bus->address);
    EXPECT_EQ(runOn(loop, presenter.requestAuthorization()), std::optional<bool>(true));
    ASSERT_TRUE(runOn(loop, presenter.present("Tom & Jerry", "a\nb <c> \xff", "k")));
    ASSERT_TRUE(server.waitForCalls(1));
    EXPECT_EQ(server.calls()[0].summary, "Tom & Jerry");
    // Without "body-markup" the angle brackets stay as they are. The newline is dropped, joining
    // "a" and "b", and the invalid byte \xff becomes U+FFFD, whose UTF-8 form is EF BF BD.
    EXPECT_EQ(server.calls()[0].body, "ab <c> \xEF\xBF\xBD");
}

// One presenter is asked before, during and after the server's life, so an answer remembered from
// an earlier request would fail here. Comparing with a false value, not an empty optional, also
// shows that the request ended.
TEST_F(NotificationServerTest, PermissionFollowsTheServersPresence) {
    UserNotificationPresenter presenter(bus->address);
    EXPECT_EQ(runOn(loop, presenter.requestAuthorization()), std::optional<bool>(false)) << "a bus without a server";
    EXPECT_TRUE(runOn(loop, presenter.present("t", "b", "k"))) << "posting without a server ends quietly";
    {
        FakeNotificationServer server(bus->address, {"body"});
        ASSERT_TRUE(server.error.empty()) << server.error;
        EXPECT_EQ(runOn(loop, presenter.requestAuthorization()), std::optional<bool>(true));
        // Shows that the request really asked this server, and did so once.
        EXPECT_EQ(server.capabilityRequests(), 1);
    }
    EXPECT_EQ(runOn(loop, presenter.requestAuthorization()), std::optional<bool>(false)) << "the server went";
}

TEST_F(NotificationServerTest, AServerThatNeverAnswersHoldsNoCallPastItsTimeoutOrThePresenter) {
    FakeNotificationServer server(bus->address, {"body"});
    ASSERT_TRUE(server.error.empty()) << server.error;
    server.stopAnsweringNotify();
    {
        // 200 ms is far below the 10 s that runOn allows, so ending in time can only come from the
        // presenter's own timeout.
        UserNotificationPresenter presenter(bus->address, std::chrono::milliseconds(200));
        EXPECT_TRUE(runOn(loop, presenter.present("t", "b", "k"))) << "ended by the call's timeout";
    }
    auto presenter = std::make_unique<UserNotificationPresenter>(bus->address);  // the default timeout, far away
    auto outcome = std::make_shared<Outcome<bool>>();
    spawn(loop, captureVoid(presenter->present("t", "b", "k"), outcome));
    // Spawned work needs the loop to run before it can send anything. This short run gets the call
    // on its way, so that destroying the presenter below meets a call in progress.
    loop.runUntil([] { return false; }, std::chrono::milliseconds(1));  // start the call
    // The call that timed out above was recorded too, so the one now under way is the second.
    ASSERT_TRUE(server.waitForCalls(2));
    presenter.reset();  // the call under way ends with the presenter
    EXPECT_TRUE(loop.runUntil([&] { return outcome->done.load(); }, patience));
}

// Stands outside the fixture, so it also runs where dbus-daemon is not installed. The socket path
// does not exist: the request must end with false, and posting must still finish.
TEST(NotificationServerWithoutBus, NoSessionBusMeansNoPermissionAndNoFailure) {
    RunLoopExecutor loop;
    UserNotificationPresenter presenter(std::string("unix:path=/nonexistent/harrowmet-no-bus"));
    EXPECT_EQ(runOn(loop, presenter.requestAuthorization()), std::optional<bool>(false));
    EXPECT_TRUE(runOn(loop, presenter.present("t", "b", "k")));
}

}  // namespace
}  // namespace harrowmet
