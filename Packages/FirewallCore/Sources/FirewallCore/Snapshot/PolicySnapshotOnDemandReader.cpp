#include "FirewallCore/Snapshot/PolicySnapshotOnDemandReader.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <exception>
#include <iterator>
#include <optional>
#include <type_traits>
#include <string>
#include <utility>

#include "FirewallCore/Support/Text.h"
#include "FirewallCore/Support/Uuid.h"

namespace harrowmet {

namespace od = ondemand::od;
using ondemand::Member;

namespace {

/// A codec's decode of a value's tree, for the text caches.
template <class T>
auto codec(JsonChannel channel) {
    return [channel](const Json& tree) { return decode<T>(tree, channel); };
}

/// A member's value decoded by its codec from the value's own small tree.
template <class T>
auto coded(JsonChannel channel) {
    return [channel](od::value& e) { return decode<T>(ondemand::tree(e), channel); };
}

// Scalar members read straight from their values, failing as the tree readers named fail.

/// As json::readEnum: a string naming one of `names`; anything else goes to the tree's reader, which
/// fails as it always did.
template <class E, std::size_t N>
auto enumOf(const std::pair<E, std::string_view> (&names)[N]) {
    return [&names](od::value& value) -> E {
        if (ondemand::typeOf(value) != od::json_type::string) return json::readEnum(ondemand::tree(value), names);
        const std::string_view text = ondemand::stringOf(value);
        for (const auto& [e, name] : names)
            if (name == text) return e;
        return json::readEnum(Json(std::string(text)), names);
    };
}

/// As JsonCodec<FilePath>: a string, normalised as the path's constructor does.
FilePath pathOf(od::value& value) {
    if (ondemand::typeOf(value) != od::json_type::string) return decode<FilePath>(ondemand::tree(value), JsonChannel::xpc);
    return FilePath(ondemand::stringOf(value));
}

/// As json::readUuid.
Uuid uuidOf(od::value& value) {
    const auto uuid = Uuid::parse(ondemand::stringOf(value));
    if (!uuid) throw DecodeError::dataCorrupted("Attempted to decode UUID from invalid UUID string.");
    return *uuid;
}

/// As json::readString.
std::string textOf(od::value& value) { return std::string(ondemand::stringOf(value)); }

/// As json::readBool.
bool boolOf(od::value& value) {
    const od::json_type type = ondemand::typeOf(value);
    if (type != od::json_type::boolean) {
        ondemand::skip(value);
        ondemand::mismatch("a boolean", type);
    }
    return ondemand::check(value.get_bool());
}

/// A domain's own object as JsonCodec<DomainName> reads it on the xpc channel (no normalising).
DomainName xpcDomainName(od::value& value) {
    Member<std::string> name;
    Member<bool> isWildcardParent;
    ondemand::forEachMember(ondemand::expectObject(value), [&](std::string_view key, od::value& v) {
        if (key == "name")
            name.read(key, v, textOf);
        else if (key == "isWildcardParent")
            isWildcardParent.read(key, v, boolOf);
        else
            return false;
        return true;
    });
    std::string text = text::nfc(std::move(name).take("name"));
    const bool wildcard = std::move(isWildcardParent).take("isWildcardParent");
    return DomainName{std::move(text), wildcard};
}

/// The payload of the "domain" case (an object) as JsonCodec<HostMatcher> reads it.
HostMatcher xpcDomainCase(od::object payload) {
    Member<DomainName> name;
    Member<bool> includesSubdomains;
    ondemand::forEachMember(payload, [&](std::string_view key, od::value& v) {
        if (key == "_0")
            name.read(key, v, xpcDomainName);
        else if (key == "includesSubdomains")
            includesSubdomains.read(key, v, boolOf);
        else
            return false;
        return true;
    });
    DomainName domain = std::move(name).take("_0");
    const bool subdomains = std::move(includesSubdomains).take("includesSubdomains");
    return HostMatcher::domain(std::move(domain), subdomains);
}

/// A rule's host as JsonCodec<HostMatcher> reads its tree: an object with exactly one of the case
/// names as a member (others ignored), whose value is an object. The "domain" case, nearly every
/// rule's, is read straight from its values on the xpc channel; every other case, and every case on
/// the other channels, goes to the codec as a tree of the one case member.
HostMatcher hostMatcher(od::value& value, JsonChannel channel) {
    static constexpr std::string_view caseNames[] = {"any", "domain", "address", "range", "keyword", "localNetwork"};
    constexpr std::size_t domainCase = 1;
    bool present[std::size(caseNames)] = {};
    std::optional<Json> trees[std::size(caseNames)];
    // The domain case read in place (when it was an object), or its failure, kept for the end.
    std::optional<HostMatcher> domain;
    std::exception_ptr domainFailure;
    ondemand::forEachMember(ondemand::expectObject(value), [&](std::string_view key, od::value& v) {
        const auto found = std::find(std::begin(caseNames), std::end(caseNames), key);
        if (found == std::end(caseNames)) return false;
        const std::size_t index = static_cast<std::size_t>(found - std::begin(caseNames));
        present[index] = true;
        trees[index].reset();
        if (index == domainCase) {
            domain.reset();
            domainFailure = nullptr;
            if (channel == JsonChannel::xpc && ondemand::typeOf(v) == od::json_type::object) {
                od::object payload = ondemand::check(v.get_object());
                try {
                    domain.emplace(json::withPath("domain", [&] { return xpcDomainCase(payload); }));
                } catch (const ondemand::SyntaxError&) {
                    throw;
                } catch (...) {
                    domainFailure = std::current_exception();
                }
                return true;
            }
        }
        trees[index] = ondemand::tree(v);
        return true;
    });
    std::size_t chosen = std::size(caseNames);
    int count = 0;
    for (std::size_t i = 0; i < std::size(caseNames); ++i) {
        if (!present[i]) continue;
        ++count;
        chosen = i;
    }
    if (count == 1 && chosen == domainCase && !trees[chosen]) {
        if (domainFailure) std::rethrow_exception(domainFailure);
        return std::move(*domain);
    }
    // The codec sees the same case members (no others count) and fails as it would; a domain case
    // read in place stands as an empty object, which only the count of cases can look at here.
    Json object = Json::object();
    for (std::size_t i = 0; i < std::size(caseNames); ++i)
        if (present[i]) object[std::string(caseNames[i])] = trees[i] ? std::move(*trees[i]) : Json::object();
    return decode<HostMatcher>(object, channel);
}

// The rules, read member by member as their codecs read their trees: required members missing or
// null fail as the codec's field lookups do, optional ones read as absent, and failures are told in
// the codec's order once every member has been read.

NetworkRule networkRule(od::value& value, JsonChannel channel, PolicySnapshotOnDemandReader::RuleMemberCaches& caches) {
    Member<Uuid> id;
    Member<HostMatcher> host;
    Member<PortMatcher> port;
    Member<NetworkProtocol> transport;
    Member<NetworkDirection> direction;
    Member<std::string> note;
    Member<bool> isEnabled;
    Member<Date> expiresAt;
    ondemand::forEachMember(ondemand::expectObject(value), [&](std::string_view name, od::value& v) {
        if (name == "id")
            id.read(name, v, uuidOf);
        else if (name == "host")
            host.read(name, v, [channel](od::value& e) { return hostMatcher(e, channel); });
        else if (name == "port")
            port.read(name, v, [&](od::value& e) { return caches.ports.get(e, codec<PortMatcher>(channel)); });
        else if (name == "transport")
            transport.read(name, v, enumOf(networkProtocolNames));
        else if (name == "direction")
            direction.read(name, v, enumOf(networkDirectionNames));
        else if (name == "note")
            note.read(name, v, textOf);
        else if (name == "isEnabled")
            isEnabled.read(name, v, boolOf);
        else if (name == "expiresAt")
            expiresAt.read(name, v, [channel](od::value& e) { return json::readDate(ondemand::tree(e), channel); });
        else
            return false;
        return true;
    });
    const Uuid ruleID = std::move(id).take("id");
    HostMatcher matcher = std::move(host).take("host");
    const PortMatcher ports = std::move(port).take("port");
    const NetworkProtocol protocol = std::move(transport).take("transport");
    const NetworkDirection way = std::move(direction).take("direction");
    std::optional<std::string> text = std::move(note).takeOptional();
    const bool enabled = std::move(isEnabled).takeOptional().value_or(true);
    const std::optional<Date> expires = std::move(expiresAt).takeOptional();
    return NetworkRule(ruleID, std::move(matcher), ports, protocol, way, std::move(text), enabled, expires);
}

FileRule fileRule(od::value& value, JsonChannel channel, PolicySnapshotOnDemandReader::RuleMemberCaches& caches) {
    Member<Uuid> id;
    Member<FilePath> path;
    Member<bool> includesSubpaths;
    Member<FileAccessGrant> grant;
    Member<std::string> note;
    ondemand::forEachMember(ondemand::expectObject(value), [&](std::string_view name, od::value& v) {
        if (name == "id")
            id.read(name, v, uuidOf);
        else if (name == "path")
            path.read(name, v, pathOf);
        else if (name == "includesSubpaths")
            includesSubpaths.read(name, v, boolOf);
        else if (name == "grant")
            grant.read(name, v, [&](od::value& e) { return caches.grants.get(e, codec<FileAccessGrant>(channel)); });
        else if (name == "note")
            note.read(name, v, textOf);
        else
            return false;
        return true;
    });
    const Uuid ruleID = std::move(id).take("id");
    FilePath rulePath = std::move(path).take("path");
    const bool subpaths = std::move(includesSubpaths).take("includesSubpaths");
    const FileAccessGrant access = std::move(grant).take("grant");
    return FileRule(ruleID, std::move(rulePath), subpaths, access, std::move(note).takeOptional());
}

NetworkRule ruleValue(od::value& value, JsonChannel channel, PolicySnapshotOnDemandReader::RuleMemberCaches& caches,
                      const NetworkRule*) {
    return networkRule(value, channel, caches);
}
FileRule ruleValue(od::value& value, JsonChannel channel, PolicySnapshotOnDemandReader::RuleMemberCaches& caches,
                   const FileRule*) {
    return fileRule(value, channel, caches);
}

/// {"value": rule, "source": origin}, as the codec of Sourced reads it.
template <class Rule>
Sourced<Rule> sourcedRule(od::value& value, JsonChannel channel, PolicySnapshotOnDemandReader::RuleMemberCaches& caches) {
    Member<Rule> rule;
    Member<PolicySource> source;
    ondemand::forEachMember(ondemand::expectObject(value), [&](std::string_view name, od::value& v) {
        if (name == "value")
            rule.read(name, v, [&](od::value& e) { return ruleValue(e, channel, caches, static_cast<const Rule*>(nullptr)); });
        else if (name == "source")
            source.read(name, v, enumOf(policySourceNames));
        else
            return false;
        return true;
    });
    Rule decoded = std::move(rule).take("value");
    const PolicySource origin = std::move(source).take("source");
    return Sourced<Rule>(std::move(decoded), origin);
}

// Rule texts in the form PolicySnapshotWriter writes them, read by hand: every key in its place,
// no whitespace, no escapes, a domain host. Such a text is JSON beyond doubt (the document was
// checked as UTF-8, and the ports and grants are read in full by their caches), and it decodes to
// what the general reader makes of it. Any other text, and any text whose values would fail, gives
// nothing and goes the general way, which fails as it always did.

/// A cursor over one rule's text; every step either matches and moves on or fails and stays.
class CanonicalText {
public:
    explicit CanonicalText(std::string_view text) : at_(text.data()), end_(text.data() + text.size()) {}

