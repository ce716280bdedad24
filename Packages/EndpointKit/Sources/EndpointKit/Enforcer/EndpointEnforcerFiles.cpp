// File decisions and the shared file asks.

#include <algorithm>
#include <exception>
#include <utility>

#include "EndpointKit/Enforcer/EndpointEnforcer.h"
#include "EndpointKit/Enforcer/EnforcerSupport.h"
#include "Platform/Concurrency/Timeout.h"

namespace harrowmet {

namespace {

using Rule = EndpointEnforcer::FileVerdictRule;
using Paths = std::vector<EndpointEnforcer::PathToCheck>;

// Taking the forwarder and request by value keeps both in the coroutine frame until the reply
// arrives. An empty task from the forwarder becomes nullopt, the same result as a reply without a
// verdict, so callers treat both as no answer.
Task<std::optional<NetworkVerdict>> forwardFileAsk(EndpointEnforcer::FileAskForwarder forwarder, FileAskRequest request) {
    Task<std::optional<NetworkVerdict>> reply = forwarder(std::move(request));
    if (!reply) co_return std::nullopt;
    std::optional<NetworkVerdict> verdict = co_await std::move(reply);
    co_return verdict;
}

/// Only an allow fallback lets an unanswered file operation through.
bool fileFallback(const EnforcementSettings& settings) { return settings.askFallbackVerdict == NetworkVerdict::allow; }

}  // namespace

// The key identifies who is asking in FileAskKey, so remembered and pending answers are shared by
// processes that yield the same string. The governing app's bundle identifier wins, then the
// process's signing identifier, and the executable path is the last resort, so there is a key even
// for unsigned programs.
std::string EndpointEnforcer::applicationKey(const ProcessPolicyResolver::Attribution& attribution,
                                             const ProcessIdentity& process) {
    if (attribution.governingApp()) return attribution.governingApp()->bundleIdentifier();
    if (process.signingIdentifier()) return *process.signingIdentifier();
    return process.executablePath().string();
}

// Looks at allowed against requested and ignores asked, so an operation still waiting for an
// answer counts as refused. Callers fold granted or fallback operations into allowed before
// calling this.
EndpointVerdict EndpointEnforcer::FileVerdictRule::verdict(const std::vector<FileCheck>& checks) const {
    switch (kind) {
        case Kind::partialOpen: {
            if (checks.empty()) return EndpointVerdict::deny();
            const FileCheck& first = checks.front();
            // Equality is tested before emptiness, so a request for no operations passes. With
            // read and modify requested and just read allowed, neither early return applies and
            // the verdict allows read alone.
            if (first.allowed == first.requested) return EndpointVerdict::allow();
            if (first.allowed.isEmpty()) return EndpointVerdict::deny();
            return EndpointVerdict::allowOperations(first.allowed);
        }
        case Kind::firstCheck:
            return !checks.empty() && checks.front().isFullyAllowed() ? EndpointVerdict::allow()
                                                                       : EndpointVerdict::deny();
        case Kind::everyCheck:
            return std::all_of(checks.begin(), checks.end(), [](const FileCheck& c) { return c.isFullyAllowed(); })
                       ? EndpointVerdict::allow()
                       : EndpointVerdict::deny();
    }
    // Reached only if kind holds a value outside the enumerators; such a rule denies.
    return EndpointVerdict::deny();
}

// Turns a request into the paths to check, the rule that combines their checks, and the path and
// operations to report. Each path carries its own operations, because a request with two paths may
// need different rights on each.
std::optional<std::pair<Paths, Rule>> EndpointEnforcer::fileDispatch(const EndpointAuthRequest& request) {
    using R = EndpointAuthRequest;
    using K = Rule::Kind;
    using Ops = FileOperationSet;
    return std::visit(
        [](const auto& r) -> std::optional<std::pair<Paths, Rule>> {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, R::Exec> || std::is_same_v<T, R::UnnamedFile>) {
                // No path comes from these two kinds, so nullopt tells the caller that they are
                // not decided through decideFile.
                return std::nullopt;
            } else if constexpr (std::is_same_v<T, R::FileAccess>) {
                return std::pair{Paths{{r.path, r.operations}}, Rule{K::partialOpen, r.path, r.operations}};
            } else if constexpr (std::is_same_v<T, R::Delete>) {
                return std::pair{Paths{{r.path, Ops::delete_}}, Rule{K::firstCheck, r.path, Ops::delete_}};
            } else if constexpr (std::is_same_v<T, R::Rename>) {
                // Moving a to b needs rename on a and create on b. Both must be fully allowed, yet
                // the activity record names a and rename.
                return std::pair{Paths{{r.from, Ops::rename}, {r.to, Ops::create}},
                                 Rule{K::everyCheck, r.from, Ops::rename}};
            } else if constexpr (std::is_same_v<T, R::Execute>) {
                return std::pair{Paths{{r.path, Ops::execute}}, Rule{K::firstCheck, r.path, Ops::execute}};
            } else if constexpr (std::is_same_v<T, R::Modify>) {
                return std::pair{Paths{{r.path, Ops::modify}}, Rule{K::firstCheck, r.path, Ops::modify}};
            } else if constexpr (std::is_same_v<T, R::Create>) {
                return std::pair{Paths{{r.path, Ops::create}}, Rule{K::firstCheck, r.path, Ops::create}};
            } else if constexpr (std::is_same_v<T, R::Copy>) {
                // Reading the source and creating the destination are checked separately, but the
                // record names the destination with both operations joined.
                return std::pair{Paths{{r.from, Ops::read}, {r.to, Ops::create}},
                                 Rule{K::everyCheck, r.to, Ops::read | Ops::create}};
            } else {
                // A new alternative in the request variant stops compilation here until it gets a
                // branch of its own, instead of being handled as an exchange.
                static_assert(std::is_same_v<T, R::Exchange>);
                return std::pair{Paths{{r.first, Ops::modify}, {r.second, Ops::modify}},
                                 Rule{K::everyCheck, r.first, Ops::modify}};
            }
        },
        request.value);
}

