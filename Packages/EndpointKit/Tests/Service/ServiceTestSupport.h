/*
 * Test fixture that runs the service in the test's own thread: work queued on the manual executor
 * moves only when a helper drains it. Starting the service leads it to ask the script for an event
 * source, and the script yields a setup error or a scripted source the test can then reach.
 * Helpers that talk to the service need it made first, by starting it or by making it with other
 * arguments.
 */
#pragma once

// The endpoint service on a manual executor and a virtual clock, with a scripted kernel source, an
// application link played by the test and a private state folder.

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "EndpointKit/Service/EndpointService.h"
#include "Enforcer/EnforcerTestSupport.h"
#include "SharedModels/Activity/ActivityBatch.h"
#include "SharedModels/Asks/AskResponse.h"
#include "SharedModels/IPC/XPCPayload.h"

namespace harrowmet::testing {

/// A private folder removed with the object.
class TemporaryFolder {
public:
    TemporaryFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "endpointd-test-XXXXXX").string();
        // mkdtemp fills in the X's of the string in place, so the pattern holds the real name
        // afterwards. On failure the path stays empty and the destructor removes nothing.
        path_ = ::mkdtemp(pattern.data()) ? std::filesystem::path(pattern) : std::filesystem::path();
    }
    ~TemporaryFolder() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

/// The application's side of a connection, played by the test: asks wait until the test answers them.
class FakeAppLink final : public EndpointAppLink {
public:
    struct Ask {
        std::string request;
        OneShot<std::optional<std::string>> reply;
    };

    // Not a coroutine itself, so the ask is recorded at the call, before anyone awaits the task.
    // One copy of the reply is stored for answer() and another is waited on; the two must share
    // one state for the answer to arrive.
    Task<std::optional<std::string>> requestVerdict(std::string request) override {
        OneShot<std::optional<std::string>> reply;
        asks.push_back({std::move(request), reply});
        return awaitAnswer(reply);
    }
    void deliverActivityEvents(std::string batch) override { batches.push_back(std::move(batch)); }

    AskRequest askRequest(std::size_t index) const { return xpc::decodePayload<AskRequest>(asks.at(index).request); }
    void answer(std::size_t index, NetworkVerdict verdict) {
        asks.at(index).reply.resolve(xpc::encodePayload(AskResponse(verdict)));
    }
    ActivityBatch batch(std::size_t index) const {
        return JsonCodec<ActivityBatch>::decodeText(batches.at(index), JsonChannel::xpc);
    }

    std::deque<Ask> asks;
    std::vector<std::string> batches;

private:
    static Task<std::optional<std::string>> awaitAnswer(OneShot<std::optional<std::string>> reply) {
        std::optional<std::string> answer = co_await reply.wait();
        co_return answer;
    }
};

/// Runs a task to its end on the executor and keeps its result.
template <class T>
Task<void> keepResult(Task<T> task, std::shared_ptr<std::optional<T>> into) {
    *into = co_await std::move(task);
}

/// What each start-up attempt of the kernel client yields, in order; the last repeats.
struct SourceScript {
    std::vector<std::optional<EndpointSetupError>> attempts;  // none: the source opens
    // Its size also counts the attempts and so picks the next entry of the script; clearing it
    // starts the script over.
    std::vector<Instant> attemptTimes;
    // Set anew by each successful open, and dangling once the service has let go of that source.
    ScriptedEventSource* opened = nullptr;  // owned by the service
    // Copied into a source as it opens, so later changes reach only the next one.
    std::vector<ProcessIdentity> running;
};

class ServiceTest : public ::testing::Test {
protected:
    // To use a socket folder or verifier, call this before start(), which makes a default service
    // only when there is none.
    void makeService(std::string socketFolder = {}, std::shared_ptr<XPCPeerVerifying> verifier = {}) {
        service = std::make_unique<EndpointService>(EndpointService::Environment{
            clock, executor, executor, executor, state.path(), std::move(socketFolder), std::move(verifier),
            [this] { return attempt(); }, false, [] {}, {}});
    }

    EndpointSourceResult attempt() {
        script->attemptTimes.push_back(clock.now());
        // With two scripted attempts the third call gives min(3, 2) - 1 = 1, the last entry again.
        // With none the subtraction wraps around, so the empty check below has to come before the
        // indexing.
        const std::size_t index = std::min(script->attemptTimes.size(), script->attempts.size()) - 1;
        if (script->attempts.empty() || !script->attempts[index]) {
            auto source = std::make_unique<ScriptedEventSource>();
            source->running = script->running;
            script->opened = source.get();
            return source;
        }
        return *script->attempts[index];
    }

    void start() {
        if (!service) makeService();
        service->start();
        executor.runUntilIdle();
    }

    // None when the task is still suspended once the executor is idle. The result is shared with
    // the task, which may finish and write it after this call has returned.
    template <class T>
    std::optional<T> run(Task<T> task) {
        auto result = std::make_shared<std::optional<T>>();
        spawn(executor, keepResult(std::move(task), result));
        executor.runUntilIdle();
        return *result;
    }

    // 999 stands for a call that did not finish, so tests should not use it as a real version.
    std::uint64_t deliver(const std::string& data) { return run(service->ipc()->receive(data)).value_or(999); }
    std::uint64_t deliver(const SnapshotEnvelope& envelope) { return deliver(envelope.encoded()); }
    std::uint64_t version() { return run(service->ipc()->currentVersion()).value_or(999); }
    ExtensionHealth health() {
        // The outer optional tells whether the call finished, the inner one whether it returned
        // data.
        std::optional<std::optional<std::string>> data = run(service->ipc()->health());
        EXPECT_TRUE(data && *data);
        return ExtensionHealth::decode(data && *data ? **data : std::string("{}"));
    }

    std::optional<std::uint64_t> cachedVersion() const {
        // Reads the file through a cache object of its own, so it shows what was stored on disk,
        // not what the service holds in memory.
        const auto cached = SnapshotCache(state.path() / SnapshotCache::fileName).load();
        if (!cached) return std::nullopt;
        return cached->version();
    }
    std::vector<std::string> messages(LogLevel level) const {
        std::vector<std::string> found;
        for (const LogEntry& entry : logSink->entries())
            if (entry.level == level) found.push_back(entry.message);
        return found;
    }

    void TearDown() override {
        // The service goes first, while the executor, clock and folder it was given still exist;
        // the drain then runs what its end left queued.
        service.reset();
        executor.runUntilIdle();
    }

    std::shared_ptr<CapturingLogSink> logSink = std::make_shared<CapturingLogSink>();
    ScopedLogSink scopedSink{logSink};
    TemporaryFolder state;
    ManualExecutor executor;
    VirtualClock clock;
    std::shared_ptr<SourceScript> script = std::make_shared<SourceScript>();
    std::unique_ptr<EndpointService> service;
};

}  // namespace harrowmet::testing