    bool atEnd() const { return at_ == end_; }

    bool literal(std::string_view expected) {
        if (static_cast<std::size_t>(end_ - at_) < expected.size()) return false;
        if (std::memcmp(at_, expected.data(), expected.size()) != 0) return false;
        at_ += expected.size();
        return true;
    }

    /// A string without escapes or control characters; its bytes are the decoded text.
    bool string(std::string_view& out) {
        if (at_ == end_ || *at_ != '"') return false;
        const char* p = at_ + 1;
        // Eight bytes at a time while none of them is a quote, a backslash or a control character
        // ((w - 0x01…) & ~w has a high bit set exactly when some byte of w is zero; with 0x20…, below 0x20).
        constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
        while (end_ - p >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p, sizeof word);
            const std::uint64_t quote = word ^ (ones * '"');
            const std::uint64_t backslash = word ^ (ones * '\\');
            const std::uint64_t found =
                ((quote - ones) & ~quote) | ((backslash - ones) & ~backslash) | ((word - ones * 0x20) & ~word);
            if (found & highs) break;
            p += 8;
        }
        for (; p != end_; ++p) {
            const auto byte = static_cast<unsigned char>(*p);
            if (byte == '"') break;
            if (byte == '\\' || byte < 0x20) return false;
        }
        if (p == end_) return false;
        out = std::string_view(at_ + 1, static_cast<std::size_t>(p - at_ - 1));
        at_ = p + 1;
        return true;
    }

