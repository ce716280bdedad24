/*
 * Keeps a newest-first list of automatic decisions in an observable and mirrors it as JSON into
 * the settings. Recording, removing and clearing each build a new list, set it and then persist
 * it, and the saves run through one serial chain. Pinning turns an entry into policy for its
 * application and then removes it by the same path. Loading replaces the whole list, so it belongs
 * before the first recording.
 */
#include "Application/Services/Assistant/AIDecisionAudit.h"

#include "Application/Services/Discovery/ApplicationRegistry.h"
#include "Application/Services/Policy/PolicyStore.h"
#include "FirewallCore/Network/DomainName.h"
#include "FirewallCore/Network/HostMatcher.h"
#include "FirewallCore/Network/IPAddress.h"
#include "FirewallCore/Network/NetworkRule.h"
#include "FirewallCore/Support/JsonCoding.h"

namespace harrowmet {

namespace {

// The domain wins over the address. A domain that doesn't parse falls through to the address, and
// with neither usable the entry has no host to pin.
std::optional<HostMatcher> hostOf(const AIDecisionAudit::Entry& entry) {
    if (entry.remoteDomain)
        if (std::optional<DomainName> name = DomainName::parse(*entry.remoteDomain))
            return HostMatcher::domain(std::move(*name), true);
    if (entry.remoteAddress)
        if (std::optional<IPAddress> address = IPAddress::parse(*entry.remoteAddress)) return HostMatcher::address(*address);
    return std::nullopt;
}

// An empty task that flush queues behind the pending saves.
Task<void> nothing() { co_return; }

}  // namespace

AIDecisionAudit::AIDecisionAudit(std::shared_ptr<SettingsRepository> settings, PolicyStore& policyStore,
                                 ApplicationRegistry& registry, Executor& main, Clock& clock)
    : settings_(std::move(settings)), policyStore_(policyStore), registry_(registry), main_(main), clock_(clock), saves_(main) {}

// A missing or unreadable value gives an empty list. Nothing is written back here, so the stored
// value stays as it is until the next change persists.
Task<void> AIDecisionAudit::load() {
    std::optional<StoredList> stored;
    try {
        Task<std::optional<StoredList>> reading = settings_->value(storageKey());
        stored = co_await std::move(reading);
    } catch (const std::exception&) {
        stored.reset();
    }
    entries_.set(stored ? stored->entries : std::vector<Entry>{});
}

void AIDecisionAudit::record(const AskRequest& request, NetworkVerdict verdict, const std::string& reason) {
    Entry entry;
    entry.id = Uuid::random();
    entry.date = clock_.currentDate();
    entry.bundleIdentifier = request.bundleIdentifier;
    entry.teamIdentifier = request.teamIdentifier;
    entry.remoteDomain = request.remoteDomain;
    entry.remoteAddress = request.remoteAddress;
    entry.isProcessLaunch = request.resolvedKind() == AskKind::processLaunch;
    // The first value present wins, so a request with both a domain and an address shows the
    // domain, and one with nothing to show gets "?".
    entry.displayTarget = request.accessedPath       ? *request.accessedPath
                          : request.remoteDomain     ? *request.remoteDomain
                          : request.remoteAddress    ? *request.remoteAddress
                          : request.childDescription ? *request.childDescription
                          : request.bundleIdentifier ? *request.bundleIdentifier
                                                     : "?";
    // Any verdict other than allow is kept as a block.
    entry.allowed = verdict == NetworkVerdict::allow;
    entry.reason = reason;
    // Pin takes its file branch when both the path and the operations are set, so they are copied
    // only for file questions.
    if (request.kind == AskKind::fileAccess) {
        entry.filePath = request.filePath;
        entry.fileIncludesSubpaths = request.fileIncludesSubpaths;
        entry.fileOperations = request.fileOperations;
    }
    std::vector<Entry> list = entries();
    // The new entry goes in front and the cut is made at the back: with 50 entries kept, the list
    // grows to 51 and the oldest is dropped.
    list.insert(list.begin(), std::move(entry));
    if (list.size() > capacity) list.resize(capacity);
    entries_.set(std::move(list));
    persist();
}

// Matches by id alone, so a copy taken before the list changed still finds its entry. An id no
// longer in the list changes nothing, though the list is saved again.
void AIDecisionAudit::remove(const Entry& entry) {
    std::vector<Entry> list = entries();
    std::erase_if(list, [&](const Entry& e) { return e.id == entry.id; });
    entries_.set(std::move(list));
    persist();
}

void AIDecisionAudit::clear() {
    entries_.set({});
    persist();
}

void AIDecisionAudit::persist() {
    // Each save carries the list as it was when made; the chain writes them one after another.
    tasks_.spawn(main_, saves_.submit(write(settings_, StoredList{entries()})));
}

// Static, with its own share of the settings and its own copy of the list, so a running save
// doesn't touch the audit object.
Task<void> AIDecisionAudit::write(std::shared_ptr<SettingsRepository> settings, StoredList list) {
    try {
        Task<void> writing = settings->set(std::optional<StoredList>(std::move(list)), storageKey());
        co_await std::move(writing);
    } catch (const TaskCancelled&) {
        // Cancellation is passed on instead of being logged as a failed save. Other errors end
        // below: the list in memory stays, and the next change writes it whole again.
        throw;
    } catch (const std::exception& error) {
        Log::ai().error("Persisting automatic-decision audit failed", error);
    }
}

// The chain runs in order, so the empty task finishes after the saves submitted before it. Saves
// made later are not waited for.
Task<void> AIDecisionAudit::flush() {
    Task<void> waiting = saves_.submit(nothing());
    co_await std::move(waiting);
}

// Takes the entry by value, because the list it came from may be replaced while this coroutine is
// suspended.
Task<void> AIDecisionAudit::pin(Entry entry) {
    if (!entry.bundleIdentifier) co_return;
    if (!pinning_.insert(entry.id).second) co_return;  // already being written
    // Frees the id on every way out, errors included, so a failed pin can be tried again. On
    // success the entry is removed first and the id freed afterwards.
    struct Release {
        std::unordered_set<Uuid>& set;
        Uuid id;
        ~Release() { set.erase(id); }
    } release{pinning_, entry.id};

    const std::string bundle = *entry.bundleIdentifier;
    bool reloadRegistry = false;
    if (!registry_.recordAuthorizedForBundle(bundle, entry.teamIdentifier)) {
        reloadRegistry = true;
        // Only an absolute path can be registered on the spot: "/usr/bin/tool" is,
        // "com.example.app" is not. A failed registration is logged and the pin goes on.
        if (!bundle.empty() && bundle.front() == '/') {
            try {
                Task<std::optional<AppRecord>> registering = registry_.registerBundle(bundle);
                co_await std::move(registering);
            } catch (const TaskCancelled&) {
                throw;
            } catch (const std::exception& error) {
                log_.error("Registering a pinned application failed", error);
            }
        }
    }
    // Looked up after the registration attempt, so that the identity can reflect a record it
    // added.
    const AppIdentity identity = registry_.identityForBundle(bundle, entry.teamIdentifier);

    bool edited = false;
    // Launch, then file, then host: pinEffectKey tests in the same order, and the two must change
    // together or the page will announce a different effect from the one written.
    if (entry.isProcessLaunch) {
        // An allowed launch makes the child follow its parent's policy; it doesn't give the child
        // free access.
        const ChildProcessPolicy policy = entry.allowed ? ChildProcessPolicy::followParent : ChildProcessPolicy::block;
        std::function<void(AppPolicy&)> mutate = [policy](AppPolicy& p) { p.childProcess = AppChildProcessPolicy::own(policy); };
        Task<void> editing = policyStore_.updateAppPolicy(identity, std::move(mutate));
        co_await std::move(editing);
        edited = true;
    } else if (entry.filePath && entry.fileOperations) {
        // An entry without the subpaths flag is treated as covering them.
        Task<void> editing = policyStore_.rememberFileAnswer(FilePath(*entry.filePath), entry.fileIncludesSubpaths.value_or(true),
                                                             *entry.fileOperations, entry.allowed, identity);
        co_await std::move(editing);
        edited = true;
    } else if (std::optional<HostMatcher> host = hostOf(entry)) {
        // The entry holds no port, protocol or direction, so the rule covers all of them for this
        // host, which is wider than the one connection that was decided.
        NetworkRule rule(Uuid::random(), std::move(*host), PortMatcher::any(), NetworkProtocol::any, NetworkDirection::any);
        Task<void> editing = policyStore_.rememberNetworkRule(std::move(rule), entry.allowed, identity);
        co_await std::move(editing);
        edited = true;
    }
    // An exception from the policy edit skips this, so the entry stays in the list. So does an
    // entry that matched none of the three branches.
    if (edited) remove(entry);
    // Started in the background; the pin doesn't wait for the reload.
    if (reloadRegistry) tasks_.spawn(main_, registry_.load());
}

// Falls back from the registered display name to the bundle identifier, and to the recorded target
// when there is no bundle.
std::string AIDecisionAudit::displayName(const Entry& entry) const {
    if (!entry.bundleIdentifier) return entry.displayTarget;
    if (const std::optional<AppRecord> record = registry_.recordMatchingBundle(*entry.bundleIdentifier, entry.teamIdentifier);
        record && record->displayName)
        return *record->displayName;
    return *entry.bundleIdentifier;
}

std::optional<std::string> AIDecisionAudit::pinEffectKey(const Entry& entry) {
    if (!entry.bundleIdentifier) return std::nullopt;
    if (entry.isProcessLaunch) return entry.allowed ? "ai.audit.pin.launchAllow" : "ai.audit.pin.launchBlock";
    if (entry.filePath && entry.fileOperations) return entry.allowed ? "ai.audit.pin.fileAllow" : "ai.audit.pin.fileBlock";
    if (hostOf(entry)) return entry.allowed ? "ai.audit.pin.hostAllow" : "ai.audit.pin.hostBlock";
    return std::nullopt;
}

// ---- stored form -----------------------------------------------------------------------------------------

Json JsonCodec<AIDecisionAudit::Entry>::encode(const AIDecisionAudit::Entry& v, JsonChannel channel) {
    // Absent optionals are left out of the object, not written as null.
    Json j = Json::object();
    j["id"] = v.id.string();
    j["date"] = json::encodeDate(v.date, channel);
    if (v.bundleIdentifier) j["bundleIdentifier"] = *v.bundleIdentifier;
    if (v.teamIdentifier) j["teamIdentifier"] = *v.teamIdentifier;
    j["isProcessLaunch"] = v.isProcessLaunch;
    if (v.remoteDomain) j["remoteDomain"] = *v.remoteDomain;
    if (v.remoteAddress) j["remoteAddress"] = *v.remoteAddress;
    j["displayTarget"] = v.displayTarget;
    j["allowed"] = v.allowed;
    j["reason"] = v.reason;
    if (v.filePath) j["filePath"] = *v.filePath;
    if (v.fileIncludesSubpaths) j["fileIncludesSubpaths"] = *v.fileIncludesSubpaths;
    if (v.fileOperations) j["fileOperations"] = harrowmet::encode(*v.fileOperations, channel);
    return j;
}

AIDecisionAudit::Entry JsonCodec<AIDecisionAudit::Entry>::decode(const Json& j, JsonChannel channel) {
    json::expectObject(j);
    AIDecisionAudit::Entry e;
    e.id = json::field(j, "id", [](const Json& v) {
        const std::optional<Uuid> id = Uuid::parse(json::readStringView(v));
        // Makes this entry unreadable, and the list decoder then skips it.
        if (!id) throw DecodeError::dataCorrupted("not a UUID");
        return *id;
    });
    e.date = json::dateField(j, "date", channel);
    e.bundleIdentifier = json::optionalStringField(j, "bundleIdentifier");
    e.teamIdentifier = json::optionalStringField(j, "teamIdentifier");
    e.isProcessLaunch = json::boolField(j, "isProcessLaunch");
    e.remoteDomain = json::optionalStringField(j, "remoteDomain");
    e.remoteAddress = json::optionalStringField(j, "remoteAddress");
    e.displayTarget = json::stringField(j, "displayTarget");
    e.allowed = json::boolField(j, "allowed");
    e.reason = json::stringField(j, "reason");
    e.filePath = json::optionalStringField(j, "filePath");
    e.fileIncludesSubpaths = json::optionalField(j, "fileIncludesSubpaths", json::readBool);
    e.fileOperations = json::optionalCodedField<FileOperationSet>(j, "fileOperations", channel);
    return e;
}

Json JsonCodec<AIDecisionAudit::StoredList>::encode(const AIDecisionAudit::StoredList& v, JsonChannel channel) {
    // Stored as a bare array with no object around it.
    return json::encodeArray(v.entries, channel);
}

AIDecisionAudit::StoredList JsonCodec<AIDecisionAudit::StoredList>::decode(const Json& j, JsonChannel channel) {
    json::expectArray(j);
    AIDecisionAudit::StoredList list;
    // One unreadable entry costs only itself.
    for (const Json& element : j) {
        try {
            list.entries.push_back(harrowmet::decode<AIDecisionAudit::Entry>(element, channel));
        } catch (const DecodeError&) {
        }
        // Counts the entries read, not the elements seen: if 5 of the first 55 are unreadable, the
        // loop stops after the 55th with 50 kept.
        if (list.entries.size() == AIDecisionAudit::capacity) break;
    }
    return list;
}

}  // namespace harrowmet
