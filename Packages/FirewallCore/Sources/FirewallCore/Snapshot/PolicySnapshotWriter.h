#pragma once

// Writes a policy snapshot's JSON text without a tree of the whole document.
//
// The text is exactly encode(snapshot, channel).dump(). A tree of all entries costs several times
// what the text costs to write, and most of the snapshot is its rule lists, in which every
// application's policy repeats the global rules. The writer therefore writes each distinct rule of
// the network and file lists once per snapshot and copies its text where it repeats; everything else
// it writes from small trees.
//
// The objects above the rules (the snapshot, an entry, an effective policy and its network and
// file sections) and the rules themselves with their domain hosts are written here member by member,
// in the sorted key order in which the tree is written: a change to their JSON form is to be made here
// as well. The members that many rules share (source, port, protocol, direction, grant) are written
// from their trees once each. The snapshot tests compare the texts byte for byte.
// JsonCodec<PolicySnapshot>::encodeText is the way to use it.

#include <cstddef>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "FirewallCore/File/FileRule.h"
#include "FirewallCore/Network/NetworkRule.h"
#include "FirewallCore/Policy/PolicySource.h"
#include "FirewallCore/Snapshot/PolicySnapshot.h"
#include "FirewallCore/Support/JsonCoding.h"

namespace harrowmet {

class PolicySnapshotWriter {
public:
    explicit PolicySnapshotWriter(JsonChannel channel) : channel_(channel) {}

    /// One snapshot's text; a writer serves one snapshot.
    std::string write(const PolicySnapshot& snapshot);
    /// write(), appended to `out` (which keeps what it held before).
    void append(const PolicySnapshot& snapshot, std::string& out);

private:
    /// Where the text of a rule written before lies in the output (it is copied from there where the
    /// rule repeats, instead of being kept apart as a string of its own).
    struct TextSpan {
        std::size_t offset = 0;
        std::size_t size = 0;
    };
    /// The text of each distinct rule written so far. The rules stay in the snapshot being written.
    template <class Rule>
    using RuleTexts = std::unordered_map<std::size_t, std::vector<std::pair<const Sourced<Rule>*, TextSpan>>>;

    void policy(const EffectivePolicy& policy);
    void network(const EffectiveNetworkPolicy& network);
    void file(const EffectiveFilePolicy& file);
    template <class Rule>
    void rules(const std::vector<Sourced<Rule>>& list, RuleTexts<Rule>& texts);
    /// Room in the tables for as many distinct rules as the snapshot holds rules at most; how many
    /// rules it holds.
    std::size_t reserveRuleTexts(const PolicySnapshot& snapshot);
    void tree(const Json& value) { out_ += value.dump(); }
    // A rule's text written directly; false when part of it must go through the tree (`out` is then
    // to be discarded).
    bool ruleText(const Sourced<NetworkRule>& rule, std::string& out);
    bool ruleText(const Sourced<FileRule>& rule, std::string& out);

    // The texts of the small members that many rules share, each written once.
    struct SharedTexts {
        std::vector<std::pair<PolicySource, std::string>> sources;
        std::vector<std::pair<PortMatcher, std::string>> ports;
        std::vector<std::pair<NetworkProtocol, std::string>> transports;
        std::vector<std::pair<NetworkDirection, std::string>> directions;
        std::vector<std::pair<FileAccessGrant, std::string>> grants;
    };

    JsonChannel channel_;
    std::string out_;
    RuleTexts<NetworkRule> networkRules_;
    RuleTexts<FileRule> fileRules_;
    SharedTexts shared_;
    // The rules written so far and the bytes of their texts.
    std::size_t rulesWritten_ = 0;
    std::size_t ruleBytes_ = 0;
};

}  // namespace harrowmet