    bool boolean(bool& out) {
        if (literal("true")) {
            out = true;
            return true;
        }
        if (literal("false")) {
            out = false;
            return true;
        }
        return false;
    }

    template <class E, std::size_t N>
    bool enumeration(const std::pair<E, std::string_view> (&names)[N], E& out) {
        const char* const start = at_;
        std::string_view text;
        if (!string(text)) return false;
        for (const auto& [e, name] : names) {
            if (name == text) {
                out = e;
                return true;
            }
        }
        at_ = start;
        return false;
    }

    /// The text of an object whose strings have no escapes, found by its brackets alone: the cache
    /// that decodes it reads it in full.
    bool objectText(std::string_view& out) {
        if (at_ == end_ || *at_ != '{') return false;
        std::size_t depth = 0;
        bool inString = false;
        for (const char* p = at_; p != end_; ++p) {
            const char c = *p;
            if (inString) {
                if (c == '\\') return false;
                if (c == '"') inString = false;
                continue;
            }
            if (c == '"') {
                inString = true;
            } else if (c == '{' || c == '[') {
                ++depth;
            } else if (c == '}' || c == ']') {
                if (--depth == 0) {
                    out = std::string_view(at_, static_cast<std::size_t>(p + 1 - at_));
                    at_ = p + 1;
                    return true;
                }
            }
        }
        return false;
    }