// Settles asked operations from remembered answers before anyone is asked. The result may still
// carry asked operations, which decideFile then has to resolve.
EndpointEnforcer::FileCheck EndpointEnforcer::check(const FilePath& path, FileOperationSet requested,
                                                    const EffectiveFilePolicy& policy,
                                                    const std::string& appKey) const {
    FileCheck result = policyCheck(path, requested, policy, appKey);
    if (!result.asked.isEmpty()) {
        const auto remembered = fileAskMemo_.find(result.key);
        // An entry expiring exactly now no longer counts, which matches the sweep in
        // rememberFileAnswer. The key includes the asked operations, so an answer given for read
        // is not found when read and modify are asked together.
        if (remembered != fileAskMemo_.end() && remembered->second.expires > clock_.now()) {
            // A remembered refusal leaves the operations denied.
            if (remembered->second.allowed) result.allowed = result.allowed | result.asked;
            result.asked = FileOperationSet::none;
        }
    }
    return result;
}

// Evaluates one policy without the answer memory. It splits the requested operations into allowed
// and asked; whatever is in neither set is denied.
EndpointEnforcer::FileCheck EndpointEnforcer::policyCheck(const FilePath& path, FileOperationSet requested,
                                                          const EffectiveFilePolicy& policy, const std::string& appKey) {
    const FileAccessDecision decision = policy.access(path);
    const FileAccessDecision::Split split = decision.split(requested);
    FilePath rulePath = path;
    bool includesSubpaths = true;
    // The question is about the matched rule's path. Without a rule it covers the parent
    // directory, so two unmatched files in /a/b share one key and one answer when the same
    // operations are asked. A path without a parent stands for itself.
    if (decision.matchedRule) {
        rulePath = decision.matchedRule->value.path;
        includesSubpaths = decision.matchedRule->value.includesSubpaths;
    } else if (std::optional<FilePath> parent = path.parent()) {
        rulePath = std::move(*parent);
    }
    // Braced initialisers are evaluated left to right, so the key copies rulePath before the later
    // element moves it. Swapping these members would leave the key with a moved-from path.
    return FileCheck{path,     requested, split.allowed, split.asked, decision.source(),
                     FileAskKey{appKey, rulePath, split.asked}, std::move(rulePath), includesSubpaths};
}

