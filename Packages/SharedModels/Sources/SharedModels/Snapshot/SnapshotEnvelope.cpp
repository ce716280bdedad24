#include "SharedModels/Snapshot/SnapshotEnvelope.h"

#include <exception>
#include <optional>
#include <utility>

#include "FirewallCore/Identity/ApplicationBundle.h"
#include "FirewallCore/Snapshot/PolicySnapshotReader.h"
#include "FirewallCore/Snapshot/PolicySnapshotWriter.h"
#include "FirewallCore/Support/Hashing.h"
#include "FirewallCore/Support/JsonTreeBuilder.h"

namespace harrowmet {

namespace {

constexpr JsonChannel channel = JsonChannel::xpc;
constexpr std::string_view settingsKey = "settings";
constexpr std::string_view snapshotKey = "snapshot";

/// Reads the envelope from the parser's events: the "snapshot" member goes to the snapshot's own
/// streaming reader, "settings" becomes a small tree, anything else is skipped. As with a parsed
/// tree, a member that repeats keeps its later value, and decoding starts only once the whole text
/// proved to be JSON.
class EnvelopeReader {
public:
    bool null() { return value([](auto& sink) { return sink.null(); }, true); }
    bool boolean(bool v) { return value([v](auto& sink) { return sink.boolean(v); }); }
    bool number_integer(std::int64_t v) { return value([v](auto& sink) { return sink.number_integer(v); }); }
    bool number_unsigned(std::uint64_t v) { return value([v](auto& sink) { return sink.number_unsigned(v); }); }
    bool number_float(double v, const std::string& text) {
        return value([v, &text](auto& sink) { return sink.number_float(v, text); });
    }
    bool string(std::string& v) { return value([&v](auto& sink) { return sink.string(v); }); }
    bool binary(Json::binary_t& v) { return value([&v](auto& sink) { return sink.binary(v); }); }

    bool start_object(std::size_t elements) {
        if (depth_++ == 0) {
            rootIsObject_ = true;
            return true;
        }
        return forward([elements](auto& sink) { return sink.start_object(elements); });
    }
    bool end_object() {
        if (--depth_ == 0) return true;
        const bool ok = forward([](auto& sink) { return sink.end_object(); });
        closeMember();
        return ok;
    }
    bool start_array(std::size_t elements) {
        if (depth_++ == 0) return true;
        return forward([elements](auto& sink) { return sink.start_array(elements); });
    }
    bool end_array() {
        if (--depth_ == 0) return true;
        const bool ok = forward([](auto& sink) { return sink.end_array(); });
        closeMember();
        return ok;
    }
    bool key(std::string& name) {
        if (depth_ != 1) return forward([&name](auto& sink) { return sink.key(name); });
        if (name == snapshotKey) {
            member_ = Member::snapshot;
            snapshot_.emplace(channel);
            snapshotIsNull_ = false;
        } else if (name == settingsKey) {
            member_ = Member::settings;
            settings_.emplace();
        } else {
            member_ = Member::other;
        }
        return true;
    }
    template <class Exception>
    bool parse_error(std::size_t /*position*/, const std::string& /*lastToken*/, const Exception& error) {
        throw error;
    }

    SnapshotEnvelope finish() {
        if (!rootIsObject_)
            throw DecodeError::typeMismatch("Expected to decode an envelope object but found another value instead.");
        // Both members must be there before the costly one is read.
        if (!snapshot_) throw missing(snapshotKey);
        if (snapshotIsNull_) throw nullValue(snapshotKey);
        if (!settings_) throw missing(settingsKey);
        const Json settings = settings_->take();
        if (settings.is_null()) throw nullValue(settingsKey);
        EnforcementSettings decodedSettings =
            json::withPath(settingsKey, [&] { return harrowmet::decode<EnforcementSettings>(settings, channel); });
        PolicySnapshot snapshot = json::withPath(snapshotKey, [&] { return snapshot_->finish(); });
        return SnapshotEnvelope(std::move(snapshot), std::move(decodedSettings));
    }

private:
    enum class Member { none, snapshot, settings, other };

