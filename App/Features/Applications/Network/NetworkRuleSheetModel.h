#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "FirewallCore/Network/HostMatcher.h"
#include "FirewallCore/Network/NetworkRule.h"
#include "FirewallCore/Policy/NetworkListKind.h"
#include "Platform/Concurrency/Signal.h"
#include "Platform/Concurrency/Task.h"
#include "UI/Localization/LocalizedText.h"
#include "UI/PolicyEditors/EditorAssistant.h"

namespace harrowmet {

/// How the rule sheet's host is given.
enum class MatchKind { address, keyword, localNetwork };
inline constexpr MatchKind matchKindAllCases[] = {MatchKind::address, MatchKind::keyword, MatchKind::localNetwork};
std::string_view title(MatchKind kind);

/// The state of the sheet that adds or edits one network rule. It turns the typed fields into a rule
/// with the parsers of the policy primitives and never writes policy itself: the caller stores the
/// rule it hands back. Made afresh each time the sheet opens. Main thread only.
class NetworkRuleSheetModel {
public:
    NetworkRuleSheetModel(NetworkListKind kind, std::optional<NetworkRule> existing,
                          std::shared_ptr<EditorAssistant> assistant, std::optional<std::string> appName);

    NetworkListKind kind() const { return kind_; }
    const std::optional<NetworkRule>& existing() const { return existing_; }
    std::string titleKey() const;
    std::string saveKey() const { return existing_ ? "action.save" : "action.add"; }

    MatchKind matchKind() const { return matchKind_; }
    const std::string& addressText() const { return addressText_; }
    const std::string& portText() const { return portText_; }
    const std::string& note() const { return note_; }
    NetworkProtocol transport() const { return transport_; }
    NetworkDirection direction() const { return direction_; }
    const std::string& describeText() const { return describeText_; }
    bool isComposing() const { return isComposing_; }
    const std::optional<std::string>& composeError() const { return composeError_; }

    void setMatchKind(MatchKind kind);
    void setAddressText(std::string text);
    void setPortText(std::string text);
    void setNote(std::string text);
    void setTransport(NetworkProtocol transport);
    void setDirection(NetworkDirection direction);
    void setDescribeText(std::string text);

    /// The host as the fields give it. Text still equal to the edited rule's host text keeps that
    /// host as it was (an exact host stays exact); "*" is any host.
    std::optional<HostMatcher> recognized() const;
    /// The green check's kind title, the orange "invalid" note, or nothing for an empty host field.
    std::optional<LocalizedText> hostFooter() const;
    bool isHostInvalid() const;
    /// The finished rule, or nothing while the host or the port is not understood.
    std::optional<NetworkRule> rule() const;
    bool canSave() const { return rule().has_value(); }

    /// The compose section: only when adding, with an assistant that may be called.
    bool showsCompose() const;
    /// The compose button's state; the Return key in the description field goes through it too.
    bool canCompose() const;
    /// Starts one compose request unless one is running or the description is empty. The reply
    /// fills the host and port fields unless a newer request was started or a field was changed
    /// after this one started.
    Task<void> compose();

    /// Called after every change of the state.
    Signal<> changed;

private:
    void edited();
    void announce() { changed.emit(); }

    NetworkListKind kind_;
    std::optional<NetworkRule> existing_;
    std::shared_ptr<EditorAssistant> assistant_;
    std::optional<std::string> appName_;
    Uuid newId_;
    MatchKind matchKind_ = MatchKind::address;
    std::string addressText_;
    std::string portText_;
    std::string note_;
    NetworkProtocol transport_ = NetworkProtocol::any;
    NetworkDirection direction_ = NetworkDirection::any;
    std::string describeText_;
    bool isComposing_ = false;
    std::optional<std::string> composeError_;
    /// Counts compose requests and changes of the rule's fields; a reply applies only when neither
    /// moved since its request.
    std::uint64_t requestCount_ = 0;
    std::uint64_t editCount_ = 0;
};

}  // namespace harrowmet
