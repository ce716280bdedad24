#pragma once

// Drives the application's services deterministically: the main thread is a ManualExecutor, time a
// VirtualClock, and the database a private in-memory store whose queue is the only other thread.
// Repositories are wrapped so that a test can hold a write at a gate, make a call fail, and see
// which calls were made in which order.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Application/Services/Policy/SnapshotDistributor.h"
#include "HarrowmetSupport/Logging/Log.h"
#include "Platform/Concurrency/ManualExecutor.h"
#include "Platform/Concurrency/OneShot.h"
#include "Platform/Concurrency/Task.h"
#include "Platform/Concurrency/TaskHandle.h"
#include "Platform/Concurrency/VirtualClock.h"
#include "Storage/Repositories/PolicyRepository.h"
#include "Storage/Repositories/SettingsRepository.h"
#include "Storage/StorageStack.h"

namespace harrowmet::testing {

/// Counts database calls under way (sent to the database's queue and not yet back on the main thread).
struct InFlight {
    std::atomic<int> count{0};
};

/// A gate that holds calls until it opens. Opening releases every held call.
class Gate {
public:
    bool isOpen() const { return open_; }
    void close() { open_ = false; }
    void open() {
        open_ = true;
        for (auto& shot : waiting_) shot.resolve(true);
        waiting_.clear();
    }
    std::size_t waitingCount() const { return waiting_.size(); }

    /// On the main thread: returns at once when open, else when opened.
    Task<void> pass() {
        if (open_) co_return;
        OneShot<bool> shot;
        waiting_.push_back(shot);
        co_await shot.wait();
    }

private:
    bool open_ = true;
    std::vector<OneShot<bool>> waiting_;
};

/// Scripted failures: the next `count` calls of a name throw `error`.
class Failures {
public:
    void failNext(const std::string& call, std::exception_ptr error, int count = 1) {
        for (int i = 0; i < count; ++i) planned_[call].push_back(error);
    }
    std::exception_ptr take(const std::string& call) {
        auto found = planned_.find(call);
        if (found == planned_.end() || found->second.empty()) return nullptr;
        std::exception_ptr error = found->second.front();
        found->second.pop_front();
        return error;
    }

private:
    std::map<std::string, std::deque<std::exception_ptr>> planned_;
};

/// The policy repository of the in-memory store, with gates, failures and a call record.
class ControllablePolicyRepository final : public PolicyRepository {
public:
    ControllablePolicyRepository(std::shared_ptr<PolicyRepository> inner, std::shared_ptr<InFlight> inFlight)
        : inner_(std::move(inner)), inFlight_(std::move(inFlight)) {}

    /// Names of the calls made, in order of arrival ("saveGlobalPolicy", ...); loadCatalog included.
    std::vector<std::string> calls;
    /// Writes only (loadCatalog left out).
    std::vector<std::string> writes() const {
        std::vector<std::string> out;
        for (const auto& c : calls)
            if (c != "loadCatalog") out.push_back(c);
        return out;
    }
    Gate writeGate;
    Failures failures;
    /// Calls that have passed their gate and reached (or failed before) the database.
    std::vector<std::string> started;

    Task<PolicyCatalog> loadCatalog() override {
        calls.push_back("loadCatalog");
        if (auto error = failures.take("loadCatalog")) std::rethrow_exception(error);
        ++inFlight_->count;
        try {
            PolicyCatalog catalog = co_await inner_->loadCatalog();
            --inFlight_->count;
            co_return catalog;
        } catch (...) {
            --inFlight_->count;
            throw;
        }
    }
    Task<void> saveGlobalPolicy(GlobalPolicy policy) override {
        co_await write("saveGlobalPolicy", inner_->saveGlobalPolicy(std::move(policy)));
    }
    Task<void> saveAppPolicy(AppPolicy policy) override {
        co_await write("saveAppPolicy", inner_->saveAppPolicy(std::move(policy)));
    }
    Task<void> deleteAppPolicy(AppIdentity for_) override {
        co_await write("deleteAppPolicy", inner_->deleteAppPolicy(std::move(for_)));
    }
    Task<void> saveForcedPolicy(ForcedPolicy policy, std::optional<AppIdentity> for_) override {
        co_await write("saveForcedPolicy", inner_->saveForcedPolicy(std::move(policy), std::move(for_)));
    }
    Task<void> replaceCatalog(PolicyCatalog with) override {
        co_await write("replaceCatalog", inner_->replaceCatalog(std::move(with)));
    }
    Task<void> migrateAppPolicy(AppIdentity from, AppIdentity to) override {
        co_await write("migrateAppPolicy", inner_->migrateAppPolicy(std::move(from), std::move(to)));
    }

    PolicyRepository& inner() { return *inner_; }

private:
    Task<void> write(std::string name, Task<void> operation) {
        calls.push_back(name);
        co_await writeGate.pass();
        started.push_back(name);
        if (auto error = failures.take(name)) std::rethrow_exception(error);
        ++inFlight_->count;
        try {
            co_await std::move(operation);
        } catch (...) {
            --inFlight_->count;
            throw;
        }
        --inFlight_->count;
    }

    std::shared_ptr<PolicyRepository> inner_;
    std::shared_ptr<InFlight> inFlight_;
};

/// The settings repository of the in-memory store, with a gate and failures on writes.
class ControllableSettingsRepository final : public SettingsRepository {
public:
    ControllableSettingsRepository(std::shared_ptr<SettingsRepository> inner, std::shared_ptr<InFlight> inFlight)
        : inner_(std::move(inner)), inFlight_(std::move(inFlight)) {}

