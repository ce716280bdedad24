/*
 * Turns the controller's JSON frames into snapshots and works out which connections a snapshot
 * adds. A frame takes one of two routes: decodeByTree() parses it whole and hands it to
 * decode(const Json&), while the On-Demand readers fill the same structs straight from the text.
 * Both pass texts through ControllerText::cleaned() and ports through FlexiblePort, so a field
 * added to one route has to be added to the other. ProxyConnectionsReader keeps buffers and a
 * count between frames; ProxyConnectionDiff keeps the ids seen, so its answer depends on the order
 * of the snapshots it is given.
 */
#include "Application/Services/ProxyBridge/ProxyBridgeModels.h"

#include <algorithm>
#include <charconv>

#include "FirewallCore/Support/OnDemandJson.h"
#include "HarrowmetSupport/Logging/Utf8Scan.h"

namespace harrowmet {

// These keys are the stored form and have to match decode() letter for letter: since decode()
// requires all four, renaming one makes settings stored earlier unreadable. The channel is
// ignored, so the form is the same for each.
Json JsonCodec<ProxyBridgeSettings>::encode(const ProxyBridgeSettings& v, JsonChannel) {
    Json out = Json::object();
    out["isEnabled"] = v.isEnabled;
    out["isEnforcing"] = v.isEnforcing;
    out["endpoint"] = v.endpoint;
    out["providerFilePath"] = v.providerFilePath;
    return out;
}

ProxyBridgeSettings JsonCodec<ProxyBridgeSettings>::decode(const Json& j, JsonChannel) {
    json::expectObject(j);
    ProxyBridgeSettings s;
    s.isEnabled = json::boolField(j, "isEnabled");
    s.isEnforcing = json::boolField(j, "isEnforcing");
    s.endpoint = json::stringField(j, "endpoint");
    s.providerFilePath = json::stringField(j, "providerFilePath");
    return s;
}

std::optional<std::uint16_t> FlexiblePort::parseText(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // The sign is already off, so ten digits are the most taken; their value stays below 10^10 and
    // cannot overflow the 64-bit sum. Leading zeros count: 80 written with ten digits is read,
    // with eleven it is refused.
    if (text.empty() || text.size() > 10) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // The digits are summed without their sign, so a negative number can only be told here: "-0"
    // passes, "-1" does not.
    if (negative && value != 0) return std::nullopt;
    if (value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// A value out of range or of another JSON type gives an empty port instead of an exception, so one
// odd port does not cost the whole frame. The unsigned test comes first because
// is_number_integer() is true for unsigned numbers too; the second branch is left with the signed
// ones.
FlexiblePort FlexiblePort::fromJson(const Json& json) {
    if (json.is_number_unsigned()) {
        const auto v = json.get<std::uint64_t>();
        if (v <= 65535) return {static_cast<std::uint16_t>(v)};
        return {};
    }
    if (json.is_number_integer()) {
        const auto v = json.get<std::int64_t>();
        if (v >= 0 && v <= 65535) return {static_cast<std::uint16_t>(v)};
        return {};
    }
    if (json.is_number_float()) {
        const double v = json.get<double>();
        // The range is tested before the cast, as converting a double outside the target's range
        // is undefined. 443.0 gives 443; 443.5 is cut to 443 by the cast, no longer compares equal
        // and gives an empty port.
        if (v >= 0 && v <= 65535 && v == static_cast<double>(static_cast<std::uint32_t>(v)))
            return {static_cast<std::uint16_t>(v)};
        return {};
    }
    if (json.is_string()) return {parseText(json.get_ref<const std::string&>())};
    return {};
}

namespace ControllerText {

std::string cleaned(std::string_view text, std::size_t limit) {
    // Most controller texts are plain printable ASCII: kept as they are.
    if (text.size() <= limit &&
        std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F; }))
        return std::string(text);
    // Plain ASCII gets here too when it is over the limit, and is then cut at exactly `limit`
    // bytes.
    std::string out;
    out.reserve(std::min(text.size(), limit));
    std::size_t at = 0;
    while (at < text.size()) {
        // The loop relies on a step of at least one byte for invalid input as well, or `at` would
        // stand still.
        const logging_detail::Utf8Step step = logging_detail::utf8StepAt(text, at);
        const char32_t scalar = step.valid ? step.scalar : U'\uFFFD';
        at += step.length;
        // Dropped without a substitute, tab and newline included: "a\nb" becomes "ab".
        if (scalar < 0x20 || scalar == 0x7F || (scalar >= 0x80 && scalar < 0xA0) || scalar == 0x2028 ||
            scalar == 0x2029)
            continue;
        // `at` is already past the character, so a valid one is copied from `at - step.length`. An
        // invalid step is written as U+FFFD, three bytes in UTF-8 even where a single stray byte
        // stood, so the output can outgrow the input and has to be measured piece by piece.
        std::string piece;
        if (step.valid)
            piece.assign(text.substr(at - step.length, step.length));
        else
            logging_detail::appendUtf8(piece, scalar);
        // Stops at the first piece that does not fit instead of trying shorter ones after it, so
        // no gap arises. With 1023 of 1024 bytes used, a two-byte character ends the text at 1023,
        // even if an ASCII letter follows.
        if (out.size() + piece.size() > limit) break;
        out += piece;
    }
    return out;
}

}  // namespace ControllerText

namespace {

// A text that is empty, or becomes empty once cleaned, is still returned as a present value;
// nullopt only means that optionalValue() found nothing. Callers that need some text have to test
// for both.
std::optional<std::string> optionalText(const Json& object, std::string_view key,
                                        std::size_t limit = ControllerText::maximumBytes) {
    const Json* v = json::optionalValue(object, key);
    if (!v) return std::nullopt;
    return json::withPath(key, [&] { return ControllerText::cleaned(json::readStringView(*v), limit); });
}

ProxyConnection::Metadata decodeMetadata(const Json& j) {
    json::expectObject(j);
    ProxyConnection::Metadata m;
    m.network = optionalText(j, "network");
    m.type = optionalText(j, "type");
    m.host = optionalText(j, "host");
    m.sniffHost = optionalText(j, "sniffHost");
    m.destinationIP = optionalText(j, "destinationIP");
    if (const Json* port = json::optionalValue(j, "destinationPort")) m.destinationPort = FlexiblePort::fromJson(*port);
    m.processPath = optionalText(j, "processPath", ControllerText::maximumPathBytes);
    m.process = optionalText(j, "process");
    return m;
}

// The order of these lookups decides which fault is reported when several fields are bad: with a
// faulty `id` and a faulty `rule`, it is `id`. readConnection() takes its members in this same
// order and has to change along with it.
ProxyConnection decodeConnection(const Json& j) {
    json::expectObject(j);
    ProxyConnection c;
    // ProxyConnectionDiff compares ids in this cleaned and capped form, not as the controller sent
    // them.
    c.id = json::field(j, "id", [](const Json& v) { return ControllerText::cleaned(json::readStringView(v)); });
    c.metadata = json::field(j, "metadata", decodeMetadata);
    c.chains = json::optionalField(j, "chains", [](const Json& v) {
        return json::arrayOf(v, [](const Json& e) { return ControllerText::cleaned(json::readStringView(e)); });
    });
    c.rule = optionalText(j, "rule");
    c.rulePayload = optionalText(j, "rulePayload");
    return c;
}

}  // namespace

ProxyConnectionsSnapshot ProxyConnectionsSnapshot::decode(const Json& j) {
    json::expectObject(j);
    ProxyConnectionsSnapshot s;
    s.connections = json::optionalField(j, "connections", [](const Json& v) { return json::arrayOf(v, decodeConnection); });
    return s;
}

ProxyConnectionsSnapshot ProxyConnectionsSnapshot::decodeByTree(std::string_view frame) {
    Json parsed;
    try {
        parsed = Json::parse(frame);
    } catch (const std::exception& e) {
        throw DecodeError::dataCorrupted(e.what());
    }
    // The DecodeError handler stands first so that such an error passes with its kind and coding
    // path intact; other exceptions become dataCorrupted.
    try {
        return decode(parsed);
    } catch (const DecodeError&) {
        throw;
    } catch (const std::exception& e) {
        throw DecodeError::dataCorrupted(e.what());
    }
}

// ---- the frame read with On-Demand ---------------------------------------------------------------
//
// Each object's members are read in the order of the text, their results (or failures) kept, and
// taken in the order decodeConnection() looks them up, so that the first failure reported is the
// one the tree reader reports. Every value is read or walked: a skipped value is still checked.

namespace {

namespace od = ondemand::od;

std::string cleanedText(od::value& value) { return ControllerText::cleaned(ondemand::stringOf(value)); }
std::string cleanedPath(od::value& value) {
    return ControllerText::cleaned(ondemand::stringOf(value), ControllerText::maximumPathBytes);
}

FlexiblePort readPort(od::value& value) {
    // A string goes straight to parseText(), as it does in fromJson(), without a tree being built
    // for it.
    if (ondemand::typeOf(value) == od::json_type::string) return {FlexiblePort::parseText(ondemand::stringOf(value))};
    // Numbers (as the tree keeps them: unsigned, signed or double), and whatever else, never fail.
    return FlexiblePort::fromJson(ondemand::tree(value));
}

ProxyConnection::Metadata readMetadata(od::value& value) {
    using Text = ondemand::Member<std::string>;
    Text network, type, host, sniffHost, destinationIP, processPath, process;
    ondemand::Member<FlexiblePort> destinationPort;
    ondemand::forEachMember(ondemand::expectObject(value), [&](std::string_view name, od::value& v) {
        // Stays null for names that are not texts of this struct, `destinationPort` among them,
        // which is tried next.
        Text* text = name == "network"         ? &network
                     : name == "type"          ? &type
                     : name == "host"          ? &host
                     : name == "sniffHost"     ? &sniffHost
                     : name == "destinationIP" ? &destinationIP
                     : name == "processPath"   ? &processPath
                     : name == "process"       ? &process
                                               : nullptr;
        if (text) {
            text->read(name, v, text == &processPath ? cleanedPath : cleanedText);
            return true;
        }
        if (name == "destinationPort") {
            destinationPort.read(name, v, readPort);
            return true;
        }
        // False leaves the value to forEachMember() to walk past; true says that it has been read
        // here.
        return false;
    });
    ProxyConnection::Metadata m;
    // Same order as in decodeMetadata(). With `network` and `type` both faulty, `network` is
    // reported even if `type` stands first in the text.
    m.network = std::move(network).takeOptional();
    m.type = std::move(type).takeOptional();
    m.host = std::move(host).takeOptional();
    m.sniffHost = std::move(sniffHost).takeOptional();
    m.destinationIP = std::move(destinationIP).takeOptional();
    m.destinationPort = std::move(destinationPort).takeOptional();
    m.processPath = std::move(processPath).takeOptional();
    m.process = std::move(process).takeOptional();
    return m;
}

std::vector<std::string> readChains(od::value& value) { return ondemand::arrayOf<std::string>(value, cleanedText); }

ProxyConnection readConnection(od::value& value) {
    ondemand::Member<std::string> id, rule, rulePayload;
    ondemand::Member<ProxyConnection::Metadata> metadata;
    ondemand::Member<std::vector<std::string>> chains;
    ondemand::forEachMember(ondemand::expectObject(value), [&](std::string_view name, od::value& v) {
        if (name == "id")
            id.read(name, v, cleanedText);
        else if (name == "metadata")
            metadata.read(name, v, readMetadata);
        else if (name == "chains")
            chains.read(name, v, readChains);
        else if (name == "rule")
            rule.read(name, v, cleanedText);
        else if (name == "rulePayload")
            rulePayload.read(name, v, cleanedText);
        else
            return false;
        return true;
    });
    ProxyConnection c;
    // The two required members. take() is given the name because a member absent from the text
    // never reached read(), which is where a name is otherwise passed.
    c.id = std::move(id).take("id");
    c.metadata = std::move(metadata).take("metadata");
    c.chains = std::move(chains).takeOptional();
    c.rule = std::move(rule).takeOptional();
    c.rulePayload = std::move(rulePayload).takeOptional();
    return c;
}

/// The frame's root; `expected`: the number of connections likely.
ProxyConnectionsSnapshot readSnapshot(od::value* root, od::json_type type, std::size_t expected) {
    // A scalar root has been read by now; an array is read through before it is refused.
    if (!root) ondemand::mismatch("a dictionary", type);
    ondemand::Member<std::vector<ProxyConnection>> connections;
    ondemand::forEachMember(ondemand::expectObject(*root), [&](std::string_view name, od::value& v) {
        if (name != "connections") return false;
        connections.read(name, v, [expected](od::value& list) {
            return ondemand::arrayOf<ProxyConnection>(list, readConnection, expected);
        });
        return true;
    });
    ProxyConnectionsSnapshot s;
    s.connections = std::move(connections).takeOptional();
    return s;
}

}  // namespace

ProxyConnectionsSnapshot ProxyConnectionsSnapshot::decode(std::string_view frame) {
    // No earlier frame to estimate from, hence an expected count of 0.
    return ondemand::readDocument(frame, [](od::value* root, od::json_type type) { return readSnapshot(root, type, 0); });
}

ProxyConnectionsReader::ProxyConnectionsReader() : buffers_(std::make_unique<ondemand::DocumentBuffers>()) {}
// Defined here because the header only declares DocumentBuffers, and unique_ptr needs the complete
// type to delete it.
ProxyConnectionsReader::~ProxyConnectionsReader() = default;

// After a frame of 800 connections the next is expected to hold 800 + 50 = 850; below 16 the
// division gives 0 and the last count is used as it is.
ProxyConnectionsSnapshot ProxyConnectionsReader::read(std::string_view frame) {
    // A little over the last count: connections come and go between frames.
    const std::size_t expected = lastCount_ + lastCount_ / 16;
    ProxyConnectionsSnapshot s = ondemand::readDocument(
        *buffers_, frame, [expected](od::value* root, od::json_type type) { return readSnapshot(root, type, expected); });
    // Reached only when the read succeeded: a frame that throws leaves the previous count in
    // place.
    lastCount_ = s.connections ? s.connections->size() : 0;
    return s;
}

std::vector<ProxyConnection> ProxyConnectionDiff::newConnections(const ProxyConnectionsSnapshot& snapshot) {
    std::vector<ProxyConnection> fresh;
    // Gathered apart from `seen`, so that ids no longer listed stay behind there and are forgotten
    // at the end.
    std::unordered_set<std::string> now;
    if (snapshot.connections) {
        now.reserve(snapshot.connections->size());
        // Ids new in this snapshot, to tell a repeat of one of them (new as well) from a repeat of an
        // id seen before (moved out of `seen` at its first occurrence).
        std::unordered_set<std::string_view> newIds;
        // With `seen` = {a, b} and a frame listing a, c, c, a: the first a moves from `seen` to
        // `now`, both c are returned as new, and the second a is skipped, being in `now` but not
        // in `newIds`. b is forgotten, so it would count as new if it came back.
        for (const ProxyConnection& c : *snapshot.connections) {
            // A connection still open keeps its entry: moved over, not copied.
            if (auto entry = seen.extract(c.id)) {
                now.insert(std::move(entry));
                continue;
            }
            if (now.contains(c.id) && !newIds.contains(c.id)) continue;
            fresh.push_back(c);
            // The view points into the snapshot, which stays put during the call. A view into
            // `fresh` could dangle once that vector grows.
            newIds.insert(c.id);
            now.insert(c.id);
        }
    }
    // Done for a snapshot without a list as well: `seen` is then empty and the next frame's
    // connections all count as new.
    seen = std::move(now);
    return fresh;
}

}  // namespace harrowmet