// Used when the process could not be tied to a policy: the allowed operations are the intersection
// over the default policy and the app policies. If the default allows read and modify and one app
// policy allows just read, the result is read.
EndpointEnforcer::FileCheck EndpointEnforcer::strictestCheck(const FilePath& path, FileOperationSet requested,
                                                              const PolicySnapshot& snapshot, const std::string& appKey) {
    // What every policy allows; nothing is asked, as no application could be named in the question.
    FileCheck result = policyCheck(path, requested, snapshot.defaultPolicy().file(), appKey);
    result.asked = FileOperationSet::none;
    for (const auto& [identity, policy] : snapshot.appPolicies()) {
        // An intersection can only shrink, so once it is empty the remaining policies cannot
        // change the outcome.
        if (result.allowed.isEmpty()) break;
        const FileCheck other = policyCheck(path, requested, policy.file(), appKey);
        // The check is replaced only when this policy removes something, so the source and rule
        // path in the result belong to the policy that last narrowed it. The intersection is
        // computed first because the assignment overwrites result.allowed.
        if ((result.allowed & other.allowed) != result.allowed) {
            const FileOperationSet allowed = result.allowed & other.allowed;
            result = other;
            result.allowed = allowed;
            result.asked = FileOperationSet::none;
        }
    }
    result.key.operations = FileOperationSet::none;
    return result;
}

// Checks each path, then either answers and reports at once or hands the event to fileAskTask,
// which does both later. A given knownAttribution must stay valid for the whole call, as it is
// used through a reference.
void EndpointEnforcer::decideFile(std::uint64_t id, const ProcessIdentity& process, const std::vector<PathToCheck>& paths,
                                  Instant deadline, const std::shared_ptr<const SnapshotEnvelope>& envelope,
                                  const FileVerdictRule& finish,
                                  const ProcessPolicyResolver::Attribution* knownAttribution) {
    std::optional<ProcessPolicyResolver::Attribution> computed;
    // computed owns the attribution made here, and the pointer then refers into it, so computed
    // has to outlive the uses below.
    if (!knownAttribution) knownAttribution = &computed.emplace(attribution(process, *envelope));
    const ProcessPolicyResolver::Attribution& attributed = *knownAttribution;
    const std::string appKey = applicationKey(attributed, process);
    std::vector<FileCheck> checks;
    checks.reserve(paths.size());
    bool anyAsked = false;
    for (const PathToCheck& item : paths) {
        checks.push_back(attributed.isEstablished()
                             ? check(item.path, item.operations, attributed.policy().file(), appKey)
                             : strictestCheck(item.path, item.operations, envelope->snapshot, appKey));
        anyAsked = anyAsked || !checks.back().asked.isEmpty();
    }
    Lineage lineage(attributed);
    // Decided by every policy at once: not a shortcut for the opens that follow.
    if (attributed.isEstablished() && handlingGeneration_ && inbox_->fast &&
        inbox_->fast->wants(*handlingGeneration_, process, envelope->version())) {
        // Later opens of this process may be decided on arrival while nothing it depends on moves. Kept
        // once: the events that reach the executor while it is held would only copy it again.
        inbox_->fast->fill(*handlingGeneration_,
                           std::make_shared<const EndpointFastDecider::Attributed>(EndpointFastDecider::Attributed{
                               process, attributed, appKey, lineage, envelope->version(),
                               ProcessPolicyResolver::attributionRestsOn(process.processID(), tree_)}));
    }

    bool askWorthwhile = anyAsked;
    if (anyAsked) {
        // When even granting every asked operation would not let the event pass, nobody is asked.
        std::vector<FileCheck> granted = checks;
        // The trial runs on a copy, as checks must keep its asked sets for the real questions. For
        // a rename whose source is asked but whose destination is denied, granting the source
        // still fails everyCheck, so no question is sent.
        for (FileCheck& c : granted) {
            c.allowed = c.allowed | c.asked;
            c.asked = FileOperationSet::none;
        }
        askWorthwhile = !finish.verdict(granted).isDeny();
        if (askWorthwhile) {
            std::vector<FileCheck> unanswered = checks;
            const bool fallback = fileFallback(envelope->settings);
            for (FileCheck& c : unanswered) {
                if (fallback) c.allowed = c.allowed | c.asked;
                c.asked = FileOperationSet::none;
            }
            // Keeps, under the event id, the verdict that applies if no answer comes. It is stored
            // before the task is spawned, so it is in place while the question is open.
            askedEvents_.insert_or_assign(id, finish.verdict(unanswered));
        }
    }
    if (!askWorthwhile) {
        // Asked operations can remain here when asking was pointless. They count as refused, which
        // gives the same denial that the trial found.
        const EndpointVerdict verdict = finish.verdict(checks);
        answer(id, verdict);
        report(EndpointActivityRecord{EndpointActivityRecord::File{process, finish.reportedPath,
                                                                   finish.reportedOperations, verdict,
                                                                   reportSource(checks), attributed.governingApp(),
                                                                   std::move(lineage)}});
        return;
    }
    // The task outlives this call, so it receives its own copies and a share of the envelope,
    // whose settings it reads later.
    tasks_.spawn(executor_, fileAskTask(id, process, std::move(checks), deadline, envelope, finish,
                                        attributed.governingApp(), std::move(lineage)));
}

