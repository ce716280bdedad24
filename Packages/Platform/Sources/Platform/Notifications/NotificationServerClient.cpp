/*
 * Turns calls from any thread into D-Bus messages sent by one loop thread, and their replies into
 * awaited answers. A call wraps its callback in a PendingCall and queues a job; the loop thread
 * connects if needed, sends the message and later gives the reply, or null, to the callback, which
 * resolves the OneShot the coroutine awaits. Signals go the other way: they are checked against
 * the sender of the last good reply, then passed to the receivers in `events`. The mutex guards
 * what other threads touch; the connection and the server's name stay with the loop thread and
 * need no lock.
 */
#include "Platform/Notifications/NotificationServerClient.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "Platform/Concurrency/Executor.h"
#include "Platform/Concurrency/OneShot.h"

namespace harrowmet {

namespace {

constexpr const char* serverName = "org.freedesktop.Notifications";
constexpr const char* serverPath = "/org/freedesktop/Notifications";
constexpr const char* serverInterface = "org.freedesktop.Notifications";

std::uint64_t monotonicMicroseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
}

/// One method call under way. Whatever becomes of it (a reply, an error, a timeout, a connection that
/// went, a job dropped unrun), `done` runs exactly once: with the reply, or with null.
class PendingCall {
public:
    using Done = std::function<void(sd_bus_message* reply)>;
    /// `answeredBy` learns the unique bus name of the server that answered.
    PendingCall(Done done, std::string* answeredBy) : done_(std::move(done)), answeredBy_(answeredBy) {}
    PendingCall(const PendingCall&) = delete;
    PendingCall& operator=(const PendingCall&) = delete;
    ~PendingCall() { finish(nullptr); }

    void finish(sd_bus_message* reply) {
        if (!done_) return;
        // Emptied before the call, since a moved-from std::function has no guaranteed state and
        // the destructor that follows a reply must find nothing to run.
        Done done = std::move(done_);
        done_ = nullptr;
        // No exception may pass into sd-bus, which calls this from C through onReply and destroy,
        // or out of the destructor.
        try {
            done(reply);
        } catch (...) {
            reportUncaughtException(std::current_exception());
        }
    }

    static int onReply(sd_bus_message* reply, void* userdata, sd_bus_error*) {
        auto* call = static_cast<PendingCall*>(userdata);
        // A timeout arrives here too, as an error message made by sd-bus itself. An error leaves
        // the stored server name unchanged.
        if (sd_bus_message_is_method_error(reply, nullptr)) {
            call->finish(nullptr);
            return 0;
        }
        // Noted before the callback runs, so signals that follow the reply are already checked
        // against this sender.
        if (const char* sender = sd_bus_message_get_sender(reply); sender && call->answeredBy_) *call->answeredBy_ = sender;
        call->finish(reply);
        return 0;
    }
    static void destroy(void* userdata) { delete static_cast<PendingCall*>(userdata); }

private:
    Done done_;
    std::string* answeredBy_;
};

}  // namespace

