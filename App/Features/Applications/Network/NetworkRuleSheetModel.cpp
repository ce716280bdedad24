/*
 * Keeps the typed fields of one network rule and works out the host, the footer and the finished
 * rule from them on each call, so no parsed result can go stale. The setters of the rule's fields
 * go through edited(), which counts the change and announces it. compose() notes the request and
 * edit counters before it suspends and compares them afterwards, which is how a reply that comes
 * too late is dropped. An accepted reply lands in the same text fields the user types into and so
 * passes the same parsers.
 */
#include "Features/Applications/Network/NetworkRuleSheetModel.h"

#include "FirewallCore/Network/NetworkText.h"
#include "FirewallCore/Network/PortMatcher.h"
#include "FirewallCore/Support/Text.h"
#include "HarrowmetSupport/Logging/Utf8Scan.h"
#include "UI/PolicyPresentation/PolicyTexts.h"

namespace harrowmet {

std::string_view title(MatchKind kind) {
    switch (kind) {
        case MatchKind::address: return "network.rule.matchType.address";
        case MatchKind::keyword: return "network.rule.matchType.keyword";
        case MatchKind::localNetwork: return "network.rule.matchType.localNetwork";
    }
    // Reached only by a value outside the enumerators; without it the function would end with no
    // return value.
    return "network.rule.matchType.address";
}

namespace {

/// The text an existing rule's host shows in the address field; none for a keyword or the local network.
std::optional<std::string> addressFieldText(const HostMatcher& host) {
    // Leaving these two out matters to recognized(): a keyword rule switched to the address kind
    // with its text untouched is parsed as an address instead of giving back the stored keyword
    // host.
    if (host.kind() == HostMatcher::Case::keyword || host.kind() == HostMatcher::Case::localNetwork) return std::nullopt;
    return displayText(host).key();  // verbatim for every other case
}

}  // namespace

// The id of a new rule is drawn once here, so repeated calls of rule() describe the same rule
// instead of a new one each time. Without an existing rule the fields keep their member defaults.
NetworkRuleSheetModel::NetworkRuleSheetModel(NetworkListKind kind, std::optional<NetworkRule> existing,
                                             std::shared_ptr<EditorAssistant> assistant,
                                             std::optional<std::string> appName)
    : kind_(kind),
      existing_(std::move(existing)),
      assistant_(std::move(assistant)),
      appName_(std::move(appName)),
      newId_(Uuid::random()) {
    if (!existing_) return;
    const HostMatcher& host = existing_->host;
    if (const auto* keyword = host.as<HostMatcher::Keyword>()) {
        matchKind_ = MatchKind::keyword;
        addressText_ = keyword->text;
    } else if (host.kind() == HostMatcher::Case::localNetwork) {
        matchKind_ = MatchKind::localNetwork;
    } else {
        addressText_ = addressFieldText(host).value_or("");
    }
    portText_ = displayText(existing_->port).value_or("");
    // No note becomes empty text here, and rule() turns empty text back into no note.
    note_ = existing_->note.value_or("");
    transport_ = existing_->transport;
    direction_ = existing_->direction;
}

std::string NetworkRuleSheetModel::titleKey() const {
    if (existing_) return "network.edit.title";
    return kind_ == NetworkListKind::blacklist ? "network.blacklist.add" : "network.whitelist.add";
}

// Every change of a field that ends up in the rule has to count here; a change that only announced
// itself would be overwritten by a compose reply still under way.
void NetworkRuleSheetModel::edited() {
    ++editCount_;
    announce();
}

void NetworkRuleSheetModel::setMatchKind(MatchKind kind) {
    // Picking the value already set is not an edit, so it neither redraws the sheet nor discards a
    // running request. The other setters keep to the same rule.
    if (kind == matchKind_) return;
    matchKind_ = kind;
    edited();
}
void NetworkRuleSheetModel::setAddressText(std::string text) {
    if (text == addressText_) return;
    addressText_ = std::move(text);
    edited();
}
void NetworkRuleSheetModel::setPortText(std::string text) {
    if (text == portText_) return;
    portText_ = std::move(text);
    edited();
}
void NetworkRuleSheetModel::setNote(std::string text) {
    if (text == note_) return;
    note_ = std::move(text);
    edited();
}
void NetworkRuleSheetModel::setTransport(NetworkProtocol transport) {
    if (transport == transport_) return;
    transport_ = transport;
    edited();
}
void NetworkRuleSheetModel::setDirection(NetworkDirection direction) {
    if (direction == direction_) return;
    direction_ = direction;
    edited();
}
void NetworkRuleSheetModel::setDescribeText(std::string text) {
    if (text == describeText_) return;
    describeText_ = std::move(text);
    // The description is not part of the rule, so changing it leaves a pending reply valid. It is
    // still announced because canCompose() depends on this text.
    announce();
}

std::optional<HostMatcher> NetworkRuleSheetModel::recognized() const {
    switch (matchKind_) {
        // The address text plays no part here and is not cleared, so switching back to another
        // kind finds it again.
        case MatchKind::localNetwork: return HostMatcher::localNetwork();
        case MatchKind::keyword: return HostMatcher::keywordFromUserInput(addressText_);
        case MatchKind::address: break;
    }
    if (existing_) {
        // Unchanged text keeps what the rule matches, flags included.
        const std::optional<std::string> shown = addressFieldText(existing_->host);
        if (shown && trimmingWhitespace(addressText_) == *shown) return existing_->host;
    }
    if (trimmingWhitespace(addressText_) == "*") return HostMatcher::any();
    return HostMatcher::fromUserInput(addressText_);
}

// With the local network chosen recognized() has a value, so unreadable text left over in the
// hidden field does not count as invalid.
bool NetworkRuleSheetModel::isHostInvalid() const { return !recognized() && !addressText_.empty(); }

std::optional<LocalizedText> NetworkRuleSheetModel::hostFooter() const {
    // Asked before the empty check, because the local network is recognized even when the address
    // text is empty.
    if (const std::optional<HostMatcher> host = recognized()) return LocalizedText(std::string(kindTitle(*host)));
    if (addressText_.empty()) return std::nullopt;
    return LocalizedText("network.add.invalid");
}

// Host and port must both parse. An edited rule keeps its id, its enabled state and its expiry,
// none of which the sheet lets the user change; a new rule starts enabled and without an expiry.
std::optional<NetworkRule> NetworkRuleSheetModel::rule() const {
    std::optional<HostMatcher> host = recognized();
    if (!host) return std::nullopt;
    const std::optional<PortMatcher> port = PortMatcher::fromUserInput(portText_);
    if (!port) return std::nullopt;
    // A note of nothing but spaces trims to empty and is stored as no note.
    const std::string trimmedNote(trimmingWhitespace(note_));
    return NetworkRule(existing_ ? existing_->id : newId_, std::move(*host), *port, transport_, direction_,
                       trimmedNote.empty() ? std::nullopt : std::optional<std::string>(trimmedNote),
                       existing_ ? existing_->isEnabled : true,
                       existing_ ? existing_->expiresAt : std::nullopt);
}

bool NetworkRuleSheetModel::showsCompose() const { return !existing_ && assistant_ && assistant_->canCompose(); }

bool NetworkRuleSheetModel::canCompose() const {
    return showsCompose() && !isComposing_ && !trimmingWhitespace(describeText_).empty();
}

Task<void> NetworkRuleSheetModel::compose() {
    if (!canCompose()) co_return;
    const std::uint64_t request = ++requestCount_;
    const std::uint64_t editsAtRequest = editCount_;
    isComposing_ = true;
    composeError_.reset();
    announce();
    // A local owner keeps the assistant alive while this coroutine is suspended in its call.
    const std::shared_ptr<EditorAssistant> assistant = assistant_;
    ComposedRuleReply reply;
    try {
        // Inside this block the name request means the task and hides the number; the comparison
        // after the block uses the number again.
        Task<ComposedRuleReply> request = assistant->composeRule(describeText_, kind_ == NetworkListKind::blacklist, appName_);
        reply = co_await std::move(request);
    } catch (const TaskCancelled&) {
        throw;
    } catch (...) {
        // Any other exception is treated as a failed reply without a key, which the switch below
        // shows as the general failure text.
        reply.kind = ComposedRuleReply::Kind::failed;
        reply.errorKey.clear();
    }
    if (request != requestCount_) co_return;  // a newer request owns the state now
    // Cleared before the edit check, so the button becomes usable again even when the reply is
    // thrown away.
    isComposing_ = false;
    if (editCount_ != editsAtRequest) {
        // The user changed the rule meanwhile: the reply would overwrite their change.
        announce();
        co_return;
    }
    switch (reply.kind) {
        case ComposedRuleReply::Kind::unreadable: composeError_ = "network.rule.compose.failed"; break;
        case ComposedRuleReply::Kind::failed:
            composeError_ = reply.errorKey.empty() ? std::string("network.rule.compose.failed") : reply.errorKey;
            break;
        case ComposedRuleReply::Kind::rule: {
            const std::string host = logging_detail::validUtf8(trimmingWhitespace(reply.host));
            const std::string port = logging_detail::validUtf8(trimmingWhitespace(reply.port));
            // A host of "any" leaves the match kind and address as they are, while a port of "any"
            // empties the port field. A reply of host "Any" and port "443" therefore changes only
            // the port text.
            if (!host.empty() && text::lowercased(host) != "any") {
                matchKind_ = MatchKind::address;
                addressText_ = host;
            }
            portText_ = text::lowercased(port) == "any" ? std::string() : port;
            // The fields are set directly and counted once, so observers get a single announcement
            // after both are in place, where the setters would announce a half-filled state.
            ++editCount_;
            break;
        }
    }
    announce();
}

}  // namespace harrowmet