// Resolves the asked operations path by path, then answers and reports. Questions run one after
// another against the same deadline, so a second path gets only the time the first one left.
Task<void> EndpointEnforcer::fileAskTask(std::uint64_t id, ProcessIdentity process, std::vector<FileCheck> checks,
                                         Instant deadline, std::shared_ptr<const SnapshotEnvelope> envelope,
                                         FileVerdictRule finish, std::optional<AppIdentity> governingApp,
                                         Lineage lineage) {
    try {
        for (FileCheck& c : checks) {
            if (c.asked.isEmpty()) continue;
            FileAskRequest request{process, governingApp, c.path, c.rulePath, c.includesSubpaths, c.asked};
            const bool granted = co_await askFile(std::move(request), c.key, deadline, envelope->settings);
            if (granted) c.allowed = c.allowed | c.asked;
            // Clearing asked marks this check as settled. If a later question throws, the handler
            // below applies the fallback to the unsettled checks and leaves answers already
            // received untouched.
            c.asked = FileOperationSet::none;
        }
    } catch (...) {
        try {
            // Rethrowing inside the handler lets one block serve both kinds of exception: only the
            // logging differs, and the fallback code after it is shared.
            throw;
        } catch (const std::exception& error) {
            log_.error("File ask failed; answered with the fallback", error);
        } catch (...) {
            log_.error("File ask failed; answered with the fallback: unknown error");
        }
        const bool fallback = fileFallback(envelope->settings);
        for (FileCheck& c : checks) {
            if (fallback) c.allowed = c.allowed | c.asked;
            c.asked = FileOperationSet::none;
        }
    }
    // A failure while answering or reporting is logged here and does not leave the task.
    try {
        const EndpointVerdict verdict = finish.verdict(checks);
        answer(id, verdict);
        report(EndpointActivityRecord{EndpointActivityRecord::File{std::move(process), finish.reportedPath,
                                                                   finish.reportedOperations, verdict,
                                                                   reportSource(checks), std::move(governingApp),
                                                                   std::move(lineage)}});
    } catch (const std::exception& error) {
        log_.error("Answering an asked file operation failed", error);
    } catch (...) {
        log_.error("Answering an asked file operation failed: unknown error");
    }
}

// Returns whether the asked operations are granted, trying the memory, then the time budget, then
// a shared question. A missing forwarder, a spent budget or a missing answer gives the configured
// fallback.
Task<bool> EndpointEnforcer::askFile(FileAskRequest request, FileAskKey key, Instant deadline,
                                     const EnforcementSettings& settings) {
    const Instant now = clock_.now();
    // The memory is consulted again because an answer may have arrived since check ran, for
    // instance from another event with the same key that finished while this one was waiting.
    if (const auto remembered = fileAskMemo_.find(key);
        remembered != fileAskMemo_.end() && remembered->second.expires > now) {
        co_return remembered->second.allowed;
    }
    const bool fallback = fileFallback(settings);
    if (!fileAskForwarder_) co_return fallback;
    const Duration budget = enforcer::askBudget(settings.askTimeoutSeconds, deadline, deadlineMargin, now);
    if (budget <= Duration::zero()) co_return fallback;
    // One question per key is open at a time, and later callers with that key just wait for it.
    // Its limit does not depend on this event's deadline, so it can go on serving other waiters,
    // and fill the memory, after this one has given up.
    if (!pendingFileAsks_.contains(key)) {
        // The pending ask's first step runs in a later job, after this waiter has joined.
        const Duration limit = enforcer::askLimit(settings.askTimeoutSeconds) + deadlineMargin;
        pendingFileAsks_.emplace(key, tasks_.spawn(executor_, pendingFileAsk(key, std::move(request), limit)));
    }
    const Answer answer = co_await awaitFileAnswer(key, budget);
    if (answer == NetworkVerdict::allow) co_return true;
    if (answer == NetworkVerdict::block) co_return false;
    co_return fallback;
}

