/*
 * Turns subjects seen in activity into registered applications and carries out the stored default
 * for new ones. noticed() claims the subjects of a batch, locates and registers those the registry
 * lacks, and passes each new identity to apply(), which does nothing, adds it to the pending set
 * or applies a preset. decided() takes an identity off that set again. The pending set changes in
 * memory first and is then written through the serial chain, where persistInChain reads the stored
 * list again if load() has not managed to read it.
 */
#include "Application/Services/Discovery/AppDiscovery.h"

#include <sys/stat.h>
#include <unistd.h>

#include <exception>

#include "Application/Services/Policy/EnforcementSettingsProvider.h"
#include "Application/Services/Policy/ListSetting.h"

namespace harrowmet {

AppDiscovery::Locate AppDiscovery::defaultLocate(std::shared_ptr<const AppBundleInspector> inspector) {
    return [inspector = std::move(inspector)](const std::string& subject) -> std::optional<std::string> {
        // The empty test comes first because front() on an empty string is undefined.
        if (subject.empty() || subject.front() != '/') return inspector->locate(subject);
        struct stat status {};
        // stat follows symbolic links, so a link to a program counts; the regular-file test keeps
        // out directories, which can carry the execute bit too.
        if (::stat(subject.c_str(), &status) != 0 || !S_ISREG(status.st_mode) || ::access(subject.c_str(), X_OK) != 0)
            return std::nullopt;
        return subject;
    };
}

AppDiscovery::AppDiscovery(ApplicationRegistry& registry, PolicyStore& policyStore,
                           std::shared_ptr<SettingsRepository> settings, Executor& mainExecutor, Locate locate)
    : registry_(registry),
      policyStore_(policyStore),
      settings_(std::move(settings)),
      locate_(std::move(locate)),
      log_(Log::app()),
      chain_(mainExecutor) {}

AppDiscovery::~AppDiscovery() = default;

Task<void> AppDiscovery::load() {
    auto read = co_await readListSetting(*settings_, pendingKey(), log_);
    storedListKnown_ = read.mayBeReplaced();
    // Replaces the set instead of merging into it, so load() belongs before the first noticed().
    pendingDecisions_.set(std::set<std::string>(read.list.begin(), read.list.end()));
}

Task<void> AppDiscovery::noticed(std::vector<ActivityEvent> events) {
    std::set<std::string> fresh;
    for (const auto& event : events)
        if (!attempted().contains(event.subjectIdentifier())) fresh.insert(event.subjectIdentifier());
    if (fresh.empty()) co_return;
    // Claimed before the first suspension, so an interleaved batch never takes up the same subject.
    auto claimed = attempted();
    claimed.insert(fresh.begin(), fresh.end());
    // The claim is not taken back when locating or registering fails below, so such a subject is
    // not tried again by later batches.
    attempted_.set(std::move(claimed));

    // Stays in force when no choice is stored or the read throws; one read serves the whole batch.
    NewAppDefaultBehavior behavior = newAppDefaultBehaviorFactoryDefault;
    try {
        if (auto stored = co_await settings_->value(newAppDefaultBehaviorKey())) behavior = *stored;
    } catch (...) {
        behavior = newAppDefaultBehaviorFactoryDefault;
    }

    for (const auto& subject : fresh) {
        // Asked without a team, so a record with this bundle identifier counts as known whatever
        // its team. The test runs per subject because the registry may have changed while an
        // earlier one was awaited.
        if (registry_.recordMatchingBundle(subject, std::nullopt)) continue;
        std::optional<std::string> location;
        if (locate_) location = locate_(subject);
        if (!location) continue;
        std::optional<AppRecord> record = co_await registry_.registerBundle(*location);
        if (!record) continue;
        log_.notice("Discovered application " + subject);
        const bool isPlatform = co_await registry_.classifiedApplePlatform(*record);
        // Operating-system code stays registered, but gets no default while the settings trust and
        // hide it.
        if (isPlatform) {
            const bool hidesPlatform = co_await trustsAndHidesApple();
            if (hidesPlatform) continue;
        }
        // Uses the identity from the inspection, not the subject, which may be a mere path.
        co_await apply(behavior, record->identity());
    }
}

Task<std::optional<AppRecord>> AppDiscovery::registerBundle(std::string bundle) {
    // A known application is returned as it is; a new one is only registered, and the default for
    // new applications is not applied here.
    if (auto known = registry_.recordMatchingBundle(bundle, std::nullopt)) co_return known;
    std::string location = bundle;
    if (bundle.empty() || bundle.front() != '/') {
        std::optional<std::string> found;
        if (locate_) found = locate_(bundle);
        if (!found) co_return std::nullopt;
        location = *found;
    }
    auto attempted = this->attempted();
    // Claimed before registration suspends, so a noticed() batch running meanwhile does not take
    // up the same text and apply the default to it.
    attempted.insert(bundle);
    attempted_.set(std::move(attempted));
    co_return co_await registry_.registerBundle(std::move(location));
}

Task<void> AppDiscovery::decided(AppIdentity identity) {
    auto pending = pendingDecisions();
    // Nothing was pending under this identifier, so there is nothing to write.
    if (pending.erase(identity.bundleIdentifier()) == 0) co_return;
    pendingDecisions_.set(std::move(pending));
    co_await persistPending();
}

Task<bool> AppDiscovery::trustsAndHidesApple() {
    try {
        if (auto stored = co_await settings_->value(SettingsKeys::enforcementSettings())) co_return stored->trustsAndHidesApple;
    } catch (...) {
    }
    co_return EnforcementSettings::defaultTrustsAndHidesApple;
}

Task<void> AppDiscovery::apply(NewAppDefaultBehavior behavior, AppIdentity to) {
    switch (behavior) {
        case NewAppDefaultBehavior::followGlobal:
            co_return;
        case NewAppDefaultBehavior::askOnFirstSeen: {
            auto pending = pendingDecisions();
            pending.insert(to.bundleIdentifier());
            pendingDecisions_.set(std::move(pending));
            co_await persistPending();
            co_return;
        }
        case NewAppDefaultBehavior::applyStandardProtection:
            co_await policyStore_.applyPreset(ProtectionPreset::standard, std::move(to));
            co_return;
        case NewAppDefaultBehavior::applyRelaxedMode:
            co_await policyStore_.applyPreset(ProtectionPreset::relaxed, std::move(to));
            co_return;
    }
}

Task<void> AppDiscovery::persistPending() { co_await chain_.submit(persistInChain()); }

Task<void> AppDiscovery::persistInChain() {
    if (!storedListKnown_) {
        // The list could not be read at start: read it again and keep what it held.
        auto read = co_await readListSetting(*settings_, pendingKey(), log_);
        if (!read.mayBeReplaced()) {
            log_.error("Persisting pending app decisions failed: the stored list could not be read, so it is left as it is");
            co_return;
        }
        storedListKnown_ = true;
        auto merged = pendingDecisions();
        // Joins both sides: {c} in memory and {a, b} in storage become {a, b, c}.
        merged.insert(read.list.begin(), read.list.end());
        pendingDecisions_.set(std::move(merged));
    }
    // The set as it is now, not as it was when the write was asked for: the last write leaves the
    // stored list equal to the set. std::set is already in ascending order.
    const auto& pending = pendingDecisions();
    std::vector<std::string> sorted(pending.begin(), pending.end());
    std::exception_ptr failure;
    try {
        co_await settings_->set(std::move(sorted), pendingKey());
    } catch (...) {
        failure = std::current_exception();
    }
    // A failed write is only logged. The set in memory keeps the change, and since a write stores
    // the whole set, the next successful one includes it.
    if (failure) log_.error("Persisting pending app decisions failed", failure);
}

}  // namespace harrowmet
