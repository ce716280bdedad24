#pragma once

// Reads a policy snapshot with simdjson's On-Demand parser, building the values as it goes.
//
// The outcome is that of decode<PolicySnapshot>(Json::parse(text)): the same snapshot, and for
// bad input an error of the same kind at the same coding path; text that is not JSON (or not
// UTF-8, or followed by anything but whitespace) is a DecodeError of kind dataCorrupted. Every
// value is read, those the snapshot does not know included.
//
// The snapshot's objects down to the rules' own members are read member by member. The values
// below them (identities, the sourced settings, a rule's host or port) are decoded by their JSON
// codecs from a tree of that value alone. Identities, settings, rules and the rules' ports and
// grants are decoded once per distinct text: every application's policy repeats the global rules,
// and the same text always decodes to the same value. A rule text in exactly the form
// PolicySnapshotWriter writes (on the xpc channel) is read straight from its characters; any other
// text goes through the member-by-member reading above.

#include <string_view>
#include <vector>

#include "FirewallCore/File/ForcedFileRestriction.h"
#include "FirewallCore/Snapshot/PolicySnapshot.h"
#include "FirewallCore/Support/OnDemandJson.h"

namespace harrowmet {

class PolicySnapshotOnDemandReader {
public:
    explicit PolicySnapshotOnDemandReader(JsonChannel channel) : channel_(channel) {}

    /// A reader for the snapshots that follow one another on one thread: it keeps its own copy of the
    /// distinct texts of the last snapshot read in full with their values, so that the next snapshot,
    /// which repeats nearly all of them, decodes only what changed. It may outlive its documents.
    struct KeepingTexts {};
    PolicySnapshotOnDemandReader(JsonChannel channel, KeepingTexts);

    /// Reads the snapshot at `value` in full, then returns it or throws what decode<PolicySnapshot>
    /// would throw for its tree. Errors in the text throw ondemand::SyntaxError at once. Unless it
    /// keeps its texts, the reader keeps views into the document: it must not outlive it.
    PolicySnapshot read(ondemand::od::value value);

    /// A whole document that is a snapshot. Every failure throws DecodeError.
    static PolicySnapshot decodeText(std::string_view text, JsonChannel channel);

private:
    PolicySnapshot readSnapshot(ondemand::od::value& value);
    PolicySnapshot::Entry entry(ondemand::od::value& value);
    std::vector<PolicySnapshot::Entry> entries(ondemand::od::value& value);
    EffectivePolicy policy(ondemand::od::value& value);
    EffectiveNetworkPolicy network(ondemand::od::value& value);
    EffectiveFilePolicy file(ondemand::od::value& value);
    template <class Rule>
    std::vector<Sourced<Rule>> rules(ondemand::od::value& value, ondemand::TextCache<Sourced<Rule>>& cache,
                                     std::size_t& lastSize);
    /// Calls `f` with every text cache.
    template <class F>
    void forEachCache(F&& f);

    JsonChannel channel_;
    ondemand::TextCache<AppIdentity> identities_;
    ondemand::TextCache<Sourced<NetworkRule>> networkRules_;
    ondemand::TextCache<Sourced<FileRule>> fileRules_;
    ondemand::TextCache<Sourced<NetworkMode>> modes_;
    ondemand::TextCache<Sourced<FileAccessGrant>> grants_;
    ondemand::TextCache<Sourced<ChildProcessPolicy>> childProcesses_;
    ondemand::TextCache<std::vector<ForcedFileRestriction>> restrictions_;
    ondemand::TextCache<FilePathMatchingOptions> matchingOptions_;
    // The length of the last list of each kind read.
    std::size_t whitelistSize_ = 0;
    std::size_t blacklistSize_ = 0;
    std::size_t fileRulesSize_ = 0;

public:
    /// Members that the rules of a snapshot repeat (ports, grants), decoded once per distinct text.
    struct RuleMemberCaches {
        ondemand::CopiedTextCache<PortMatcher> ports;
        ondemand::CopiedTextCache<FileAccessGrant> grants;
    };

private:
    RuleMemberCaches ruleMembers_;
};

}  // namespace harrowmet