/// The connection's thread: runs posted jobs, dispatches what the bus delivers and sleeps in poll()
/// on the bus and a wake-up eventfd. Only this thread touches `bus`.
struct NotificationServerClient::Loop {
    // The lower bound matters: sd_bus_call_async takes 0 as its own default timeout, and a
    // negative count would turn huge once unsigned. 10 s gives 10,000,000 microseconds; 0 or -5 s
    // gives 1.
    Loop(std::optional<std::string> address, Duration callTimeout)
        : address(std::move(address)),
          callTimeoutMicroseconds(static_cast<std::uint64_t>(
              std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::microseconds>(callTimeout).count()))),
          wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        thread = std::thread([this] { run(); });
    }

    // The thread may be asleep without a timeout, so it is woken after the flag is set. The
    // descriptor is closed only after the join, because the thread uses it until it ends.
    ~Loop() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        wake();
        if (thread.joinable()) thread.join();
        if (wakeFd >= 0) ::close(wakeFd);
    }

    void post(Job job) {
        {
            std::lock_guard lock(mutex);
            if (stopping) return;  // dropped: its pending call answers none
            jobs.push_back(std::move(job));
        }
        wake();
    }

    void wake() const {
        if (wakeFd < 0) return;
        const std::uint64_t one = 1;
        // The write can fail when the counter is full, but the descriptor is then readable already
        // and the thread wakes all the same.
        [[maybe_unused]] auto written = ::write(wakeFd, &one, sizeof one);
    }

    /// Calls `member` on the server; `append` adds the arguments.
    void call(const char* member, std::function<int(sd_bus_message*)> append, PendingCall::Done done) {
        // Made before posting, so a job that is dropped, cannot connect or cannot build its
        // message still destroys it, which answers null.
        auto pending = std::make_unique<PendingCall>(std::move(done), &server);
        // `member` is kept as a bare pointer until the job runs, so callers pass string literals.
        post([this, member, append = std::move(append), pending = std::move(pending)]() mutable {
            if (!ensureConnected()) return;
            sd_bus_message* message = nullptr;
            int r = sd_bus_message_new_method_call(bus, &message, serverName, serverPath, serverInterface, member);
            if (r >= 0 && append) r = append(message);
            sd_bus_slot* slot = nullptr;
            // Replies are dispatched only by sd_bus_process on this same thread, so none can come
            // before the lines below have handed the call over.
            if (r >= 0) r = sd_bus_call_async(bus, &slot, message, &PendingCall::onReply, pending.get(), callTimeoutMicroseconds);
            sd_bus_message_unref(message);
            if (r < 0) return;
            // The slot owns the call from here: it goes with the reply or with the connection.
            sd_bus_slot_set_destroy_callback(slot, &PendingCall::destroy);
            pending.release();
            // A floating slot is kept by the bus. Without this, the unref below would free the
            // slot and cancel the call.
            sd_bus_slot_set_floating(slot, 1);
            sd_bus_slot_unref(slot);
        });
    }

    // Runs on the loop thread before each message. A connection that is no longer open is dropped
    // first, which ends its pending calls; a failed attempt stores nothing, so the next call tries
    // afresh.
    bool ensureConnected() {
        if (bus && sd_bus_is_open(bus) > 0) return true;
        disconnect();
        sd_bus* opened = nullptr;
        int r = 0;
        if (address) {
            r = sd_bus_new(&opened);
            if (r >= 0) r = sd_bus_set_address(opened, address->c_str());
            if (r >= 0) r = sd_bus_set_bus_client(opened, 1);
            if (r >= 0) r = sd_bus_start(opened);
        } else {
            r = sd_bus_open_user(&opened);
        }
        if (r < 0) {
            sd_bus_unref(opened);
            return false;
        }
        bus = opened;
        // No sender in the matches: the server's unique name is not known yet. Signals count only from
        // the connection that answered our calls (see fromServer), so no other client of the session
        // bus can click for the user.
        sd_bus_match_signal_async(bus, nullptr, nullptr, serverPath, serverInterface, "ActionInvoked", &Loop::onActionInvoked,
                                  nullptr, this);
        // No slot is asked for, so both matches live as long as the connection and are added again
        // to each new one. `this` stays valid because the loop thread disconnects before ~Loop has
        // joined it.
        sd_bus_match_signal_async(bus, nullptr, nullptr, serverPath, serverInterface, "NotificationClosed",
                                  &Loop::onNotificationClosed, nullptr, this);
        return true;
    }

    void disconnect() {
        if (!bus) return;
        // No flush: a server or bus that stopped reading must not hold this thread. Pending calls end
        // with none as their slots go.
        sd_bus_close_unref(bus);
        bus = nullptr;
    }

    // Until the first good reply `server` is empty and every signal is refused. With ":1.42"
    // stored, a signal from ":1.57" is ignored.
    bool fromServer(sd_bus_message* message) const {
        const char* sender = sd_bus_message_get_sender(message);
        return sender && !server.empty() && server == sender;
    }

    static int onActionInvoked(sd_bus_message* message, void* userdata, sd_bus_error*) {
        auto* loop = static_cast<Loop*>(userdata);
        if (!loop->fromServer(message)) return 0;
        std::uint32_t id = 0;
        const char* key = nullptr;
        if (sd_bus_message_read(message, "us", &id, &key) < 0) return 0;
        std::function<void(std::uint32_t, const std::string&)> receiver;
        {
            // Copied under the lock but called without it, so a receiver may call setEvents
            // without deadlock. A receiver copied just before it is replaced can still run.
            std::lock_guard lock(loop->mutex);
            receiver = loop->events.actionInvoked;
        }
        // `key` points into the message, so it is copied into a string.
        if (receiver) loop->deliver([&] { receiver(id, key ? std::string(key) : std::string()); });
        return 0;
    }

    static int onNotificationClosed(sd_bus_message* message, void* userdata, sd_bus_error*) {
        auto* loop = static_cast<Loop*>(userdata);
        if (!loop->fromServer(message)) return 0;
        std::uint32_t id = 0;
        std::uint32_t reason = 0;
        if (sd_bus_message_read(message, "uu", &id, &reason) < 0) return 0;
        std::function<void(std::uint32_t, std::uint32_t)> receiver;
        {
            std::lock_guard lock(loop->mutex);
            receiver = loop->events.closed;
        }
        if (receiver) loop->deliver([&] { receiver(id, reason); });
        return 0;
    }

    template <class F>
    void deliver(F&& function) {
        try {
            function();
        } catch (...) {
            reportUncaughtException(std::current_exception());
        }
    }

    // Each round runs the queued jobs, lets sd-bus handle its traffic, then sleeps until the bus,
    // its next deadline or a wake-up. Jobs come first so that what they send is processed in the
    // same round.
    void run() {
        for (;;) {
            std::deque<Job> due;
            bool stop = false;
            {
                std::lock_guard lock(mutex);
                // Swapped out so that jobs run without the lock and may post others. `stopping` is
                // read under the same lock: once it is set post() adds nothing, so the last batch
                // holds every job left.
                due.swap(jobs);
                stop = stopping;
            }
            if (stop) {
                due.clear();  // their calls answer none
                break;
            }
            for (auto& job : due) {
                try {
                    job();
                } catch (...) {
                    reportUncaughtException(std::current_exception());
                }
            }
            due.clear();

            if (bus) {
                // Goes on until 0, which means nothing is left to do. Messages already read into
                // sd-bus's queue would not make the descriptor readable again.
                for (;;) {
                    const int r = sd_bus_process(bus, nullptr);
                    if (r < 0) {
                        disconnect();  // lost: the next call connects again
                        break;
                    }
                    if (r == 0) break;
                }
            }

            pollfd fds[2] = {{wakeFd, POLLIN, 0}, {-1, 0, 0}};
            nfds_t count = 1;
            int timeoutMilliseconds = -1;
            if (bus) {
                const int fd = sd_bus_get_fd(bus);
                const int events = sd_bus_get_events(bus);
                if (fd >= 0 && events >= 0) {
                    fds[1] = {fd, static_cast<short>(events), 0};
                    count = 2;
                }
                std::uint64_t until = 0;
                if (sd_bus_get_timeout(bus, &until) >= 0 && until != UINT64_MAX) {
                    const std::uint64_t now = monotonicMicroseconds();
                    // Rounded up, so that poll() does not end just short of the deadline and spin:
                    // 1,500 microseconds left give (1500 + 999) / 1000 = 2 ms. A deadline already
                    // past gives 0.
                    const std::uint64_t wait = until > now ? (until - now + 999) / 1000 : 0;
                    timeoutMilliseconds = static_cast<int>(std::min<std::uint64_t>(wait, 60'000));
                }
            }
            if (wakeFd < 0) timeoutMilliseconds = 50;  // no wake-up descriptor: look for jobs often
            const int ready = ::poll(fds, count, timeoutMilliseconds);
            if (ready < 0 && errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(100));  // never spin
            if (ready > 0 && (fds[0].revents & POLLIN) != 0) {
                std::uint64_t drained = 0;
                // One read resets the counter, however many wake-ups came. Jobs are fetched after
                // it, so one posted in between is found in the next round or wakes the next
                // poll().
                [[maybe_unused]] auto read = ::read(wakeFd, &drained, sizeof drained);
            }
        }
        disconnect();
    }

    const std::optional<std::string> address;
    const std::uint64_t callTimeoutMicroseconds;
    const int wakeFd;

    std::mutex mutex;  // jobs, stopping, events
    std::deque<Job> jobs;
    bool stopping = false;
    Events events;

    sd_bus* bus = nullptr;
    std::string server;  // unique name of the server that last answered a call
    std::thread thread;  // last: starts after the members it uses exist
};

NotificationServerClient::NotificationServerClient(std::optional<std::string> address, Duration callTimeout)
    : loop_(std::make_shared<Loop>(std::move(address), callTimeout)) {}

// Drops the only reference to the loop, so ~Loop joins the thread here.
NotificationServerClient::~NotificationServerClient() = default;

void NotificationServerClient::setEvents(Events events) {
    std::lock_guard lock(loop_->mutex);
    loop_->events = std::move(events);
}

Task<std::optional<std::vector<std::string>>> NotificationServerClient::capabilities() {
    OneShot<std::optional<std::vector<std::string>>> answer;
    loop_->call("GetCapabilities", nullptr, [producer = answer.producer()](sd_bus_message* reply) {
        if (!reply) {
            producer.resolve(std::nullopt);
            return;
        }
        char** list = nullptr;
        if (sd_bus_message_read_strv(reply, &list) < 0) {
            producer.resolve(std::nullopt);
            return;
        }
        std::vector<std::string> names;
        // The array and its strings are heap memory handed over by sd-bus, so both are freed here.
        // An empty list gives an empty vector, which is not the same as none.
        for (char** item = list; item && *item; ++item) {
            names.emplace_back(*item);
            ::free(*item);
        }
        ::free(list);
        producer.resolve(std::move(names));
    });
    co_return co_await answer.wait();
}

Task<std::optional<std::uint32_t>> NotificationServerClient::notify(Notification notification) {
    OneShot<std::optional<std::uint32_t>> answer;
    // Runs later on the loop thread, so it owns the notification. After the first failed step the
    // others are skipped and call() sends nothing.
    auto append = [notification = std::move(notification)](sd_bus_message* message) -> int {
        // The 0 stands where the id of a notification to replace would go, and so asks for a new
        // one. Texts go in as C strings and end at their first NUL byte.
        int r = sd_bus_message_append(message, "susss", notification.applicationName.c_str(), std::uint32_t{0}, "",
                                      notification.summary.c_str(), notification.body.c_str());
        if (r >= 0) r = sd_bus_message_open_container(message, 'a', "s");
        // The pairs go out flat: a key, its label, the next key, and so on.
        for (const auto& action : notification.actions)
            if (r >= 0) r = sd_bus_message_append_basic(message, 's', action.c_str());
        if (r >= 0) r = sd_bus_message_close_container(message);
        if (r >= 0) r = sd_bus_message_open_container(message, 'a', "{sv}");
        if (r >= 0) r = sd_bus_message_close_container(message);
        if (r >= 0) r = sd_bus_message_append(message, "i", notification.expireTimeout);
        return r;
    };
    loop_->call("Notify", std::move(append), [producer = answer.producer()](sd_bus_message* reply) {
        std::uint32_t id = 0;
        if (!reply || sd_bus_message_read(reply, "u", &id) < 0) {
            producer.resolve(std::nullopt);
            return;
        }
        producer.resolve(id);
    });
    co_return co_await answer.wait();
}

}  // namespace harrowmet
