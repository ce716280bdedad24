#include "FirewallCore/Snapshot/PolicySnapshotWriter.h"

#include <cmath>
#include <optional>

#include "FirewallCore/Support/Hashing.h"

namespace harrowmet {

namespace {

// Rules that compare equal can still be written differently: notes and paths compare as
// canonically equivalent texts but are written as stored, and a date of -0 equals 0. A rule's text
// is reused only for a rule that is written alike.
bool writtenAlike(const std::optional<Date>& a, const std::optional<Date>& b) {
    return a == b && (!a || std::signbit(a->secondsSince1970) == std::signbit(b->secondsSince1970));
}

bool writtenAlike(const NetworkRule& a, const NetworkRule& b) {
    return a == b && a.note == b.note && writtenAlike(a.expiresAt, b.expiresAt);
}

bool writtenAlike(const FileRule& a, const FileRule& b) {
    return a == b && a.note == b.note && a.path.components() == b.path.components();
}

}  // namespace

std::string PolicySnapshotWriter::write(const PolicySnapshot& snapshot) {
    out_ += "{\"defaultPolicy\":";
    policy(snapshot.defaultPolicy());
    out_ += ",\"entries\":[";
    bool first = true;
    for (const auto* entry : snapshot.sortedEntries()) {
        if (!first) out_ += ',';
        first = false;
        out_ += "{\"app\":";
        tree(encode(entry->first, channel_));
        out_ += ",\"policy\":";
        policy(entry->second);
        out_ += '}';
    }
    out_ += "],\"generatedAt\":";
    tree(json::encodeDate(snapshot.generatedAt(), channel_));
    out_ += ",\"version\":";
    tree(Json(snapshot.version()));
    out_ += '}';
    return std::move(out_);
}

void PolicySnapshotWriter::policy(const EffectivePolicy& policy) {
    out_ += '{';
    if (policy.app()) {
        out_ += "\"app\":";
        tree(encode(*policy.app(), channel_));
        out_ += ',';
    }
    out_ += "\"childProcess\":";
    tree(encode(policy.childProcess(), channel_));
    out_ += ",\"file\":";
    file(policy.file());
    out_ += ",\"network\":";
    network(policy.network());
    out_ += '}';
}

void PolicySnapshotWriter::network(const EffectiveNetworkPolicy& network) {
    out_ += "{\"blacklist\":";
    rules(network.blacklist, networkRules_);
    out_ += ",\"isForcedIsolated\":";
    tree(Json(network.isForcedIsolated));
    out_ += ",\"mode\":";
    tree(encode(network.mode, channel_));
    out_ += ",\"whitelist\":";
    rules(network.whitelist, networkRules_);
    out_ += '}';
}

void PolicySnapshotWriter::file(const EffectiveFilePolicy& file) {
    out_ += "{\"defaultGrant\":";
    tree(encode(file.defaultGrant, channel_));
    out_ += ",\"forcedRestrictions\":";
    tree(json::encodeArray(file.forcedRestrictions, channel_));
    out_ += ",\"matchingOptions\":";
    tree(encode(file.matchingOptions, channel_));
    out_ += ",\"rules\":";
    rules(file.rules, fileRules_);
    out_ += '}';
}

template <class Rule>
void PolicySnapshotWriter::rules(const std::vector<Sourced<Rule>>& list, RuleTexts<Rule>& texts) {
    out_ += '[';
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i > 0) out_ += ',';
        const Sourced<Rule>& rule = list[i];
        auto& candidates = texts[hashValues(rule.value.id, rule.source)];
        const std::string* text = nullptr;
        for (const auto& [earlier, earlierText] : candidates) {
            if (earlier->source == rule.source && writtenAlike(earlier->value, rule.value)) {
                text = &earlierText;
                break;
            }
        }
        if (!text) text = &candidates.emplace_back(&rule, encode(rule, channel_).dump()).second;
        out_ += *text;
    }
    out_ += ']';
}

}  // namespace harrowmet