    Gate writeGate;
    Failures failures;  // keyed "read:<name>" and "write:<name>"
    /// "<name>=<json>" of each write that passed its gate, in order.
    std::vector<std::string> writes;

    Task<std::optional<std::string>> storedJSON(std::string name) override {
        if (auto error = failures.take("read:" + name)) std::rethrow_exception(error);
        ++inFlight_->count;
        try {
            std::optional<std::string> json = co_await inner_->storedJSON(name);
            --inFlight_->count;
            co_return json;
        } catch (...) {
            --inFlight_->count;
            throw;
        }
    }
    Task<void> storeJSON(std::string name, std::optional<std::string> json) override {
        co_await writeGate.pass();
        writes.push_back(name + "=" + json.value_or("<none>"));
        if (auto error = failures.take("write:" + name)) std::rethrow_exception(error);
        ++inFlight_->count;
        try {
            co_await inner_->storeJSON(name, json);
        } catch (...) {
            --inFlight_->count;
            throw;
        }
        --inFlight_->count;
    }

private:
    std::shared_ptr<SettingsRepository> inner_;
    std::shared_ptr<InFlight> inFlight_;
};

/// Records every published snapshot's version; an optional gate holds publications.
class RecordingDistributor final : public SnapshotDistributor {
public:
    std::vector<std::uint64_t> published;
    Gate gate;
    std::function<void(std::uint64_t)> onPublish;

    Task<void> publish(PolicySnapshot snapshot) override {
        co_await gate.pass();
        published.push_back(snapshot.version());
        latest_ = snapshot;
        if (onPublish) onPublish(snapshot.version());
    }
    Task<std::optional<PolicySnapshot>> latest() override { co_return latest_; }

private:
    std::optional<PolicySnapshot> latest_;
};

/// Keeps log entries for the test; installed for the life of the object.
class CapturedLog {
public:
    struct Entry {
        LogLevel level;
        LogCategory category;
        std::string message;
    };

    CapturedLog() : sink_(std::make_shared<Sink>()) { Log::setSink(sink_); }
    ~CapturedLog() { Log::setSink(nullptr); }
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    std::vector<Entry> entries() const {
        std::lock_guard lock(sink_->mutex);
        return sink_->entries;
    }
    /// Whether an entry at `level` begins with `prefix`.
    bool contains(LogLevel level, const std::string& prefix) const {
        for (const auto& e : entries())
            if (e.level == level && e.message.rfind(prefix, 0) == 0) return true;
        return false;
    }

private:
    struct Sink final : LogSink {
        mutable std::mutex mutex;
        std::vector<Entry> entries;
        bool isEnabled(LogLevel, LogCategory) const override { return true; }
        void write(LogLevel level, LogCategory category, std::string_view message) override {
            std::lock_guard lock(mutex);
            entries.push_back({level, category, std::string(message)});
        }
    };
    std::shared_ptr<Sink> sink_;
};

/// The end of a task run to completion by a test: its value or its error.
template <class T>
struct TaskResult {
    bool done = false;
    std::exception_ptr error;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
};

/// Runs `task` and records how it ended in `state`.
template <class T>
Task<void> captureResult(Task<T> task, std::shared_ptr<TaskResult<T>> state) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
        } else {
            T value = co_await std::move(task);
            state->value.emplace(std::move(value));
        }
    } catch (...) {
        state->error = std::current_exception();
    }
    state->done = true;
}

/// The main thread, the clock and the database of one test.
class ServiceHarness {
public:
    ManualExecutor main;
    VirtualClock clock;
    std::shared_ptr<InFlight> inFlight = std::make_shared<InFlight>();
    StorageStack storage;
    std::shared_ptr<ControllablePolicyRepository> policies;
    std::shared_ptr<ControllableSettingsRepository> settings;

    ServiceHarness() {
        storage = run(StorageStack::inMemory());
        policies = std::make_shared<ControllablePolicyRepository>(storage.policies, inFlight);
        settings = std::make_shared<ControllableSettingsRepository>(storage.settings, inFlight);
    }
    ~ServiceHarness() {
        // Let database work that is still under way come back before its continuations go.
        try {
            settle();
        } catch (const std::exception& error) {
            ADD_FAILURE() << error.what();
        }
    }

    /// Runs main-thread work until nothing is queued and no database call is under way.
    void settle() {
        pumpUntil([this] { return inFlight->count.load() == 0 && main.pendingCount() == 0; });
    }

    /// Runs main-thread work until `done` holds (bounded: a test never hangs).
    void pumpUntil(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            main.runUntilIdle();
            if (done()) return;
            if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("test work did not settle");
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }

    /// Runs `task` on the main thread to its end and returns its value (rethrowing its error).
    template <class T>
    T run(Task<T> task) {
        auto state = std::make_shared<TaskResult<T>>();
        spawn(main, captureResult(std::move(task), state));
        pumpUntil([&] { return state->done; });
        if (state->error) std::rethrow_exception(state->error);
        if constexpr (!std::is_void_v<T>) return std::move(*state->value);
    }

    /// Starts `task` on the main thread; the returned flag turns true when it has ended.
    std::shared_ptr<bool> start(Task<void> task) {
        auto done = std::make_shared<bool>(false);
        spawn(main, flag(std::move(task), done));
        return done;
    }

    /// The catalog as the database holds it.
    PolicyCatalog storedCatalog() { return run(storage.policies->loadCatalog()); }

private:
    static Task<void> flag(Task<void> task, std::shared_ptr<bool> done) {
        try {
            co_await std::move(task);
        } catch (...) {
            ADD_FAILURE() << "task failed";
        }
        *done = true;
    }
};

}  // namespace harrowmet::testing
