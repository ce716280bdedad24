/*
 * Builds, merges, compares, hashes and JSON-codes the record of one enforcement decision. Direct
 * construction and decode both end in the same constructor, which normalises the identifier texts
 * and refuses a timestamp that is not finite; as no setter touches the timestamp, later code can
 * rely on that. Equality extends isSameObservation with the remaining fields, and the hash covers
 * the same set, so a new field has to be considered in all three as well as in encode and decode.
 */
#include "FirewallCore/Activity/ActivityEvent.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "FirewallCore/Activity/ActivityText.h"
#include "FirewallCore/Support/Hashing.h"

namespace harrowmet {

using activity::textEqual;

// Only the three identifiers are normalised. The target, the paths and the chain are stored as
// given, so two spellings of one text can differ in bytes and have to be compared with textEqual.
// The occurrences are also taken as given; the lower bound of 1 is applied in decode, not here.
ActivityEvent::ActivityEvent(Date timestamp, Kind kind, std::string subjectIdentifier,
                             std::optional<std::string> subjectTeamIdentifier,
                             std::optional<std::string> governingBundleIdentifier, std::string target,
                             std::optional<std::uint16_t> port, std::optional<FileOperationSet> operations,
                             Outcome outcome, PolicySource source, std::optional<NetworkDirection> direction,
                             std::int64_t occurrences, bool isAppleTrusted, std::optional<std::string> executable,
                             std::optional<std::string> originBundlePath, std::vector<std::string> chain)
    : timestamp_(timestamp),
      kind_(kind),
      subjectIdentifier_(activity::nfcIdentifier(std::move(subjectIdentifier))),
      subjectTeamIdentifier_(activity::nfcIdentifier(std::move(subjectTeamIdentifier))),
      governingBundleIdentifier_(activity::nfcIdentifier(std::move(governingBundleIdentifier))),
      target_(std::move(target)),
      port_(port),
      operations_(operations),
      outcome_(outcome),
      source_(source),
      direction_(direction),
      occurrences_(occurrences),
      isAppleTrusted_(isAppleTrusted),
      executable_(std::move(executable)),
      originBundlePath_(std::move(originBundlePath)),
      chain_(std::move(chain)) {
    // Refuses NaN and both infinities. NaN would also break ordering by time, because it compares
    // false with every value, itself included.
    if (!std::isfinite(timestamp.secondsSince1970))
        throw std::invalid_argument("An activity event needs a finite timestamp");
}

// The builtin reports overflow through its return value, which avoids the undefined behaviour of a
// signed sum that does not fit. The largest value plus 1 stays the largest, and the smallest plus
// -1 stays the smallest.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    // Overflow happens only when both have the same sign, which is the direction to saturate in.
    return a > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// Does not check that the two events describe the same thing, so the caller has to decide that
// first, for which isSameObservation is suited.
ActivityEvent ActivityEvent::absorbing(const ActivityEvent& other) const {
    // Copies the chosen event whole, so the chain, executable and trust flag come from that one
    // and are not combined. An event at time 10 with 2 occurrences absorbing one at 12 with 3
    // gives the event at 12 with 5.
    ActivityEvent merged = other.timestamp_ >= timestamp_ ? other : *this;
    merged.occurrences_ = saturatingAdd(occurrences_, other.occurrences_);
    return merged;
}

// The fields left out are those in which repeats of one observation may differ: when it happened,
// how often, and through which chain.
bool ActivityEvent::isSameObservation(const ActivityEvent& as) const {
    const ActivityEvent& b = as;
    return kind_ == b.kind_ && textEqual(subjectIdentifier_, b.subjectIdentifier_) &&
           textEqual(subjectTeamIdentifier_, b.subjectTeamIdentifier_) &&
           textEqual(governingBundleIdentifier_, b.governingBundleIdentifier_) && textEqual(target_, b.target_) &&
           port_ == b.port_ && operations_ == b.operations_ && outcome_ == b.outcome_ && source_ == b.source_ &&
           direction_ == b.direction_ && isAppleTrusted_ == b.isAppleTrusted_ &&
           textEqual(executable_, b.executable_) && textEqual(originBundlePath_, b.originBundlePath_);
}

// Adds exactly the three fields that isSameObservation skips, so a field added there takes part in
// equality too.
bool operator==(const ActivityEvent& a, const ActivityEvent& b) {
    return a.timestamp_ == b.timestamp_ && a.occurrences_ == b.occurrences_ && a.isSameObservation(b) &&
           textEqual(a.chain_, b.chain_);
}

std::string_view rawValue(ActivityEvent::Kind kind) { return json::enumName(kind, activityEventKindNames); }
std::string_view rawValue(ActivityEvent::Outcome outcome) { return json::enumName(outcome, activityEventOutcomeNames); }

// The match is case-sensitive: "network" gives the network case, while "Network" gives nothing.
std::optional<ActivityEvent::Kind> activityEventKindFromRawValue(std::string_view rawValue) {
    for (const auto& [kind, name] : activityEventKindNames)
        if (name == rawValue) return kind;
    return std::nullopt;
}

std::optional<ActivityEvent::Outcome> activityEventOutcomeFromRawValue(std::string_view rawValue) {
    for (const auto& [outcome, name] : activityEventOutcomeNames)
        if (name == rawValue) return outcome;
    return std::nullopt;
}

// The key names and the choice of which fields are optional must match decode, or a written event
// would not read back the same.
Json JsonCodec<ActivityEvent>::encode(const ActivityEvent& v, JsonChannel channel) {
    Json o = Json::object();
    o["timestamp"] = json::encodeDate(v.timestamp(), channel);
    // Enum values are written by name, so reordering the cases does not change the meaning of
    // stored events.
    o["kind"] = JsonCodec<ActivityEvent::Kind>::encode(v.kind(), channel);
    o["subjectIdentifier"] = v.subjectIdentifier();
    // An unset optional leaves its key out instead of writing null.
    if (v.subjectTeamIdentifier()) o["subjectTeamIdentifier"] = *v.subjectTeamIdentifier();
    if (v.governingBundleIdentifier()) o["governingBundleIdentifier"] = *v.governingBundleIdentifier();
    o["target"] = v.target();
    if (v.port()) o["port"] = *v.port();
    json::putOptional(o, "operations", v.operations(), channel);
    o["outcome"] = JsonCodec<ActivityEvent::Outcome>::encode(v.outcome(), channel);
    o["source"] = JsonCodec<PolicySource>::encode(v.source(), channel);
    json::putOptional(o, "direction", v.direction(), channel);
    o["occurrences"] = v.occurrences();
    o["isAppleTrusted"] = v.isAppleTrusted();
    if (v.executable()) o["executable"] = *v.executable();
    if (v.originBundlePath()) o["originBundlePath"] = *v.originBundlePath();
    Json chain = Json::array();
    for (const auto& step : v.chain()) chain.push_back(step);
    o["chain"] = std::move(chain);
    return o;
}

ActivityEvent JsonCodec<ActivityEvent>::decode(const Json& j, JsonChannel channel) {
    json::expectObject(j);
    // Read in field order, so that the first bad key is the one reported.
    const Date timestamp = json::dateField(j, "timestamp", channel);
    // Checked before the constructor would do it, so that bad input surfaces as a DecodeError
    // naming the timestamp key and not as std::invalid_argument.
    if (!std::isfinite(timestamp.secondsSince1970))
        throw DecodeError(DecodeErrorKind::dataCorrupted, "Date is not a finite number.", {"timestamp"});
    const auto kind = json::codedField<ActivityEvent::Kind>(j, "kind", channel);
    std::string subject = json::stringField(j, "subjectIdentifier");
    auto team = json::optionalStringField(j, "subjectTeamIdentifier");
    auto governing = json::optionalStringField(j, "governingBundleIdentifier");
    std::string target = json::stringField(j, "target");
    const auto port = json::optionalField(j, "port", json::readInteger<std::uint16_t>);
    const auto operations = json::optionalCodedField<FileOperationSet>(j, "operations", channel);
    const auto outcome = json::codedField<ActivityEvent::Outcome>(j, "outcome", channel);
    const auto source = json::codedField<PolicySource>(j, "source", channel);
    const auto direction = json::optionalCodedField<NetworkDirection>(j, "direction", channel);
    // A missing count means one occurrence. A count below 1 is accepted too and raised to 1 in the
    // constructor call below, so 0 and -4 both become 1.
    const std::int64_t occurrences = json::optionalField(j, "occurrences", json::readInteger<std::int64_t>).value_or(1);
    const bool isAppleTrusted = json::optionalField(j, "isAppleTrusted", json::readBool).value_or(false);
    auto executable = json::optionalStringField(j, "executable");
    auto origin = json::optionalStringField(j, "originBundlePath");
    // A missing chain becomes an empty one, so a decoded event does not tell the two apart.
    auto chain = json::optionalField(j, "chain", [](const Json& v) { return json::arrayOf(v, json::readString); })
                     .value_or(std::vector<std::string>{});
    // Everything was read into locals beforehand because C++ does not fix the order in which call
    // arguments are evaluated; reading inside this call could report a later bad key first.
    return ActivityEvent(timestamp, kind, std::move(subject), std::move(team), std::move(governing), std::move(target),
                         port, operations, outcome, source, direction, occurrences < 1 ? 1 : occurrences,
                         isAppleTrusted, std::move(executable), std::move(origin), std::move(chain));
}

}  // namespace harrowmet

// Mixes in every field that equality compares, the texts through hashText so that canonically
// equal spellings give the same hash. The setters change fields used here, so an event's hash
// holds only until it is next modified.
std::size_t std::hash<harrowmet::ActivityEvent>::operator()(const harrowmet::ActivityEvent& e) const noexcept {
    using harrowmet::activity::hashText;
    std::size_t seed = 0;
    harrowmet::hashCombine(seed, e.timestamp());
    harrowmet::hashCombine(seed, e.kind());
    hashText(seed, e.subjectIdentifier());
    hashText(seed, e.subjectTeamIdentifier());
    hashText(seed, e.governingBundleIdentifier());
    hashText(seed, e.target());
    harrowmet::hashCombine(seed, e.port());
    harrowmet::hashCombine(seed, e.operations());
    harrowmet::hashCombine(seed, e.outcome());
    harrowmet::hashCombine(seed, e.source());
    harrowmet::hashCombine(seed, e.direction());
    harrowmet::hashCombine(seed, e.occurrences());
    harrowmet::hashCombine(seed, e.isAppleTrusted());
    hashText(seed, e.executable());
    hashText(seed, e.originBundlePath());
    hashText(seed, e.chain());
    return seed;
}
