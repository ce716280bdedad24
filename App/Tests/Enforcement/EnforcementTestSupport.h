#pragma once

// Fake services over real Unix sockets in a private folder, driven from the test's ManualExecutor and
// VirtualClock: socket I/O runs on the transport's thread, everything else where the test says.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/Concurrency/ManualExecutor.h"
#include "Platform/Concurrency/OneShot.h"
#include "Platform/Concurrency/Task.h"
#include "Platform/Concurrency/TaskHandle.h"
#include "Platform/Concurrency/VirtualClock.h"
#include "Platform/XPC/XPCListener.h"
#include "SharedModels/IPC/XPCPayload.h"
#include "SharedModels/IPC/XPCProtocols.h"
#include "SharedModels/Listener/XPCPeerVerifier.h"
#include "SharedModels/Snapshot/SnapshotEnvelope.h"

namespace harrowmet::testing {

/// A private folder removed with the object.
class TemporaryFolder {
public:
    TemporaryFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "harrowmet-enf-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TemporaryFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

/// Accepts every peer unless told otherwise; counts the checks.
class FakePeerVerifier final : public XPCPeerVerifying {
public:
    bool accepts = true;
    int checks = 0;
    XPCPeerOutcome verify(const XPCPeerCredentials&) override {
        ++checks;
        return accepts ? XPCPeerOutcome::accept() : XPCPeerOutcome::reject("not the service");
    }
};

/// One service name served by the test: answers the three service calls as scripted.
class FakeService {
public:
    /// The version to reply to a delivery of `version`; none leaves the call unanswered.
    std::function<std::optional<std::uint64_t>(std::uint64_t version)> onDeliver = [](std::uint64_t v) {
        return std::optional<std::uint64_t>(v);
    };
    std::function<std::optional<std::uint64_t>()> onVersion = [] { return std::optional<std::uint64_t>(0); };
    /// The health reply's data; none replies no data.
    std::function<std::optional<std::string>()> onHealth = [] { return std::optional<std::string>(); };

    std::vector<std::uint64_t> delivered;        // versions of the envelopes received
    int versionCalls = 0;
    int healthCalls = 0;
    std::vector<std::shared_ptr<XPCConnection>> accepted;
    /// Closes every connection unanswered, as a service does with a client it does not take commands from.
    bool refuses = false;
    int refusals = 0;

    FakeService(const std::string& folder, const std::string& name, ManualExecutor& executor) : executor_(executor) {
        auto made = XPCListener::listen(folder, name, executor, [this](XPCIncomingConnection incoming) {
            if (refuses) {
                ++refusals;
                return;  // dropped unaccepted: closed
            }
            accepted.push_back(incoming.accept(executor_, exportedInterface()));
        });
        if (auto* error = std::get_if<XPCError>(&made)) throw std::runtime_error(error->description);
        listener_ = std::get<std::unique_ptr<XPCListener>>(std::move(made));
    }
    ~FakeService() {
        for (auto& waiting : silent_) waiting.resolve(true);
        for (auto& c : accepted) c->invalidate();
    }

    /// Closes every accepted connection.
    void dropConnections() {
        for (auto& c : accepted) c->invalidate();
    }

private:
    XPCInterface exportedInterface() {
        XPCInterface exported;
        exported.onCall(std::string(ExtensionXPCProtocol::Method::deliverSnapshot.name), [this](std::string payload) {
            std::uint64_t version = 0;
            try {
                version = SnapshotEnvelope::decode(payload).version();
            } catch (const std::exception&) {
            }
            delivered.push_back(version);
            std::optional<std::uint64_t> reply = onDeliver(version);
            return reply ? answer(xpc::encodeSnapshotVersion(*reply)) : never();
        });
        exported.onCall(std::string(ExtensionXPCProtocol::Method::currentSnapshotVersion.name), [this](std::string) {
            ++versionCalls;
            std::optional<std::uint64_t> reply = onVersion();
            return reply ? answer(xpc::encodeSnapshotVersion(*reply)) : never();
        });
        exported.onCall(std::string(ExtensionXPCProtocol::Method::reportHealth.name), [this](std::string) {
            ++healthCalls;
            return answer(onHealth());
        });
        return exported;
    }
    static Task<std::optional<std::string>> answer(std::optional<std::string> data) { co_return data; }
    Task<std::optional<std::string>> never() {
        OneShot<bool> gate;
        silent_.push_back(gate);
        return waitFor(gate);
    }
    static Task<std::optional<std::string>> waitFor(OneShot<bool> gate) {
        co_await gate.wait();
        co_return std::nullopt;
    }

    ManualExecutor& executor_;
    std::unique_ptr<XPCListener> listener_;
    std::vector<OneShot<bool>> silent_;
};

/// The main thread and clock of one test, pumped until a condition holds (bounded).
class Pump {
public:
    ManualExecutor main;
    VirtualClock clock;

    void until(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            main.runUntilIdle();
            if (done()) return;
            if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("test work did not settle");
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    /// Lets socket traffic settle: runs work for a short real while.
    void drain(std::chrono::milliseconds realTime = std::chrono::milliseconds(30)) {
        const auto end = std::chrono::steady_clock::now() + realTime;
        while (std::chrono::steady_clock::now() < end) {
            main.runUntilIdle();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        main.runUntilIdle();
    }
    /// Advances virtual time, letting socket traffic in between.
    void advance(Duration by) {
        drain();
        clock.advance(by, main);
        drain();
    }

    template <class T>
    std::shared_ptr<std::optional<T>> start(Task<T> task) {
        auto result = std::make_shared<std::optional<T>>();
        spawn(main, store(std::move(task), result));
        return result;
    }
    std::shared_ptr<bool> start(Task<void> task) {
        auto done = std::make_shared<bool>(false);
        spawn(main, flag(std::move(task), done));
        return done;
    }

private:
    template <class T>
    static Task<void> store(Task<T> task, std::shared_ptr<std::optional<T>> into) {
        T value = co_await std::move(task);
        into->emplace(std::move(value));
    }
    static Task<void> flag(Task<void> task, std::shared_ptr<bool> done) {
        co_await std::move(task);
        *done = true;
    }
};

}  // namespace harrowmet::testing