    static DecodeError missing(std::string_view key) {
        return {DecodeErrorKind::keyNotFound, "No value associated with key \"" + std::string(key) + "\"."};
    }
    static DecodeError nullValue(std::string_view key) {
        return {DecodeErrorKind::valueNotFound,
                "Expected a value for key \"" + std::string(key) + "\" but found null instead.",
                {std::string(key)}};
    }

    /// Hands an event inside a member's value to that member's reader.
    template <class F>
    bool forward(F&& event) {
        switch (member_) {
            case Member::snapshot:
                return event(*snapshot_);
            case Member::settings:
                return event(*settings_);
            case Member::none:
            case Member::other:
                return true;
        }
        return true;
    }

    /// A scalar event: the whole value of a member when it comes right after the key.
    template <class F>
    bool value(F&& event, bool isNull = false) {
        if (depth_ == 0) return true;  // a document that is no object: refused in finish()
        if (depth_ == 1 && member_ == Member::snapshot && isNull) snapshotIsNull_ = true;
        const bool ok = forward(std::forward<F>(event));
        closeMember();
        return ok;
    }

    /// Back at the envelope's own level: the member's value is complete.
    void closeMember() {
        if (depth_ == 1) member_ = Member::none;
    }

    std::size_t depth_ = 0;
    bool rootIsObject_ = false;
    Member member_ = Member::none;
    std::optional<PolicySnapshotReader> snapshot_;
    bool snapshotIsNull_ = false;
    std::optional<JsonTreeBuilder> settings_;
};

bool isApplePlatformCode(const ProcessIdentity& process) {
    return process.isPlatformBinary() && process.code().signer == SignerType::platform && process.code().isValid;
}

}  // namespace

std::string SnapshotEnvelope::encoded() const {
    // The envelope's two keys in sorted order around the members' own sorted text.
    std::string out = "{\"settings\":";
    out += encode(settings, channel).dump();
    out += ",\"snapshot\":";
    PolicySnapshotWriter(channel).append(snapshot, out);
    out += '}';
    return out;
}

SnapshotEnvelope SnapshotEnvelope::decodeBySaxEvents(std::string_view data) {
    EnvelopeReader reader;
    try {
        Json::sax_parse(data, &reader);
        return reader.finish();
    } catch (const DecodeError&) {
        throw;
    } catch (const Json::exception& e) {
        throw DecodeError::dataCorrupted(std::string("The given data was not valid JSON: ") + e.what());
    }
}

bool SnapshotEnvelope::isTrusted(const ProcessIdentity& process) const {
    const MonitoringExclusion* exclusion = settings.exclusion(process);
    if (!exclusion) return false;
    // A lock outranks trust, on the trusted application and on the process's own application.
    if (snapshot.policy(exclusion->app).hasForcedRestrictions()) return false;
    return !snapshot.policy(process).hasForcedRestrictions();
}

bool SnapshotEnvelope::isTrustedApple(const ProcessIdentity& process,
                                      const ProcessPolicyResolver::Attribution& attribution) const {
    if (!settings.trustsAndHidesApple) return false;
    if (attribution.governingApp()) return false;
    if (attribution.chain().empty()) return false;
    if (!isApplePlatformCode(process)) return false;
    if (const auto& origin = attribution.origin()) {
        if (!origin->isMainExecutable) return false;
        if (!isApplePlatformCode(origin->process)) return false;
        // Platform code inside another bundle counts only when the system started it on the
        // origin's behalf.
        if (ApplicationBundle::outermost(process.executablePath()) != origin->bundlePath && !origin->isSystemMediated)
            return false;
        if (snapshot.governingIdentity(origin->process)) return false;
        if (snapshot.policy(origin->process).hasForcedRestrictions()) return false;
        return !snapshot.policy(process).hasForcedRestrictions();
    }
    return process.wasSpawnedByLaunchd() && !snapshot.policy(process).hasForcedRestrictions();
}

}  // namespace harrowmet

std::size_t std::hash<harrowmet::SnapshotEnvelope>::operator()(const harrowmet::SnapshotEnvelope& e) const noexcept {
    return harrowmet::hashValues(e.snapshot, e.settings);
}