    /// A number as the writer gives a date: digits, and a fraction perhaps; no sign, no exponent.
    bool seconds(double& out) {
        const char* p = at_;
        const char* const digits = p;
        while (p != end_ && *p >= '0' && *p <= '9') ++p;
        const std::size_t whole = static_cast<std::size_t>(p - digits);
        if (whole == 0 || (whole > 1 && *digits == '0')) return false;
        if (p != end_ && *p == '.') {
            const char* const fraction = ++p;
            while (p != end_ && *p >= '0' && *p <= '9') ++p;
            if (p == fraction) return false;
        }
        if (p != end_ && (*p == 'e' || *p == 'E')) return false;
        // Short enough to be exact as the parser reads it (and finite); longer ones go the general way.
        if (p - at_ > 24) return false;
        const auto [last, error] = std::from_chars(at_, p, out);
        if (error != std::errc() || last != p) return false;
        at_ = p;
        return true;
    }

    /// A rule's identifier: a string that parses as one.
    bool identifier(std::optional<Uuid>& out) {
        std::string_view text;
        if (!string(text)) return false;
        out = Uuid::parse(text);
        return out.has_value();
    }

    /// A note, when the text has one here (`key` is the member's opening, comma included).
    bool optionalNote(std::string_view key, std::optional<std::string>& out) {
        if (!literal(key)) return true;
        std::string_view text;
        if (!string(text)) return false;
        out.emplace(text);
        return true;
    }

private:
    const char* at_;
    const char* end_;
};

/// A member read in full by its cache; nothing when its text fails there (the general way says why).
template <class Cache, class Codec>
auto decodedOrNothing(Cache& cache, std::string_view text, Codec codec)
    -> std::optional<std::remove_cvref_t<decltype(cache.getText(text, codec))>> {
    try {
        return cache.getText(text, codec);
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<Sourced<NetworkRule>> canonicalRule(std::string_view text, JsonChannel channel,
                                                   PolicySnapshotOnDemandReader::RuleMemberCaches& caches,
                                                   const NetworkRule*) {
    if (channel != JsonChannel::xpc) return std::nullopt;
    CanonicalText in(text);
    PolicySource source{};
    NetworkDirection direction{};
    NetworkProtocol transport{};
    bool wildcard = false, subdomains = false, enabled = true;
    double seconds = 0;
    std::optional<Date> expiresAt;
    std::string_view name, portText;
    std::optional<Uuid> ruleID;
    std::optional<std::string> note;
    if (!in.literal("{\"source\":") || !in.enumeration(policySourceNames, source)) return std::nullopt;
    if (!in.literal(",\"value\":{\"direction\":") || !in.enumeration(networkDirectionNames, direction))
        return std::nullopt;
    if (in.literal(",\"expiresAt\":")) {
        if (!in.seconds(seconds)) return std::nullopt;
        expiresAt = Date::fromSecondsSinceReferenceDate(seconds);
    }
    if (!in.literal(",\"host\":{\"domain\":{\"_0\":{\"isWildcardParent\":") || !in.boolean(wildcard))
        return std::nullopt;
    if (!in.literal(",\"name\":") || !in.string(name)) return std::nullopt;
    if (!in.literal("},\"includesSubdomains\":") || !in.boolean(subdomains)) return std::nullopt;
    if (!in.literal("}},\"id\":") || !in.identifier(ruleID)) return std::nullopt;
    if (!in.literal(",\"isEnabled\":") || !in.boolean(enabled)) return std::nullopt;
    if (!in.optionalNote(",\"note\":", note)) return std::nullopt;
    if (!in.literal(",\"port\":") || !in.objectText(portText)) return std::nullopt;
    if (!in.literal(",\"transport\":") || !in.enumeration(networkProtocolNames, transport)) return std::nullopt;
    if (!in.literal("}}") || !in.atEnd()) return std::nullopt;
    const std::optional<PortMatcher> port = decodedOrNothing(caches.ports, portText, codec<PortMatcher>(channel));
    if (!port) return std::nullopt;
    HostMatcher host = HostMatcher::domain(DomainName{text::nfc(name), wildcard}, subdomains);
    return Sourced<NetworkRule>(
        NetworkRule(*ruleID, std::move(host), *port, transport, direction, std::move(note), enabled, expiresAt), source);
}

std::optional<Sourced<FileRule>> canonicalRule(std::string_view text, JsonChannel channel,
                                                PolicySnapshotOnDemandReader::RuleMemberCaches& caches,
                                                const FileRule*) {
    if (channel != JsonChannel::xpc) return std::nullopt;
    CanonicalText in(text);
    PolicySource source{};
    bool subpaths = false;
    std::string_view grantText, path;
    std::optional<Uuid> ruleID;
    std::optional<std::string> note;
    if (!in.literal("{\"source\":") || !in.enumeration(policySourceNames, source)) return std::nullopt;
    if (!in.literal(",\"value\":{\"grant\":") || !in.objectText(grantText)) return std::nullopt;
    if (!in.literal(",\"id\":") || !in.identifier(ruleID)) return std::nullopt;
    if (!in.literal(",\"includesSubpaths\":") || !in.boolean(subpaths)) return std::nullopt;
    if (!in.optionalNote(",\"note\":", note)) return std::nullopt;
    if (!in.literal(",\"path\":") || !in.string(path)) return std::nullopt;
    if (!in.literal("}}") || !in.atEnd()) return std::nullopt;
    const std::optional<FileAccessGrant> grant =
        decodedOrNothing(caches.grants, grantText, codec<FileAccessGrant>(channel));
    if (!grant) return std::nullopt;
    return Sourced<FileRule>(FileRule(*ruleID, FilePath(path), subpaths, *grant, std::move(note)), source);
}

}  // namespace

PolicySnapshotOnDemandReader::PolicySnapshotOnDemandReader(JsonChannel channel, KeepingTexts)
    : channel_(channel),
      identities_(true),
      networkRules_(true),
      fileRules_(true),
      modes_(true),
      grants_(true),
      childProcesses_(true),
      restrictions_(true),
      matchingOptions_(true) {}

template <class F>
void PolicySnapshotOnDemandReader::forEachCache(F&& f) {
    f(identities_);
    f(networkRules_);
    f(fileRules_);
    f(modes_);
    f(grants_);
    f(childProcesses_);
    f(restrictions_);
    f(matchingOptions_);
}

PolicySnapshot PolicySnapshotOnDemandReader::read(od::value value) {
    forEachCache([](auto& cache) { cache.beginDocument(); });
    // The ports and grants inside rules are few: read afresh for each document.
    ruleMembers_ = {};
    PolicySnapshot snapshot = readSnapshot(value);
    forEachCache([](auto& cache) { cache.endDocument(); });
    return snapshot;
}

PolicySnapshot PolicySnapshotOnDemandReader::readSnapshot(od::value& value) {
    Member<std::vector<PolicySnapshot::Entry>> entryList;
    Member<std::uint64_t> version;
    Member<Date> generatedAt;
    Member<EffectivePolicy> defaultPolicy;
    ondemand::forEachMember(ondemand::expectObject(value), [&](std::string_view name, od::value& v) {
        if (name == "entries")
            entryList.read(name, v, [this](od::value& e) { return entries(e); });
        else if (name == "version")
            version.read(name, v, [](od::value& e) { return json::readInteger<std::uint64_t>(ondemand::tree(e)); });
        else if (name == "generatedAt")
            generatedAt.read(name, v, [this](od::value& e) { return json::readDate(ondemand::tree(e), channel_); });
        else if (name == "defaultPolicy")
            defaultPolicy.read(name, v, [this](od::value& e) { return policy(e); });
        else
            return false;
        return true;
    });
    // In the codec's order, so that the first failure is the one it reports.
    std::vector<PolicySnapshot::Entry> list = std::move(entryList).take("entries");
    PolicySnapshot::AppPolicies appPolicies;
    appPolicies.reserve(list.size());
    // emplace keeps the first entry of an application, as the codec does.
    for (auto& e : list) appPolicies.emplace(std::move(e.app), std::move(e.policy));
    const std::uint64_t v = std::move(version).take("version");
    const Date date = std::move(generatedAt).take("generatedAt");
    EffectivePolicy defaults = std::move(defaultPolicy).take("defaultPolicy");
    return PolicySnapshot(v, date, std::move(defaults), std::move(appPolicies));
}

std::vector<PolicySnapshot::Entry> PolicySnapshotOnDemandReader::entries(od::value& value) {
    return ondemand::arrayOf<PolicySnapshot::Entry>(value, [this](od::value& e) { return entry(e); });
}

PolicySnapshot::Entry PolicySnapshotOnDemandReader::entry(od::value& value) {
    Member<AppIdentity> app;
    Member<EffectivePolicy> effective;
    ondemand::forEachMember(ondemand::expectObject(value), [&](std::string_view name, od::value& v) {
        if (name == "app")
            app.read(name, v, [this](od::value& e) { return identities_.get(e, codec<AppIdentity>(channel_)); });
        else if (name == "policy")
            effective.read(name, v, [this](od::value& e) { return policy(e); });
        else
            return false;
        return true;
    });
    AppIdentity identity = std::move(app).take("app");
    return PolicySnapshot::Entry{std::move(identity), std::move(effective).take("policy")};
}

EffectivePolicy PolicySnapshotOnDemandReader::policy(od::value& value) {
    Member<AppIdentity> app;
    Member<EffectiveNetworkPolicy> networkPolicy;
    Member<EffectiveFilePolicy> filePolicy;
    Member<Sourced<ChildProcessPolicy>> childProcess;
    ondemand::forEachMember(ondemand::expectObject(value), [&](std::string_view name, od::value& v) {
        if (name == "app")
            app.read(name, v, [this](od::value& e) { return identities_.get(e, codec<AppIdentity>(channel_)); });
        else if (name == "network")
            networkPolicy.read(name, v, [this](od::value& e) { return network(e); });
        else if (name == "file")
            filePolicy.read(name, v, [this](od::value& e) { return file(e); });
        else if (name == "childProcess")
            childProcess.read(name, v, [this](od::value& e) {
                return childProcesses_.get(e, codec<Sourced<ChildProcessPolicy>>(channel_));
            });
        else
            return false;
        return true;
    });
    std::optional<AppIdentity> identity = std::move(app).takeOptional();
    EffectiveNetworkPolicy n = std::move(networkPolicy).take("network");
    EffectiveFilePolicy f = std::move(filePolicy).take("file");
    return EffectivePolicy(std::move(identity), std::move(n), std::move(f), std::move(childProcess).take("childProcess"));
}

EffectiveNetworkPolicy PolicySnapshotOnDemandReader::network(od::value& value) {
    Member<Sourced<NetworkMode>> mode;
    Member<bool> isForcedIsolated;
    Member<std::vector<Sourced<NetworkRule>>> whitelist;
    Member<std::vector<Sourced<NetworkRule>>> blacklist;
    ondemand::forEachMember(ondemand::expectObject(value), [&](std::string_view name, od::value& v) {
        if (name == "mode")
            mode.read(name, v, [this](od::value& e) { return modes_.get(e, codec<Sourced<NetworkMode>>(channel_)); });
        else if (name == "isForcedIsolated")
            isForcedIsolated.read(name, v, boolOf);
        else if (name == "whitelist")
            whitelist.read(name, v, [this](od::value& e) { return rules(e, networkRules_, whitelistSize_); });
        else if (name == "blacklist")
            blacklist.read(name, v, [this](od::value& e) { return rules(e, networkRules_, blacklistSize_); });
        else
            return false;
        return true;
    });
    Sourced<NetworkMode> m = std::move(mode).take("mode");
    const bool isolated = std::move(isForcedIsolated).take("isForcedIsolated");
    auto white = std::move(whitelist).take("whitelist");
    auto black = std::move(blacklist).take("blacklist");
    return EffectiveNetworkPolicy(m, isolated, std::move(white), std::move(black));
}

EffectiveFilePolicy PolicySnapshotOnDemandReader::file(od::value& value) {
    Member<Sourced<FileAccessGrant>> defaultGrant;
    Member<std::vector<Sourced<FileRule>>> ruleList;
    Member<std::vector<ForcedFileRestriction>> forcedRestrictions;
    Member<FilePathMatchingOptions> options;
    ondemand::forEachMember(ondemand::expectObject(value), [&](std::string_view name, od::value& v) {
        if (name == "defaultGrant")
            defaultGrant.read(name, v,
                              [this](od::value& e) { return grants_.get(e, codec<Sourced<FileAccessGrant>>(channel_)); });
        else if (name == "rules")
            ruleList.read(name, v, [this](od::value& e) { return rules(e, fileRules_, fileRulesSize_); });
        else if (name == "forcedRestrictions")
            forcedRestrictions.read(name, v, [this](od::value& e) {
                return restrictions_.get(e, [this](const Json& tree) {
                    return json::codedArray<ForcedFileRestriction>(tree, channel_);
                });
            });
        else if (name == "matchingOptions")
            options.read(name, v,
                         [this](od::value& e) { return matchingOptions_.get(e, codec<FilePathMatchingOptions>(channel_)); });
        else
            return false;
        return true;
    });
    Sourced<FileAccessGrant> grant = std::move(defaultGrant).take("defaultGrant");
    auto list = std::move(ruleList).take("rules");
    auto restrictions = std::move(forcedRestrictions).take("forcedRestrictions");
    const FilePathMatchingOptions matching = std::move(options).take("matchingOptions");
    return EffectiveFilePolicy(grant, std::move(list), std::move(restrictions), matching);
}

template <class Rule>
std::vector<Sourced<Rule>> PolicySnapshotOnDemandReader::rules(od::value& value, ondemand::TextCache<Sourced<Rule>>& cache,
                                                               std::size_t& lastSize) {
    // Every application's list holds the same global rules: the last list of the kind is a good
    // guess at this one's length, which saves growing it element by element.
    typename ondemand::TextCache<Sourced<Rule>>::Run run;
    auto list = ondemand::arrayOf<Sourced<Rule>>(
        value,
        [this, &cache, &run](od::value& e) -> const Sourced<Rule>& {
            const JsonChannel channel = channel_;
            return cache.getByReading(
                run, e,
                [this, channel](std::string_view text) {
                    return canonicalRule(text, channel, ruleMembers_, static_cast<const Rule*>(nullptr));
                },
                [this, channel](od::value& root) { return sourcedRule<Rule>(root, channel, ruleMembers_); },
                codec<Sourced<Rule>>(channel));
        },
        lastSize);
    lastSize = list.size();
    return list;
}

PolicySnapshot PolicySnapshotOnDemandReader::decodeText(std::string_view text, JsonChannel channel) {
    return ondemand::readDocument(text, [channel](od::value* root, od::json_type type) {
        if (!root) ondemand::mismatch("a dictionary", type);
        PolicySnapshotOnDemandReader reader(channel);
        return reader.read(*root);
    });
}

}  // namespace harrowmet
