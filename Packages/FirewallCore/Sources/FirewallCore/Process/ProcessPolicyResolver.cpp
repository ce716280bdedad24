#include "FirewallCore/Process/ProcessPolicyResolver.h"

#include <algorithm>
#include <span>
#include <string_view>

#include "FirewallCore/Identity/ApplicationBundle.h"
#include "FirewallCore/Process/ChildProcessPolicy.h"
#include "FirewallCore/Support/Hashing.h"

namespace harrowmet {

namespace {

using Resolver = ProcessPolicyResolver;
using Ancestry = std::span<const ProcessIdentity* const>;
using StoredEntry = PolicySnapshot::StoredEntry;

// Who governs, as pointers into the snapshot: nothing is copied until a result is built.
struct Governance {
    const EffectivePolicy* policy;
    const AppIdentity* app;
    bool isInherited;
    bool isEstablished = true;
};

Governance byDefault(const PolicySnapshot& snapshot) { return {&snapshot.defaultPolicy(), nullptr, false}; }

Governance inheritedFrom(const StoredEntry& entry, const PolicySnapshot& snapshot) {
    // An application that lets its children go leaves them to the default policy; the walk does
    // not look further up.
    if (entry.second.childProcess().value == ChildProcessPolicy::independent) return byDefault(snapshot);
    return {&entry.second, &entry.first, true};
}

const ProcessIdentity* usableResponsible(const ProcessIdentity& process, Ancestry ancestry, const ProcessTree& tree) {
    const auto id = process.responsibleProcessID();
    if (!id || *id == process.processID()) return nullptr;
    for (const ProcessIdentity* entry : ancestry)
        if (entry->processID() == *id) return nullptr;
    return tree.find(*id);
}

bool trusted(const Resolver::TrustTest& isTrusted, const ProcessIdentity& process) {
    return isTrusted && isTrusted(process);
}

// `lineageLost`: the walk of `ancestry` ended at a process whose creation went unseen.
Governance govern(std::int32_t pid, Ancestry ancestry, bool lineageLost, const ProcessTree& tree,
                  const PolicySnapshot& snapshot, const Resolver::TrustTest& isTrusted) {
    if (ancestry.empty()) return byDefault(snapshot);
    const ProcessIdentity& process = *ancestry.front();

    // The process's own application, whatever its ancestors; the trust test is not asked about it.
    if (const StoredEntry* own = snapshot.governingEntry(process)) return {&own->second, &own->first, false};

    // The nearest ancestor the snapshot knows, unless a trusted one comes first.
    for (const ProcessIdentity* ancestor : ancestry.subspan(1)) {
        if (trusted(isTrusted, *ancestor)) return byDefault(snapshot);
        if (const StoredEntry* entry = snapshot.governingEntry(*ancestor)) return inheritedFrom(*entry, snapshot);
    }

    // The process that answers for it (a service started on an application's behalf).
    const auto responsibleID = process.responsibleProcessID();
    if (responsibleID && *responsibleID != pid) {
        if (const ProcessIdentity* responsible = usableResponsible(process, ancestry, tree)) {
            if (trusted(isTrusted, *responsible)) return byDefault(snapshot);
            if (const StoredEntry* entry = snapshot.governingEntry(*responsible)) return inheritedFrom(*entry, snapshot);
        }
    }
    // No application up to where the lineage ends. Ended at a process whose creation went unseen, the
    // one that governs it may have been above: that is not the default's to decide.
    Governance fallback = byDefault(snapshot);
    fallback.isEstablished = !lineageLost;
    return fallback;
}

int strictness(NetworkVerdict verdict) {
    return verdict == NetworkVerdict::block ? 2 : verdict == NetworkVerdict::ask ? 1 : 0;
}

// Every policy the snapshot holds, the default's first.
template <typename Visit>
void forEachPolicy(const PolicySnapshot& snapshot, const Visit& visit) {
    if (!visit(snapshot.defaultPolicy())) return;
    for (const auto& [identity, policy] : snapshot.appPolicies())
        if (!visit(policy)) return;
}

bool isOriginalParentLaunchd(const ProcessIdentity& process) { return process.originalParentProcessID() == 1; }

// The bundle around an executable. Most executables lie in none: a look at the components answers
// that before the bundle's path is built.
std::optional<FilePath> outermostBundle(const FilePath& executable) {
    constexpr std::string_view suffix = ".app";
    const auto& components = executable.components();
    const bool any = std::any_of(components.begin(), components.end(), [&](const std::string& c) {
        return c.size() > suffix.size() && std::string_view(c).substr(c.size() - suffix.size()) == suffix;
    });
    if (!any) return std::nullopt;
    return ApplicationBundle::outermost(executable);
}

std::pair<std::optional<Resolver::Origin>, std::vector<ProcessIdentity>> originOf(const ProcessIdentity& process,
                                                                                 Ancestry ancestry,
                                                                                 const ProcessTree& tree) {
    std::vector<ProcessIdentity> chain;
    chain.reserve(Resolver::chainLimit + 1);
    for (std::size_t i = 0; i < ancestry.size(); ++i) {
        const ProcessIdentity& entry = *ancestry[i];
        if (chain.size() < Resolver::chainLimit) chain.push_back(entry);
        auto bundle = outermostBundle(entry.executablePath());
        if (!bundle) continue;

        // Only the first entry inside a bundle is examined; every branch below ends the walk.
        if (ApplicationBundle::isMainExecutable(entry.executablePath(), *bundle))
            return {Resolver::Origin{entry, std::move(*bundle), false, true}, std::move(chain)};

        // A helper inside the bundle: the bundle's main executable further up stands for it.
        for (const ProcessIdentity* later : ancestry.subspan(i + 1)) {
            if (!ApplicationBundle::isMainExecutable(later->executablePath(), *bundle)) continue;
            if (chain.size() <= Resolver::chainLimit - 1 && chain.back().processID() != later->processID())
                chain.push_back(*later);
            return {Resolver::Origin{*later, std::move(*bundle), false, true}, std::move(chain)};
        }

        if (const ProcessIdentity* responsible = usableResponsible(process, ancestry, tree)) {
            const auto responsibleBundle = outermostBundle(responsible->executablePath());
            if (responsibleBundle && *responsibleBundle == *bundle &&
                ApplicationBundle::isMainExecutable(responsible->executablePath(), *bundle)) {
                chain.push_back(*responsible);
                return {Resolver::Origin{*responsible, std::move(*bundle), isOriginalParentLaunchd(process), true},
                        std::move(chain)};
            }
        }
        return {Resolver::Origin{entry, std::move(*bundle), false, false}, std::move(chain)};
    }

    // Nothing in the ancestry lies in a bundle: perhaps the responsible process does.
    if (const ProcessIdentity* responsible = usableResponsible(process, ancestry, tree)) {
        if (auto bundle = outermostBundle(responsible->executablePath())) {
            chain.push_back(*responsible);
            const bool isMain = ApplicationBundle::isMainExecutable(responsible->executablePath(), *bundle);
            return {Resolver::Origin{*responsible, std::move(*bundle), isOriginalParentLaunchd(process), isMain},
                    std::move(chain)};
        }
    }
    return {std::nullopt, std::move(chain)};
}

std::vector<const ProcessIdentity*> pointersTo(const std::vector<ProcessIdentity>& list) {
    std::vector<const ProcessIdentity*> out;
    out.reserve(list.size());
    for (const auto& p : list) out.push_back(&p);
    return out;
}

std::optional<AppIdentity> copyOf(const AppIdentity* app) {
    if (!app) return std::nullopt;
    return *app;
}

// The launch of `child` as one policy decides it: its file rules for executing the program, then its
// child-process policy.
Resolver::ExecDecision execDecisionBy(const ProcessIdentity& child, const EffectivePolicy& policy,
                                      const PolicySnapshot& snapshot, const AppIdentity* parentApp) {
    const FileOperationDecision execute =
        policy.file().access(child.executablePath()).decision(FileOperation::execute);
    // An ask from the file rules blocks too: a launch cannot wait for an answer.
    if (!execute.isAllowed()) return {NetworkVerdict::block, execute.source, copyOf(parentApp)};

    NetworkVerdict verdict = NetworkVerdict::allow;
    switch (policy.childProcess().value) {
        case ChildProcessPolicy::followParent:
        case ChildProcessPolicy::independent: verdict = NetworkVerdict::allow; break;
        case ChildProcessPolicy::ask:
            verdict = snapshot.governingEntry(child) ? NetworkVerdict::allow : NetworkVerdict::ask;
            break;
        case ChildProcessPolicy::block: verdict = NetworkVerdict::block; break;
    }
    return {verdict, policy.childProcess().source, copyOf(parentApp)};
}

}  // namespace

ProcessPolicyResolver::Attribution::Attribution(const PolicySnapshot& snapshot, const EffectivePolicy& policy,
                                                std::optional<AppIdentity> governingApp, bool isInherited,
                                                std::optional<Origin> origin, std::vector<ProcessIdentity> chain,
                                                bool isEstablished)
    : snapshot_(snapshot),
      policy_(&policy),
      governingApp_(std::move(governingApp)),
      isInherited_(isInherited),
      origin_(std::move(origin)),
      chain_(std::move(chain)),
      isEstablished_(isEstablished) {}

bool operator==(const ProcessPolicyResolver::Attribution& a, const ProcessPolicyResolver::Attribution& b) {
    return a.isInherited_ == b.isInherited_ && a.isEstablished_ == b.isEstablished_ &&
           a.governingApp_ == b.governingApp_ && a.origin_ == b.origin_ &&
           a.chain_ == b.chain_ && (a.policy_ == b.policy_ || *a.policy_ == *b.policy_);
}

ProcessPolicyResolver::Attribution ProcessPolicyResolver::attribution(std::int32_t forProcess, const ProcessTree& tree,
                                                                      const PolicySnapshot& snapshot,
                                                                      const TrustTest& isTrusted) {
    bool lost = false;
    const auto ancestry = tree.ancestryEntries(forProcess, ancestryDepth, lost);
    if (ancestry.empty()) return Attribution(snapshot, snapshot.defaultPolicy(), std::nullopt, false, std::nullopt, {});
    auto [origin, chain] = originOf(*ancestry.front(), ancestry, tree);
    const Governance g = govern(forProcess, ancestry, lost, tree, snapshot, isTrusted);
    return Attribution(snapshot, *g.policy, copyOf(g.app), g.isInherited, std::move(origin), std::move(chain),
                       g.isEstablished);
}

std::vector<std::int32_t> ProcessPolicyResolver::attributionRestsOn(std::int32_t forProcess, const ProcessTree& tree) {
    const auto ancestry = tree.ancestryEntries(forProcess, ancestryDepth);
    std::vector<std::int32_t> restsOn;
    restsOn.reserve(ancestry.size() + 2);
    restsOn.push_back(forProcess);
    for (const ProcessIdentity* entry : ancestry)
        if (entry->processID() != forProcess) restsOn.push_back(entry->processID());
    if (!ancestry.empty()) {
        // Where the walk ended: a missing entry, a repeated one or the depth limit. Its parent's entry
        // changing (appearing, going, another program) is what would move the end.
        const ProcessIdentity& last = *ancestry.back();
        if (last.parentProcessID() != last.processID()) restsOn.push_back(last.parentProcessID());
        if (const auto responsible = ancestry.front()->responsibleProcessID()) restsOn.push_back(*responsible);
    }
    std::sort(restsOn.begin(), restsOn.end());
    restsOn.erase(std::unique(restsOn.begin(), restsOn.end()), restsOn.end());
    return restsOn;
}

ProcessPolicyResolver::ExecDecision ProcessPolicyResolver::decideExec(const ProcessIdentity& child,
                                                                      std::int32_t parentProcessID,
                                                                      const ProcessTree& tree,
                                                                      const PolicySnapshot& snapshot,
                                                                      const TrustTest& isTrusted) {
    // Origin and chain play no part in the decision, so only the governance is worked out.
    bool lost = false;
    const auto ancestry = tree.ancestryEntries(parentProcessID, ancestryDepth, lost);
    const Governance parent = govern(parentProcessID, ancestry, lost, tree, snapshot, isTrusted);
    if (!parent.isEstablished) {
        // Each policy that could govern the parent decides; the strictest answer stands.
        std::optional<ExecDecision> strictest;
        forEachPolicy(snapshot, [&](const EffectivePolicy& policy) {
            ExecDecision decision = execDecisionBy(child, policy, snapshot, nullptr);
            if (!strictest || strictness(decision.verdict) > strictness(strictest->verdict))
                strictest = std::move(decision);
            return strictest->verdict != NetworkVerdict::block;
        });
        return *strictest;
    }
    return execDecisionBy(child, *parent.policy, snapshot, parent.app);
}

FileOperationDecision ProcessPolicyResolver::decideFileOperation(FileOperation operation, const FilePath& at,
                                                                 std::int32_t byProcess, const ProcessTree& tree,
                                                                 const PolicySnapshot& snapshot) {
    bool lost = false;
    const auto ancestry = tree.ancestryEntries(byProcess, ancestryDepth, lost);
    const Governance g = govern(byProcess, ancestry, lost, tree, snapshot, TrustTest{});
    if (!g.isEstablished) return strictestFileOperation(operation, at, snapshot);
    return g.policy->file().access(at).decision(operation);
}

FileOperationDecision ProcessPolicyResolver::strictestFileOperation(FileOperation operation, const FilePath& at,
                                                                    const PolicySnapshot& snapshot) {
    std::optional<FileOperationDecision> strictest;
    forEachPolicy(snapshot, [&](const EffectivePolicy& policy) {
        FileOperationDecision decision = policy.file().access(at).decision(operation);
        const int rank = decision.isAllowed() ? 0 : decision.isAsked() ? 1 : 2;
        const int held = !strictest ? -1 : strictest->isAllowed() ? 0 : strictest->isAsked() ? 1 : 2;
        if (rank > held) strictest = std::move(decision);
        return rank < 2;
    });
    return *strictest;
}

std::pair<std::optional<ProcessPolicyResolver::Origin>, std::vector<ProcessIdentity>> ProcessPolicyResolver::origin(
    const ProcessIdentity& of, const std::vector<ProcessIdentity>& ancestry, const ProcessTree& tree) {
    const auto pointers = pointersTo(ancestry);
    return originOf(of, pointers, tree);
}

std::pair<const EffectivePolicy&, std::optional<AppIdentity>> ProcessPolicyResolver::inherited(
    const AppIdentity& from, const PolicySnapshot& in) {
    const auto& entries = in.appPolicies();
    const auto it = entries.find(from);
    if (it == entries.end()) {
        // No entry: the default policy, as its own application's (which has none).
        const EffectivePolicy& p = in.defaultPolicy();
        if (p.childProcess().value == ChildProcessPolicy::independent) return {p, std::nullopt};
        return {p, from};
    }
    const Governance g = inheritedFrom(*it, in);
    return {*g.policy, copyOf(g.app)};
}

std::optional<ProcessIdentity> ProcessPolicyResolver::responsibleProcess(const ProcessIdentity& of,
                                                                         const std::vector<ProcessIdentity>& ancestry,
                                                                         const ProcessTree& tree) {
    const auto pointers = pointersTo(ancestry);
    const ProcessIdentity* found = usableResponsible(of, pointers, tree);
    if (!found) return std::nullopt;
    return *found;
}

}  // namespace harrowmet

std::size_t std::hash<harrowmet::ProcessPolicyResolver::Origin>::operator()(
    const harrowmet::ProcessPolicyResolver::Origin& o) const noexcept {
    return harrowmet::hashValues(o.process, o.bundlePath, o.isSystemMediated, o.isMainExecutable);
}

std::size_t std::hash<harrowmet::ProcessPolicyResolver::Attribution>::operator()(
    const harrowmet::ProcessPolicyResolver::Attribution& a) const noexcept {
    return harrowmet::hashValues(a.policy(), a.governingApp(), a.isInherited(), a.origin(), a.chain(), a.isEstablished());
}

std::size_t std::hash<harrowmet::ProcessPolicyResolver::ExecDecision>::operator()(
    const harrowmet::ProcessPolicyResolver::ExecDecision& d) const noexcept {
    return harrowmet::hashValues(d.verdict, d.source, d.parentApp);
}
