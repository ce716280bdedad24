#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "FirewallCore/File/FileOperationSet.h"
#include "FirewallCore/Network/NetworkEnumerations.h"
#include "FirewallCore/Policy/PolicySource.h"
#include "FirewallCore/Support/JsonCoding.h"
#include "Platform/Time/Date.h"

namespace harrowmet {

/// The record of one enforcement decision: a connection, a file access or a program launch.
///
/// The first eleven fields are fixed once the event is built; the count, the trust flag and the
/// lineage (executable, origin bundle, chain) may be changed afterwards. Texts compare by canonical
/// equivalence; the identifier texts are kept in NFC, paths and hosts as written.
class ActivityEvent {
public:
    enum class Kind { network, fileAccess, processLaunch };
    enum class Outcome { allowed, blocked, asked, partiallyAllowed };

    /// Throws std::invalid_argument for a timestamp that is not finite: such an event could not be
    /// written (the date would turn into null) nor filed in a time window.
    ActivityEvent(Date timestamp, Kind kind, std::string subjectIdentifier,
                  std::optional<std::string> subjectTeamIdentifier,
                  std::optional<std::string> governingBundleIdentifier, std::string target,
                  std::optional<std::uint16_t> port, std::optional<FileOperationSet> operations, Outcome outcome,
                  PolicySource source, std::optional<NetworkDirection> direction, std::int64_t occurrences,
                  bool isAppleTrusted, std::optional<std::string> executable,
                  std::optional<std::string> originBundlePath, std::vector<std::string> chain);

    Date timestamp() const { return timestamp_; }
    Kind kind() const { return kind_; }
    const std::string& subjectIdentifier() const { return subjectIdentifier_; }
    const std::optional<std::string>& subjectTeamIdentifier() const { return subjectTeamIdentifier_; }
    const std::optional<std::string>& governingBundleIdentifier() const { return governingBundleIdentifier_; }
    const std::string& target() const { return target_; }
    std::optional<std::uint16_t> port() const { return port_; }
    std::optional<FileOperationSet> operations() const { return operations_; }
    Outcome outcome() const { return outcome_; }
    PolicySource source() const { return source_; }
    std::optional<NetworkDirection> direction() const { return direction_; }
    std::int64_t occurrences() const { return occurrences_; }
    bool isAppleTrusted() const { return isAppleTrusted_; }
    const std::optional<std::string>& executable() const { return executable_; }
    const std::optional<std::string>& originBundlePath() const { return originBundlePath_; }
    const std::vector<std::string>& chain() const { return chain_; }

    void setOccurrences(std::int64_t occurrences) { occurrences_ = occurrences; }
    void setIsAppleTrusted(bool isAppleTrusted) { isAppleTrusted_ = isAppleTrusted; }
    void setExecutable(std::optional<std::string> executable) { executable_ = std::move(executable); }
    void setOriginBundlePath(std::optional<std::string> path) { originBundlePath_ = std::move(path); }
    void setChain(std::vector<std::string> chain) { chain_ = std::move(chain); }

    bool isInbound() const { return direction_ == NetworkDirection::inbound; }

    /// The merge of a repeat: the later event (`other` on equal timestamps) with the counts summed.
    /// The sum saturates at the ends of the 64-bit range instead of overflowing.
    ActivityEvent absorbing(const ActivityEvent& other) const;
    /// Agreement on every field except timestamp, occurrences and chain.
    bool isSameObservation(const ActivityEvent& as) const;

    friend bool operator==(const ActivityEvent& a, const ActivityEvent& b);

private:
    Date timestamp_;
    Kind kind_;
    std::string subjectIdentifier_;
    std::optional<std::string> subjectTeamIdentifier_;
    std::optional<std::string> governingBundleIdentifier_;
    std::string target_;
    std::optional<std::uint16_t> port_;
    std::optional<FileOperationSet> operations_;
    Outcome outcome_;
    PolicySource source_;
    std::optional<NetworkDirection> direction_;
    std::int64_t occurrences_;
    bool isAppleTrusted_;
    std::optional<std::string> executable_;
    std::optional<std::string> originBundlePath_;
    std::vector<std::string> chain_;
};

inline constexpr std::array<ActivityEvent::Kind, 3> activityEventKindAllCases = {
    ActivityEvent::Kind::network, ActivityEvent::Kind::fileAccess, ActivityEvent::Kind::processLaunch};
inline constexpr std::array<ActivityEvent::Outcome, 4> activityEventOutcomeAllCases = {
    ActivityEvent::Outcome::allowed, ActivityEvent::Outcome::blocked, ActivityEvent::Outcome::asked,
    ActivityEvent::Outcome::partiallyAllowed};

inline constexpr std::pair<ActivityEvent::Kind, std::string_view> activityEventKindNames[] = {
    {ActivityEvent::Kind::network, "network"},
    {ActivityEvent::Kind::fileAccess, "fileAccess"},
    {ActivityEvent::Kind::processLaunch, "processLaunch"},
};
inline constexpr std::pair<ActivityEvent::Outcome, std::string_view> activityEventOutcomeNames[] = {
    {ActivityEvent::Outcome::allowed, "allowed"},
    {ActivityEvent::Outcome::blocked, "blocked"},
    {ActivityEvent::Outcome::asked, "asked"},
    {ActivityEvent::Outcome::partiallyAllowed, "partiallyAllowed"},
};

/// The case name (JSON and database text).
std::string_view rawValue(ActivityEvent::Kind kind);
std::string_view rawValue(ActivityEvent::Outcome outcome);
/// The case whose name equals the text exactly; nothing otherwise.
std::optional<ActivityEvent::Kind> activityEventKindFromRawValue(std::string_view rawValue);
std::optional<ActivityEvent::Outcome> activityEventOutcomeFromRawValue(std::string_view rawValue);

/// a + b, held at the ends of the 64-bit range instead of overflowing.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b);

template <>
struct JsonCodec<ActivityEvent::Kind> {
    static Json encode(ActivityEvent::Kind v, JsonChannel) { return std::string(rawValue(v)); }
    static ActivityEvent::Kind decode(const Json& j, JsonChannel) { return json::readEnum(j, activityEventKindNames); }
};
template <>
struct JsonCodec<ActivityEvent::Outcome> {
    static Json encode(ActivityEvent::Outcome v, JsonChannel) { return std::string(rawValue(v)); }
    static ActivityEvent::Outcome decode(const Json& j, JsonChannel) {
        return json::readEnum(j, activityEventOutcomeNames);
    }
};

/// One key per field. Absent optionals are left out; "occurrences", "isAppleTrusted" and "chain" are
/// always written, and read with defaults (1, false, []) so that events of older senders still read.
template <>
struct JsonCodec<ActivityEvent> {
    static Json encode(const ActivityEvent& v, JsonChannel channel);
    static ActivityEvent decode(const Json& j, JsonChannel channel);
};

}  // namespace harrowmet

template <>
struct std::hash<harrowmet::ActivityEvent> {
    std::size_t operator()(const harrowmet::ActivityEvent& e) const noexcept;
};