// Registers a waiter under the key and suspends until finishFileAsk or the waiter's own timer
// resolves it. An empty answer from the timer makes askFile use the fallback.
Task<EndpointEnforcer::Answer> EndpointEnforcer::awaitFileAnswer(FileAskKey key, Duration budget) {
    const std::uint64_t waiterID = nextWaiterID_++;
    OneShot<Answer> reply;
    // The callback holds a weak reference, so a timer that fires after alive_ has been released
    // finds no owner and does nothing.
    std::weak_ptr<EndpointEnforcer*> owner = alive_;
    Timer timer = clock_.scheduleAfter(budget, executor_, [owner, key, waiterID] {
        if (auto self = owner.lock()) (*self)->resumeFileWaiter(key, waiterID, std::nullopt);
    });
    fileAskWaiters_[key].emplace(waiterID, Waiter{reply, ScopedTimer(std::move(timer))});
    const Answer answer = co_await reply.waitThroughCancel();
    co_return answer;
}

Task<void> EndpointEnforcer::pendingFileAsk(FileAskKey key, FileAskRequest request, Duration limit) {
    Answer answer;
    try {
        // Two optionals are nested: the outer is empty when the limit passes, the inner when the
        // forwarder gave no verdict. Both leave answer empty.
        std::optional<Answer> reply = co_await withTimeout(clock_, limit, forwardFileAsk(fileAskForwarder_, std::move(request)));
        if (reply) answer = *reply;
    } catch (const TaskCancelled&) {
        // A forwarder that dropped its reply: no answer.
    } catch (const std::exception&) {
        // A failed forwarder is no answer, like a lost connection.
    }
    finishFileAsk(key, answer);
}

void EndpointEnforcer::resumeFileWaiter(const FileAskKey& key, std::uint64_t waiter, Answer answer) {
    const auto table = fileAskWaiters_.find(key);
    // A missing table or entry means the waiter has already been resolved, so a late timer is
    // ignored.
    if (table == fileAskWaiters_.end()) return;
    const auto entry = table->second.find(waiter);
    if (entry == table->second.end()) return;
    // The reply is copied out because erasing the entry destroys the one stored there. The tables
    // are updated before resolving, so a resumed waiter finds itself already removed.
    OneShot<Answer> reply = entry->second.reply;
    table->second.erase(entry);
    // An empty table would otherwise stay until the key's ask ends, or for ever.
    if (table->second.empty()) fileAskWaiters_.erase(table);
    reply.resolve(answer);
}

// Ends the shared question and wakes those still waiting on it. The key must not refer into
// pendingFileAsks_, since that entry is erased first and the key is used afterwards;
// pendingFileAsk passes its own copy.
void EndpointEnforcer::finishFileAsk(const FileAskKey& key, Answer answer) {
    pendingFileAsks_.erase(key);
    // Only a real allow or block is remembered. After an empty answer nothing is stored, so the
    // next event with this key asks again.
    if (answer == NetworkVerdict::allow) rememberFileAnswer(key, true);
    if (answer == NetworkVerdict::block) rememberFileAnswer(key, false);
    // Extracting detaches the whole table, so waiters registered under the same key from now on go
    // into a fresh one and cannot disturb this loop.
    auto table = fileAskWaiters_.extract(key);
    if (table.empty()) return;
    for (auto& [waiterID, waiter] : table.mapped()) {
        waiter.timer.cancel();
        waiter.reply.resolve(answer);
    }
}

void EndpointEnforcer::rememberFileAnswer(const FileAskKey& key, bool allowed) {
    const Instant now = clock_.now();
    fileAskMemo_.insert_or_assign(key, RememberedAnswer{allowed, now + fileAnswerMemory});
    if (fileAskMemo_.size() < memoSweepAt_) return;
    // Expired answers are never used again; sweeping at doubling sizes keeps the cost per answer constant.
    std::erase_if(fileAskMemo_, [now](const auto& entry) { return entry.second.expires <= now; });
    // With 100 live answers left, the next sweep waits for 200 entries; with 10 left, the floor of
    // 64 applies, so a small table is not swept on nearly each insert.
    memoSweepAt_ = std::max<std::size_t>(64, fileAskMemo_.size() * 2);
}

}  // namespace harrowmet
