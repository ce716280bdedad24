#pragma once

// Which application governs a running process, where its activity is reported, and whether it may
// start a program.
//
// The tree and the snapshot are read in place (const&), nothing is copied from them but the few
// identities a result names. An Attribution shares the snapshot it came from, so its policy stays
// valid however long the caller keeps it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "FirewallCore/File/FileOperation.h"
#include "FirewallCore/File/FileOperationDecision.h"
#include "FirewallCore/File/FilePath.h"
#include "FirewallCore/Identity/AppIdentity.h"
#include "FirewallCore/Identity/ProcessIdentity.h"
#include "FirewallCore/Network/NetworkEnumerations.h"
#include "FirewallCore/Policy/EffectivePolicy.h"
#include "FirewallCore/Policy/PolicySource.h"
#include "FirewallCore/ProcessTree/ProcessTree.h"
#include "FirewallCore/Snapshot/PolicySnapshot.h"

namespace harrowmet {

struct ProcessPolicyResolver {
    /// The most processes the lineage chain takes from the ancestry.
    static constexpr std::size_t chainLimit = 8;
    /// How far above a process attribution looks.
    static constexpr std::int64_t ancestryDepth = 64;

    /// The callers' trusted-application test; an empty function is a test that is never true.
    using TrustTest = std::function<bool(const ProcessIdentity&)>;

    /// The application bundle under which a process's activity is reported.
    struct Origin {
        ProcessIdentity process;
        FilePath bundlePath;
        bool isSystemMediated;
        bool isMainExecutable;

        friend bool operator==(const Origin&, const Origin&) = default;
    };

    class Attribution {
    public:
        /// `policy` must belong to `snapshot` (its default policy or one of its entries).
        Attribution(const PolicySnapshot& snapshot, const EffectivePolicy& policy, std::optional<AppIdentity> governingApp,
                    bool isInherited, std::optional<Origin> origin, std::vector<ProcessIdentity> chain,
                    bool isEstablished = true);

        const EffectivePolicy& policy() const { return *policy_; }
        /// Absent when the snapshot's default policy governs.
        const std::optional<AppIdentity>& governingApp() const { return governingApp_; }
        /// The policy came from an ancestor's or the responsible process's application.
        bool isInherited() const { return isInherited_; }
        const std::optional<Origin>& origin() const { return origin_; }
        /// The process first, then its ancestors; at most chainLimit + 1 processes.
        const std::vector<ProcessIdentity>& chain() const { return chain_; }
        /// False when no application was found before the lineage ended at a process whose creation's
        /// news were lost (ProcessTree::lineageIsLost): the governing application may be one above it
        /// that is no longer known. `policy` is then the default's, which must not decide alone: the
        /// callers take the strictest policy of the snapshot or the fallback.
        bool isEstablished() const { return isEstablished_; }

        friend bool operator==(const Attribution& a, const Attribution& b);

    private:
        PolicySnapshot snapshot_;  // shares the snapshot's contents: keeps policy_ alive
        const EffectivePolicy* policy_;
        std::optional<AppIdentity> governingApp_;
        bool isInherited_;
        std::optional<Origin> origin_;
        std::vector<ProcessIdentity> chain_;
        bool isEstablished_;
    };

    struct ExecDecision {
        NetworkVerdict verdict;
        PolicySource source;
        /// The launching process's governing application.
        std::optional<AppIdentity> parentApp;

        friend bool operator==(const ExecDecision&, const ExecDecision&) = default;
    };

    static Attribution attribution(std::int32_t forProcess, const ProcessTree& tree, const PolicySnapshot& snapshot,
                                   const TrustTest& isTrusted = {});
    /// The processes whose entries in `tree` `attribution` reads for `forProcess`: the process and the
    /// ancestors it walks, the one where the walk stops (a later entry there would lengthen it) and the
    /// process responsible for it. While none of their entries changes, neither does the attribution.
    static std::vector<std::int32_t> attributionRestsOn(std::int32_t forProcess, const ProcessTree& tree);

    /// May the process `parentProcessID` start `child`? Its file policy must allow executing the
    /// program (anything else blocks, an ask included); then its child-process policy decides. A parent
    /// whose governing application cannot be established is decided by the strictest of the snapshot's
    /// policies (the default's and every application's).
    static ExecDecision decideExec(const ProcessIdentity& child, std::int32_t parentProcessID, const ProcessTree& tree,
                                   const PolicySnapshot& snapshot, const TrustTest& isTrusted = {});

    /// The attributed file policy's decision; no ancestor counts as trusted here. A process whose
    /// governing application cannot be established gets the strictest decision of the snapshot's policies.
    static FileOperationDecision decideFileOperation(FileOperation operation, const FilePath& at, std::int32_t byProcess,
                                                     const ProcessTree& tree, const PolicySnapshot& snapshot);

    /// The origin bundle and the lineage chain of `of`, whose ancestry begins with itself.
    static std::pair<std::optional<Origin>, std::vector<ProcessIdentity>> origin(
        const ProcessIdentity& of, const std::vector<ProcessIdentity>& ancestry, const ProcessTree& tree);

    /// The strictest of the snapshot's file policies (the default's and every application's) for one
    /// operation: a block before an ask before an allow, the first found of each.
    static FileOperationDecision strictestFileOperation(FileOperation operation, const FilePath& at,
                                                        const PolicySnapshot& snapshot);

    /// The policy an ancestor's application passes down, with that application; the default policy
    /// and none when the application lets its children go (`independent`).
    static std::pair<const EffectivePolicy&, std::optional<AppIdentity>> inherited(const AppIdentity& from,
                                                                                   const PolicySnapshot& in);

    /// The responsible process when it is usable: present, not the process itself, not in the
    /// ancestry, and held by the tree.
    static std::optional<ProcessIdentity> responsibleProcess(const ProcessIdentity& of,
                                                             const std::vector<ProcessIdentity>& ancestry,
                                                             const ProcessTree& tree);
};

}  // namespace harrowmet

template <>
struct std::hash<harrowmet::ProcessPolicyResolver::Origin> {
    std::size_t operator()(const harrowmet::ProcessPolicyResolver::Origin& o) const noexcept;
};
template <>
struct std::hash<harrowmet::ProcessPolicyResolver::Attribution> {
    std::size_t operator()(const harrowmet::ProcessPolicyResolver::Attribution& a) const noexcept;
};
template <>
struct std::hash<harrowmet::ProcessPolicyResolver::ExecDecision> {
    std::size_t operator()(const harrowmet::ProcessPolicyResolver::ExecDecision& d) const noexcept;
};
