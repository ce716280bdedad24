/*
 * Turns calls from the services into calls on two installed handlers and carries the answers back.
 * exportedInterface wraps the receiver for a connection; an admitted ask is decoded in
 * requestVerdict and runs as a task in which answerWith awaits the handler and encodes its answer.
 * The reply returns through ReplyOnce and a OneShot to the waiting callVerdict. Activity goes
 * straight to its handler on the calling thread. The handlers form an immutable set, replaced
 * under the mutex and read as a snapshot.
 */
#include "Application/Enforcement/AppXPCReceiver.h"

#include <exception>

#include "HarrowmetSupport/Logging/Log.h"
#include "Platform/Concurrency/OneShot.h"
#include "SharedModels/IPC/XPCPayload.h"

namespace harrowmet {

namespace {

/// Calls the reply function once whatever happens to the task that holds it: a task dropped before it
/// answered (its executor went away) still answers with no data.
class ReplyOnce {
public:
    explicit ReplyOnce(std::function<void(XPCReplyData)> reply) : reply_(std::move(reply)) {}
    // Empties the source explicitly: a moved-from std::function has an unspecified value, and the
    // source's destructor could otherwise reply as well.
    ReplyOnce(ReplyOnce&& other) noexcept : reply_(std::exchange(other.reply_, {})) {}
    ReplyOnce(const ReplyOnce&) = delete;
    ReplyOnce& operator=(const ReplyOnce&) = delete;
    ReplyOnce& operator=(ReplyOnce&&) = delete;
    ~ReplyOnce() { operator()(std::nullopt); }

    void operator()(XPCReplyData data) {
        if (!reply_) return;
        // Emptied before the call, so a reply function that throws or leads back here is not
        // called a second time.
        auto reply = std::exchange(reply_, {});
        // The destructor takes this path too, and an exception leaving a destructor would end the
        // program.
        try {
            reply(std::move(data));
        } catch (const std::exception& error) {
            Log::ipc().error("Replying to an ask failed", error);
        }
    }

private:
    std::function<void(XPCReplyData)> reply_;
};

// Takes everything by value so that it lives in the coroutine frame across the await. Letting go
// of the last reference to the reply is what answers for a task that is dropped.
Task<void> answerWith(AppXPCReceiver::AskHandler handler, AskRequest request, std::shared_ptr<ReplyOnce> reply) {
    std::optional<AskResponse> response;
    try {
        response = co_await handler(std::move(request));
    } catch (const TaskCancelled&) {
        throw;  // the reply answers with no data as it goes
    } catch (const std::exception& error) {
        Log::ipc().error("Ask handler failed", error);
    }
    if (!response) {
        (*reply)(std::nullopt);
        co_return;
    }
    std::optional<std::string> data;
    try {
        data = xpc::encodePayload(*response);
    } catch (const std::exception&) {
        data.reset();
    }
    (*reply)(std::move(data));
}

// Without a flag there is nothing to wait for, and the call is let through.
bool isAdmitted(const std::shared_ptr<const std::atomic<bool>>& admitted) {
    return !admitted || admitted->load(std::memory_order_acquire);
}

Task<std::optional<std::string>> callVerdict(std::weak_ptr<AppXPCReceiver> weak,
                                             std::shared_ptr<const std::atomic<bool>> admitted, std::string payload) {
    std::shared_ptr<AppXPCReceiver> receiver = weak.lock();
    // Admission is looked up for each call, so an interface exported before the flag turns true
    // starts to serve as soon as it does.
    if (!receiver || !isAdmitted(admitted)) co_return std::nullopt;
    OneShot<XPCReplyData> replied;
    receiver->requestVerdict(payload, [replied](XPCReplyData data) { replied.resolve(std::move(data)); });
    // Lets go of the receiver before the wait, so an ask that stays open for long does not keep it
    // alive.
    receiver.reset();
    XPCReplyData data = co_await replied.waitThroughCancel();
    co_return data;
}

}  // namespace

void AppXPCReceiver::setAskHandler(AskHandler handler) {
    // The lock spans both the copy and the swap. Otherwise a setActivityHandler running between
    // the two could have its handler lost.
    std::lock_guard lock(mutex_);
    auto next = std::make_shared<Handlers>(*handlers_);
    next->ask = std::move(handler);
    handlers_ = std::move(next);
}

void AppXPCReceiver::setActivityHandler(ActivityHandler handler) {
    std::lock_guard lock(mutex_);
    auto next = std::make_shared<Handlers>(*handlers_);
    next->activity = std::move(handler);
    handlers_ = std::move(next);
}

void AppXPCReceiver::setHandlers(AskHandler ask, ActivityHandler activity) {
    auto next = std::make_shared<Handlers>(Handlers{std::move(ask), std::move(activity)});
    std::lock_guard lock(mutex_);
    handlers_ = std::move(next);
}

// Returns a snapshot, so handlers run outside the lock and may install other handlers without a
// deadlock.
std::shared_ptr<const AppXPCReceiver::Handlers> AppXPCReceiver::handlers() const {
    std::lock_guard lock(mutex_);
    return handlers_;
}

void AppXPCReceiver::requestVerdict(const std::string& data, std::function<void(XPCReplyData)> reply) {
    // Wrapped before anything can fail, so the early returns below and a task that never runs
    // still lead to a reply.
    auto once = std::make_shared<ReplyOnce>(std::move(reply));
    const std::shared_ptr<const Handlers> current = handlers();
    if (!current->ask) {
        (*once)(std::nullopt);
        return;
    }
    std::optional<AskRequest> request;
    try {
        request.emplace(xpc::decodePayload<AskRequest>(data));
    } catch (const std::exception&) {
        (*once)(std::nullopt);
        return;
    }
    scope_.spawn(askExecutor_, answerWith(current->ask, std::move(*request), std::move(once)));
}

void AppXPCReceiver::deliverActivityEvents(const std::string& data) {
    const std::shared_ptr<const Handlers> current = handlers();
    if (!current->activity) {
        Log::ipc().debug("Activity events received before pipeline is installed; dropped");
        return;
    }
    try {
        current->activity(data);
    } catch (const std::exception& error) {
        Log::ipc().error("Activity handler failed", error);
    }
}

XPCInterface AppXPCReceiver::exportedInterface(std::shared_ptr<const std::atomic<bool>> admitted) {
    // The closures live as long as the connection's interface does, so they hold the receiver
    // weakly.
    std::weak_ptr<AppXPCReceiver> weak = weak_from_this();
    XPCInterface exported;
    exported.onCall(std::string(Method::requestVerdict.name),
                    [weak, admitted](std::string payload) { return callVerdict(weak, admitted, std::move(payload)); });
    exported.onMessage(std::string(Method::deliverActivityEvents.name), [weak, admitted](std::string payload) {
        if (!isAdmitted(admitted)) return;
        if (auto receiver = weak.lock()) receiver->deliverActivityEvents(payload);
    });
    return exported;
}

}  // namespace harrowmet
