#include "FirewallCore/Snapshot/PolicySnapshotWriter.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "FirewallCore/Support/Hashing.h"
#include "FirewallCore/Support/Text.h"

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

// Whether the tree would write the text (it refuses text that is not UTF-8).
bool isWritable(std::string_view text) { return text::isAscii(text) || text::isValidUtf8(text); }

// Appends `text`, known to be UTF-8, with the escapes of appendString but without the quotes.
void appendEscaped(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::size_t plain = 0;  // start of the run not yet copied
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0x20 && byte != '"' && byte != '\\') continue;
        out.append(text.substr(plain, i - plain));
        plain = i + 1;
        switch (byte) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                out += "\\u00";
                out += hex[byte >> 4];
                out += hex[byte & 15];
        }
    }
    out.append(text.substr(plain));
}

// Appends `text` as a JSON string exactly as the tree's dump() writes it (UTF-8 kept, the short escapes,
// other control characters as \u00xx). False, with nothing appended, for text that is not UTF-8: the
// tree's dump refuses it, and the caller leaves it to the tree so that the failure stays the same.
bool appendString(std::string& out, std::string_view text) {
    if (!isWritable(text)) return false;
    out += '"';
    appendEscaped(out, text);
    out += '"';
    return true;
}

// Appends a path as appendString(out, path.string()) does, from its components without joining them
// first. The separators are plain ASCII, so the joined text is UTF-8 exactly when every component is.
bool appendPath(std::string& out, const FilePath& path) {
    const std::vector<std::string>& components = path.components();
    for (const std::string& component : components)
        if (!isWritable(component)) return false;
    out += '"';
    if (components.empty()) out += '/';
    for (const std::string& component : components) {
        out += '/';
        appendEscaped(out, component);
    }
    out += '"';
    return true;
}

void appendBool(std::string& out, bool value) { out += value ? "true" : "false"; }

// The text of a small value that many rules share (a source, a port, a protocol), written once.
template <class T>
const std::string& sharedText(std::vector<std::pair<T, std::string>>& texts, const T& value, JsonChannel channel) {
    for (const auto& [known, text] : texts) {
        if (known == value) return text;
    }
    return texts.emplace_back(value, encode(value, channel).dump()).second;
}

// A host as JsonCodec<HostMatcher> writes it: a domain directly, the rarer forms through their tree.
bool appendHost(std::string& out, const HostMatcher& host, JsonChannel channel) {
    const HostMatcher::Domain* domain = host.as<HostMatcher::Domain>();
    if (!domain) {
        out += encode(host, channel).dump();
        return true;
    }
    out += "{\"domain\":{\"_0\":{\"isWildcardParent\":";
    appendBool(out, domain->name.isWildcardParent);
    out += ",\"name\":";
    if (!appendString(out, domain->name.name)) return false;
    out += "},\"includesSubdomains\":";
    appendBool(out, domain->includesSubdomains);
    out += "}}";
    return true;
}

}  // namespace

// Both rule kinds are written member by member in the tree's sorted key order: {"source", "value"} around
// the rule's own members. Whatever the direct form does not cover goes through the tree.
bool PolicySnapshotWriter::ruleText(const Sourced<NetworkRule>& sourced, std::string& out) {
    const NetworkRule& rule = sourced.value;
    out += "{\"source\":";
    out += sharedText(shared_.sources, sourced.source, channel_);
    out += ",\"value\":{\"direction\":";
    out += sharedText(shared_.directions, rule.direction, channel_);
    if (rule.expiresAt) {
        out += ",\"expiresAt\":";
        out += json::encodeDate(*rule.expiresAt, channel_).dump();
    }
    out += ",\"host\":";
    if (!appendHost(out, rule.host, channel_)) return false;
    out += ",\"id\":\"";
    out += rule.id.string();
    out += "\",\"isEnabled\":";
    appendBool(out, rule.isEnabled);
    if (rule.note) {
        out += ",\"note\":";
        if (!appendString(out, *rule.note)) return false;
    }
    out += ",\"port\":";
    out += sharedText(shared_.ports, rule.port, channel_);
    out += ",\"transport\":";
    out += sharedText(shared_.transports, rule.transport, channel_);
    out += "}}";
    return true;
}

