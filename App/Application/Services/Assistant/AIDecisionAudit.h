#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "FirewallCore/File/FileOperationSet.h"
#include "FirewallCore/Network/NetworkEnumerations.h"
#include "Platform/Time/Date.h"
#include "FirewallCore/Support/Uuid.h"
#include "HarrowmetSupport/Logging/Log.h"
#include "Platform/Concurrency/Clock.h"
#include "Platform/Concurrency/Executor.h"
#include "Platform/Concurrency/Observable.h"
#include "Platform/Concurrency/SerialChain.h"
#include "Platform/Concurrency/Subscription.h"
#include "Platform/Concurrency/Task.h"
#include "Platform/Concurrency/TaskScope.h"
#include "SharedModels/Asks/AskRequest.h"
#include "Storage/Models/SettingsKey.h"
#include "Storage/Repositories/SettingsRepository.h"

namespace harrowmet {

class ApplicationRegistry;
class PolicyStore;

/// The automatic decisions the assistant took, newest first, 50 kept, for review on the assistant
/// page: dismiss, clear, or pin (the decision becomes a lasting rule of its application). Survives
/// restarts under "ai.automaticDecisions". Belongs to the main executor.
class AIDecisionAudit {
public:
    struct Entry {
        Uuid id;
        Date date;
        std::optional<std::string> bundleIdentifier;
        std::optional<std::string> teamIdentifier;
        bool isProcessLaunch = false;
        std::optional<std::string> remoteDomain;
        std::optional<std::string> remoteAddress;
        std::string displayTarget;
        bool allowed = false;
        std::string reason;
        std::optional<std::string> filePath;
        std::optional<bool> fileIncludesSubpaths;
        std::optional<FileOperationSet> fileOperations;
        friend bool operator==(const Entry&, const Entry&) = default;
    };
    /// The stored list; reading keeps every readable entry.
    struct StoredList {
        std::vector<Entry> entries;
        friend bool operator==(const StoredList&, const StoredList&) = default;
    };

    static constexpr std::size_t capacity = 50;
    static SettingsKey<StoredList> storageKey() { return SettingsKey<StoredList>("ai.automaticDecisions"); }

    AIDecisionAudit(std::shared_ptr<SettingsRepository> settings, PolicyStore& policyStore, ApplicationRegistry& registry,
                    Executor& main, Clock& clock);
    AIDecisionAudit(const AIDecisionAudit&) = delete;
    AIDecisionAudit& operator=(const AIDecisionAudit&) = delete;

    const std::vector<Entry>& entries() const { return entries_.value(); }
    Subscription observeEntries(std::function<void(const std::vector<Entry>&)> o) { return entries_.observe(std::move(o)); }

    Task<void> load();
    void record(const AskRequest& request, NetworkVerdict verdict, const std::string& reason);
    void remove(const Entry& entry);
    void clear();
    /// Writes the decision into policy and drops the entry; a second pin of an entry whose pin is
    /// still being written does nothing.
    Task<void> pin(Entry entry);
    bool isPinning(const Uuid& id) const { return pinning_.contains(id); }
    std::string displayName(const Entry& entry) const;
    /// What pinning the entry will do, as a localisation key ("ai.audit.pin.launchAllow", …); none when
    /// the entry cannot be pinned.
    static std::optional<std::string> pinEffectKey(const Entry& entry);

    /// Waits until every save made so far has been written (tests, shutdown).
    Task<void> flush();

private:
    void persist();
    static Task<void> write(std::shared_ptr<SettingsRepository> settings, StoredList list);

    std::shared_ptr<SettingsRepository> settings_;
    PolicyStore& policyStore_;
    ApplicationRegistry& registry_;
    Executor& main_;
    Clock& clock_;
    const Log& log_ = Log::ai();
    Observable<std::vector<Entry>> entries_{{}};
    std::unordered_set<Uuid> pinning_;
    SerialChain saves_;
    TaskScope tasks_;  // last: its tasks go before what they use
};

template <>
struct JsonCodec<AIDecisionAudit::Entry> {
    static Json encode(const AIDecisionAudit::Entry& v, JsonChannel channel);
    static AIDecisionAudit::Entry decode(const Json& j, JsonChannel channel);
};
template <>
struct JsonCodec<AIDecisionAudit::StoredList> {
    static Json encode(const AIDecisionAudit::StoredList& v, JsonChannel channel);
    static AIDecisionAudit::StoredList decode(const Json& j, JsonChannel channel);
};

}  // namespace harrowmet