bool PolicySnapshotWriter::ruleText(const Sourced<FileRule>& sourced, std::string& out) {
    const FileRule& rule = sourced.value;
    out += "{\"source\":";
    out += sharedText(shared_.sources, sourced.source, channel_);
    out += ",\"value\":{\"grant\":";
    out += sharedText(shared_.grants, rule.grant, channel_);
    out += ",\"id\":\"";
    out += rule.id.string();
    out += "\",\"includesSubpaths\":";
    appendBool(out, rule.includesSubpaths);
    if (rule.note) {
        out += ",\"note\":";
        if (!appendString(out, *rule.note)) return false;
    }
    out += ",\"path\":";
    if (!appendPath(out, rule.path)) return false;
    out += "}}";
    return true;
}

std::string PolicySnapshotWriter::write(const PolicySnapshot& snapshot) {
    std::string out;
    append(snapshot, out);
    return out;
}

void PolicySnapshotWriter::append(const PolicySnapshot& snapshot, std::string& out) {
    out_ = std::move(out);
    out_ += "{\"defaultPolicy\":";
    const std::size_t start = out_.size();
    const std::size_t rules = reserveRuleTexts(snapshot);
    ruleBytes_ = rulesWritten_ = 0;
    policy(snapshot.defaultPolicy());
    // Room for the whole text at once spares the copies of a text that grows by doubling to megabytes.
    // Every application's policy carries the global rules the default one holds, and most of the text
    // is rules: room for each rule at the size of the default policy's (of a typical rule where it has
    // none), and for each policy's other members at the default policy's.
    const std::size_t policySize = out_.size() - start;
    const std::size_t perRule = rulesWritten_ > 0 ? ruleBytes_ / rulesWritten_ + 1 : 256;
    const std::size_t apps = snapshot.appPolicies().size();
    const std::size_t byRules = (rules - rulesWritten_) * perRule + apps * (policySize - ruleBytes_ + 256);
    out_.reserve(out_.size() + std::max(byRules, apps * (policySize + 512)) + 64);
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
    out = std::move(out_);
    out_.clear();
}

std::size_t PolicySnapshotWriter::reserveRuleTexts(const PolicySnapshot& snapshot) {
    // Growing a table of thousands of rules step by step hashes every rule in it again at each step.
    std::size_t network = 0, file = 0;
    const auto count = [&](const EffectivePolicy& policy) {
        network += policy.network().blacklist.size() + policy.network().whitelist.size();
        file += policy.file().rules.size();
    };
    count(snapshot.defaultPolicy());
    for (const auto& [app, policy] : snapshot.appPolicies()) count(policy);
    networkRules_.reserve(networkRules_.size() + network);
    fileRules_.reserve(fileRules_.size() + file);
    return network + file;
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
        const TextSpan* text = nullptr;
        for (const auto& [earlier, earlierText] : candidates) {
            if (earlier->source == rule.source && writtenAlike(earlier->value, rule.value)) {
                text = &earlierText;
                break;
            }
        }
        ++rulesWritten_;
        if (text) {
            ruleBytes_ += text->size;
            out_.append(out_, text->offset, text->size);  // a string may append a part of itself
            continue;
        }
        // Written in place; a rule the direct form cannot write is written again through its tree.
        const std::size_t offset = out_.size();
        if (!ruleText(rule, out_)) {
            out_.resize(offset);
            out_ += encode(rule, channel_).dump();
        }
        candidates.emplace_back(&rule, TextSpan{offset, out_.size() - offset});
        ruleBytes_ += out_.size() - offset;
    }
    out_ += ']';
}

}  // namespace harrowmet
